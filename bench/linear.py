#!/usr/bin/env python3
"""Seconds per MiB at one thread against the file's size.

    bench/linear.py [--program PATH] [--baseline PATH] [--sizes 1,2,4,8,16] [--kinds random,zeros,text]
                    [--threads 1] [--make-only DIR] [--out FILE]

Each kind of input is generated (seeded) at each size and compressed alone
with -t1: random bytes, 100-byte runs of zeros between 100 random bytes, and
text of words drawn from a skewed vocabulary. The table gives wall and CPU
seconds and CPU seconds per MiB; a time that grows in proportion to the size
keeps the last column flat. With --baseline the same runs are made with an
earlier build and the archives must be byte for byte the same. --make-only
writes the inputs into DIR and stops.
"""

import argparse
import os
import random
import sys
import tempfile
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ in the work tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
import benchlib  # noqa: E402

MIB = 1 << 20


def random_bytes(size):
    return random.Random(size).randbytes(size)


def zeros_between_random(size):
    rng = random.Random(5)
    out = bytearray()
    while len(out) < size:
        out += bytes(100)
        out += rng.randbytes(100)
    return bytes(out[:size])


def text(size):
    """Words of 1 to 9 letters, their frequencies falling with their rank."""
    rng = random.Random(7)
    vocabulary = ["".join(rng.choice("etaoinshrdlcumwfgypbvkjxqz") for _ in range(rng.randint(1, 9)))
                  for _ in range(20000)]
    weights = [1.0 / (rank + 1) for rank in range(len(vocabulary))]
    out = []
    length = 0
    while length < size:
        line = " ".join(rng.choices(vocabulary, weights, k=12)) + ".\n"
        out.append(line)
        length += len(line)
    return "".join(out).encode()[:size]


KINDS = {"random": random_bytes, "zeros": zeros_between_random, "text": text}


def compress(program, threads, source, workdir):
    archive = workdir / "out.zip"
    if archive.exists():
        archive.unlink()
    measured = benchlib.run_measured([program, "-y", f"-t{threads}", str(archive), source.name], cwd=source.parent,
                                     stdout_path=workdir / "stdout", cpu=None,
                                     env=dict(os.environ, TMPDIR=str(workdir)))
    return measured, archive.read_bytes()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program")
    ap.add_argument("--build-dir", default=str(benchlib.ROOT / "build-release"))
    ap.add_argument("--baseline", help="an earlier build; its archives must be the same")
    ap.add_argument("--sizes", default="1,2,4,8,16", help="MiB, comma-separated")
    ap.add_argument("--kinds", default="random,zeros,text")
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--make-only", help="write the inputs into this folder and stop")
    ap.add_argument("--out", help="also write the table to this Markdown file")
    args = ap.parse_args()

    sizes = [int(s) for s in args.sizes.split(",")]
    kinds = args.kinds.split(",")
    if args.make_only:
        folder = Path(args.make_only)
        folder.mkdir(parents=True, exist_ok=True)
        for kind in kinds:
            for mib in sizes:
                (folder / f"{kind}-{mib}M").write_bytes(KINDS[kind](mib * MIB))
        return

    program = os.path.abspath(args.program) if args.program else benchlib.build_release(args.build_dir)
    programs = [("new", program)] + ([("baseline", os.path.abspath(args.baseline))] if args.baseline else [])
    lines = [f"{os.cpu_count()} cores; -t{args.threads}; CPU seconds per MiB should stay flat as the size grows.", "",
             "| kind | MiB | build | wall s | CPU s | CPU s/MiB | peak MiB | archive bytes |",
             "|---|---:|---|---:|---:|---:|---:|---:|"]
    print("\n".join(lines), flush=True)
    with tempfile.TemporaryDirectory(prefix="vmzlinear-") as d:
        workdir = Path(d)
        for kind in kinds:
            for mib in sizes:
                source = workdir / f"{kind}-{mib}M"
                source.write_bytes(KINDS[kind](mib * MIB))
                archives = {}
                for name, path in programs:
                    measured, archives[name] = compress(path, args.threads, source, workdir)
                    line = (f"| {kind} | {mib} | {name} | {measured.wall:.1f} | {measured.cpu:.1f} | "
                            f"{measured.cpu / mib:.2f} | {measured.peak_kib / 1024:.0f} | {len(archives[name])} |")
                    lines.append(line)
                    print(line, flush=True)
                if len(set(archives.values())) > 1:
                    raise SystemExit(f"{kind} {mib} MiB: the archives differ")
                source.unlink()
    if args.out:
        Path(args.out).write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
