#!/usr/bin/python3
"""Parallel compression: the release build with its default thread count (one
per processor) against -t1, on four sets of files, one archive per set:

- 40 C headers of 20 to 150 KB (from /usr/include, then /usr/include/c++/12,
  sorted by path), many similar files of middle size;
- the Canterbury and the Calgary corpus (../shared/corpus);
- 500 generated files of 30 bytes each.

For each set: wall time, CPU time and peak resident memory (GNU time) of both
runs, the speed-up (wall with -t1 over wall by default), the efficiency
(speed-up over the threads the run can use: the processors, or the files when
there are fewer) and CPU over wall, the cores that were busy on average. The
archives of the two runs must be byte-identical; a difference is reported
loudly and the script exits with status 1. Runs under QUICK_SECONDS are
repeated for a median.

The table goes to bench/results/parallel.md and to the console."""

import argparse
import hashlib
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ in the work tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
import benchlib  # noqa: E402

HEADER_COUNT = 40
HEADER_BYTES = (20_000, 150_000)
SMALL_COUNT = 500
SMALL_BYTES = 30
QUICK_SECONDS = 5.0
QUICK_REPEATS = 3
SETS = ("headers", "bits", "canterbury", "calgary", "small")


@dataclass
class Timing:
    wall: float      # seconds, median of the runs
    cpu: float       # user + system seconds, median of the runs
    peak_kib: int    # largest of the runs
    runs: int


@dataclass
class Row:
    name: str
    files: int
    bytes_in: int
    archive_bytes: int
    threads: int
    single: Timing
    default: Timing
    identical: bool


def takes_thread_option(program):
    """False when the program rejects -t as a switch it does not know."""
    probe = subprocess.run([program, "-t1"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT)
    return b"Invalid switch specified" not in probe.stdout


def header_files():
    """The first HEADER_COUNT headers in the size range, sorted by path: the top
    of /usr/include first, then the C++ library's, then any others."""
    include = Path("/usr/include")
    searches = [sorted(include.glob("*.h")), sorted((include / "c++" / "12").rglob("*.h")),
                sorted(include.rglob("*.h"))]
    low, high = HEADER_BYTES
    chosen, seen = [], set()
    for found in searches:
        for path in found:
            if len(chosen) == HEADER_COUNT:
                return chosen
            if path in seen or path.is_symlink() or not path.is_file():
                continue
            if low <= path.stat().st_size <= high:
                chosen.append(path)
                seen.add(path)
    if len(chosen) < HEADER_COUNT:
        raise SystemExit(f"only {len(chosen)} headers of {low:,} to {high:,} bytes under {include}")
    return chosen


def copy_headers(target):
    """Copies the headers under names that keep their paths apart."""
    target.mkdir()
    for path in header_files():
        name = str(path.relative_to("/usr/include")).replace("/", "_")
        shutil.copyfile(path, target / name)
    return target


def write_small_files(target):
    target.mkdir()
    for i in range(SMALL_COUNT):
        text = f"small file {i:03d} " + hashlib.sha256(str(i).encode()).hexdigest()
        (target / f"s{i:03d}.txt").write_bytes(text.encode()[:SMALL_BYTES])
    return target


def input_folder(name, scratch):
    if name == "headers":
        return copy_headers(scratch / "headers")
    if name == "small":
        return write_small_files(scratch / "small")
    if name == "bits":
        # A real folder of many similar files: the C++ library's bits/ headers.
        target = scratch / "bits"
        shutil.copytree(Path("/usr/include/c++/12/bits"), target, symlinks=False)
        return target
    return benchlib.corpus_dirs([name])[0]


def compress(program, options, folder, names, workdir):
    """One run into workdir/out.zip; its timing and the archive's bytes."""
    archive = workdir / "out.zip"
    if archive.exists():
        archive.unlink()
    env = dict(os.environ, TMPDIR=str(workdir))
    measured = benchlib.run_measured([program, "-y"] + options + [archive] + names, cwd=folder,
                                     stdout_path=workdir / "stdout", cpu=None, env=env)
    leftovers = list(workdir.glob("VMZ*"))
    if leftovers:
        raise RuntimeError(f"staging files left behind: {leftovers}")
    return measured, archive.read_bytes()


def timed_runs(program, options, folder, names, workdir):
    """Runs once, or QUICK_REPEATS times when a run is quick; the archives of
    all runs must agree."""
    measures, archives = [], set()
    while True:
        measured, archive = compress(program, options, folder, names, workdir)
        measures.append(measured)
        archives.add(archive)
        if measured.wall >= QUICK_SECONDS or len(measures) == QUICK_REPEATS:
            break
    if len(archives) != 1:
        raise RuntimeError(f"{' '.join(options) or 'default'} on {folder}: the archive differs between runs")
    timing = Timing(statistics.median(m.wall for m in measures), statistics.median(m.cpu for m in measures),
                    max(m.peak_kib for m in measures), len(measures))
    return timing, archives.pop()


def measure_set(program, name, scratch):
    folder = input_folder(name, scratch)
    files = benchlib.corpus_files(folder)
    names = [f.name for f in files]
    workdir = scratch / f"{name}-runs"
    workdir.mkdir()
    default, default_archive = timed_runs(program, [], folder, names, workdir)
    single, single_archive = timed_runs(program, ["-t1"], folder, names, workdir)
    identical = default_archive == single_archive
    if not identical:
        print(f"\n!!! MISMATCH on {name}: the default run wrote {len(default_archive):,} bytes "
              f"(sha256 {hashlib.sha256(default_archive).hexdigest()[:16]}), -t1 wrote "
              f"{len(single_archive):,} bytes (sha256 {hashlib.sha256(single_archive).hexdigest()[:16]}) !!!\n",
              file=sys.stderr, flush=True)
    threads = min(os.cpu_count() or 1, len(files))
    return Row(name, len(files), sum(f.stat().st_size for f in files), len(single_archive), threads,
               single, default, identical)


def core_counts():
    nproc = subprocess.run(["nproc"], stdout=subprocess.PIPE, text=True).stdout.strip()
    return os.cpu_count(), nproc


def table(rows):
    lines = ["| set | files | bytes | archive | threads | wall -t1 s | wall default s | speed-up | efficiency "
             "| CPU -t1 s | CPU default s | CPU/wall default | peak -t1 MiB | peak default MiB | archives equal |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|"]
    for r in rows:
        speedup = r.single.wall / r.default.wall if r.default.wall > 0 else float("nan")
        busy = r.default.cpu / r.default.wall if r.default.wall > 0 else float("nan")
        lines.append(
            f"| {r.name} | {r.files:,} | {r.bytes_in:,} | {r.archive_bytes:,} | {r.threads} "
            f"| {r.single.wall:.2f} | {r.default.wall:.2f} | {speedup:.2f} | {speedup / r.threads:.2f} "
            f"| {r.single.cpu:.2f} | {r.default.cpu:.2f} | {busy:.2f} "
            f"| {r.single.peak_kib / 1024:.1f} | {r.default.peak_kib / 1024:.1f} "
            f"| {'yes' if r.identical else '**NO**'} |")
    return lines


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("sets", nargs="*", help=f"which sets to run, of {', '.join(SETS)} (default: all)")
    ap.add_argument("--program", help="the program to measure (default: build it in release mode)")
    ap.add_argument("--build-dir", default=str(benchlib.ROOT / "build-release"))
    ap.add_argument("--out", default=str(benchlib.ROOT / "bench" / "results" / "parallel.md"),
                    help="the Markdown file for the table")
    args = ap.parse_args()
    unknown = [name for name in args.sets if name not in SETS]
    if unknown:
        ap.error(f"unknown sets {unknown}; choose from {', '.join(SETS)}")
    sets = args.sets or list(SETS)

    program = os.path.abspath(args.program) if args.program else benchlib.build_release(args.build_dir)
    if not takes_thread_option(program):
        raise SystemExit(f"{program} has no -t option yet (it answers \"Invalid switch specified\"); "
                         "nothing to compare.")
    cpus, nproc = core_counts()
    print(f"cores: os.cpu_count() = {cpus}, nproc = {nproc}", flush=True)

    rows = []
    with tempfile.TemporaryDirectory(prefix="vmzbench-parallel-") as scratch:
        for name in sets:
            print(f"{name} ...", flush=True)
            rows.append(measure_set(program, name, Path(scratch)))

    lines = ["# Parallel compression: default thread count against -t1", "",
             f"{time.strftime('%Y-%m-%d')}, {platform.machine()}, os.cpu_count() = {cpus}, nproc = {nproc}; "
             f"program `{program}`. Speed-up: wall with -t1 over wall by default; "
             f"efficiency: speed-up over threads (the processors, or the files when fewer). Runs under "
             f"{QUICK_SECONDS:g} s are the median of {QUICK_REPEATS}.", ""] + table(rows) + [""]
    text = "\n".join(lines)
    out = Path(args.out)
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(text)
    print("\n" + text)
    if not all(r.identical for r in rows):
        print("!!! The archives of the default run and of -t1 DIFFER (see MISMATCH above) !!!", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
