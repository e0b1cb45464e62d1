#!/usr/bin/env python3
"""The encoder's speed against an earlier build of itself, case by case.

    bench/speedup.py [--baseline-commit REV | --baseline PATH] [--cases a,b,...] [--out FILE]

The baseline is the program built from an earlier commit (in a worktree of
its own under build-baseline-REV/), or a program given by path. Each case runs
both programs with -t1, and the new one also with its default thread count;
the archives must be byte for byte the same. The table (wall seconds, speed-ups,
peak memory) goes to bench/results/speedup.md and to the screen, with the
machine's core count.
"""

import argparse
import os
import random
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import benchlib  # noqa: E402

CANTERBURY = benchlib.CORPUS_ROOT / "canterbury"
CALGARY = benchlib.CORPUS_ROOT / "calgary"


def zeros_between_random(path, size):
    """100-byte runs of zeros between 100 random bytes, seeded."""
    rng = random.Random(5)
    out = bytearray()
    while len(out) < size:
        out += bytes(100)
        out += rng.randbytes(100)
    path.write_bytes(bytes(out[:size]))


def random_bytes(path, size):
    path.write_bytes(random.Random(size).randbytes(size))


# name -> (how to get its folder and file names)
def case_inputs(name, scratch):
    if name in ("ptt5", "kennedy.xls"):
        return CANTERBURY, [name]
    if name == "book1":
        return CALGARY, [name]
    if name in ("canterbury", "calgary"):
        folder = CANTERBURY if name == "canterbury" else CALGARY
        return folder, [f.name for f in benchlib.corpus_files(folder)]
    if name.startswith("zeros-random-") or name.startswith("random-"):
        mib = int(name.rsplit("-", 1)[1].rstrip("M"))
        path = scratch / name
        (zeros_between_random if name.startswith("zeros") else random_bytes)(path, mib << 20)
        return scratch, [name]
    raise SystemExit(f"no case {name!r}")


DEFAULT_CASES = ["ptt5", "kennedy.xls", "book1", "canterbury", "calgary", "zeros-random-4M", "random-2M"]


def run(program, options, folder, names, workdir):
    archive = workdir / "out.zip"
    if archive.exists():
        archive.unlink()
    env = dict(os.environ, TMPDIR=str(workdir))
    measured = benchlib.run_measured([program, "-y"] + options + [str(archive)] + names, cwd=folder,
                                     stdout_path=workdir / "stdout", cpu=None, env=env)
    if measured.rc != 0:
        raise SystemExit(f"{program} {' '.join(options)} on {names[0]}...: exit code {measured.rc}")
    return measured, archive.read_bytes()


def baseline_program(commit):
    """Builds the program of an earlier commit in a worktree of its own, once."""
    root = benchlib.ROOT
    tree = root / f"build-baseline-{commit}" / "src"
    if not tree.exists():
        subprocess.run(["git", "-C", str(root), "worktree", "add", "--detach", str(tree), commit], check=True,
                       stdout=subprocess.DEVNULL)
    build = tree.parent / "build"
    if not (build / "CMakeCache.txt").exists():
        subprocess.run(["cmake", "-S", str(tree), "-B", str(build), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                        "-DVELMORZE_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build), "--target", "velmorze"], check=True, stdout=subprocess.DEVNULL)
    return str(build / "velmorze")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    group = ap.add_mutually_exclusive_group(required=True)
    group.add_argument("--baseline-commit", help="the commit to compare with")
    group.add_argument("--baseline", help="the program to compare with")
    ap.add_argument("--program", help="the program to measure (default: build this tree in release mode)")
    ap.add_argument("--cases", default=",".join(DEFAULT_CASES))
    ap.add_argument("--out", default=str(benchlib.ROOT / "bench" / "results" / "speedup.md"))
    args = ap.parse_args()

    program = os.path.abspath(args.program) if args.program else benchlib.build_release(
        benchlib.ROOT / "build-release")
    baseline = os.path.abspath(args.baseline) if args.baseline else baseline_program(args.baseline_commit)
    cores = os.cpu_count() or 1
    print(f"cores: {cores}; program {program}; baseline {baseline}", flush=True)

    rows = []
    failed = False
    with tempfile.TemporaryDirectory(prefix="vmzbench-speedup-") as scratch_name:
        scratch = Path(scratch_name)
        for name in args.cases.split(","):
            print(f"{name} ...", flush=True)
            folder, names = case_inputs(name, scratch)
            workdir = scratch / f"{name}-runs"
            workdir.mkdir()
            old, old_archive = run(baseline, ["-t1"], folder, names, workdir)
            new, new_archive = run(program, ["-t1"], folder, names, workdir)
            wide, wide_archive = run(program, [], folder, names, workdir)
            same = old_archive == new_archive == wide_archive
            failed |= not same
            size = sum((folder / n).stat().st_size for n in names)
            rows.append((name, size, len(new_archive), old.wall, new.wall, wide.wall, old.wall / new.wall,
                         old.wall / wide.wall, old.peak_kib / 1024, wide.peak_kib / 1024, same))

    lines = [f"# Encoder speed against {args.baseline_commit or baseline}", "",
             f"{cores} cores. Wall seconds; `-t1` for the baseline and the first new run, the default thread "
             "count for the second; speed-ups over the baseline's `-t1`.", "",
             "| case | bytes | archive | baseline -t1 s | new -t1 s | new default s | speed-up -t1 | "
             "speed-up default | peak baseline MiB | peak default MiB | archives equal |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|"]
    for r in rows:
        lines.append(f"| {r[0]} | {r[1]:,} | {r[2]:,} | {r[3]:.2f} | {r[4]:.2f} | {r[5]:.2f} | {r[6]:.2f} | "
                     f"{r[7]:.2f} | {r[8]:.1f} | {r[9]:.1f} | {'yes' if r[10] else '**NO**'} |")
    text = "\n".join(lines) + "\n"
    Path(args.out).parent.mkdir(parents=True, exist_ok=True)
    Path(args.out).write_text(text)
    print("\n" + text)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
