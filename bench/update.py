#!/usr/bin/python3
"""Updating an archive: a tree of 200 files (pieces of the test corpus, 4 to
24 KiB each) packed with -o; then one file changed and the archive updated
with -u -o, against a full -o run over the same changed tree. Wall and CPU
time of each; the two archives must be equal byte for byte.

  bench/update.py [--program PATH] [--threads N] [--files N] [--out FILE]
"""

import argparse
import os
import random
import shutil
import sys
import tempfile
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ in the work tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
import benchlib  # noqa: E402

FIXTURES = benchlib.ROOT / "tests" / "fixtures" / "corpus"


def make_tree(tree, count):
    """count files cut from the fixture corpus at seeded places."""
    sources = [p.read_bytes() for p in sorted(FIXTURES.iterdir())]
    joined = b"".join(sources)
    rng = random.Random(34)
    for i in range(count):
        size = rng.randrange(4096, 24576)
        start = rng.randrange(0, len(joined) - size)
        (tree / f"file{i:03}.txt").write_bytes(joined[start:start + size])


def timed(argv, work, label):
    env = dict(os.environ, TMPDIR=str(work))
    measure = benchlib.run_measured(argv, work / "tree", work / "stdout.txt", None, env=env)
    print(f"{label}: {measure.wall:.2f} s wall, {measure.cpu:.2f} s CPU", file=sys.stderr)
    return measure


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program")
    ap.add_argument("--build-dir", default=str(benchlib.ROOT / "build-release"))
    ap.add_argument("--threads", type=int, default=8, help="velmorze's -t (default 8)")
    ap.add_argument("--files", type=int, default=200)
    ap.add_argument("--out", default=str(benchlib.ROOT / "bench" / "results" / "update.md"))
    args = ap.parse_args()
    program = os.path.abspath(args.program or benchlib.build_release(args.build_dir))
    threads = f"-t{args.threads}"

    with tempfile.TemporaryDirectory(prefix="velmorze-update-") as scratch:
        work = Path(scratch)
        tree = work / "tree"
        tree.mkdir()
        make_tree(tree, args.files)
        first = timed([program, "-o", threads, "../first.zip"], work, "first -o run")
        shutil.copy(work / "first.zip", work / "updated.zip")
        changed = tree / "file100.txt"
        changed.write_bytes(changed.read_bytes() + b"\none more line\n")

        update = timed([program, "-u", "-o", threads, "../updated.zip"], work, "-u -o, one file changed")
        full = timed([program, "-o", threads, "../full.zip"], work, "full -o run")
        if (work / "updated.zip").read_bytes() != (work / "full.zip").read_bytes():
            raise SystemExit("the updated archive differs from the full run's")
        if not benchlib.unzip_test(work / "updated.zip"):
            raise SystemExit("unzip -t fails on the updated archive")
        size = (work / "full.zip").stat().st_size
    text = (f"# Updating an archive\n\n{args.files} files of the test corpus packed with `-o {threads}`, one "
            f"file changed, then `-u -o {threads}` against a full `-o {threads}` run (the two archives are equal "
            f"byte for byte). Wall / CPU seconds of one run.\n\n"
            f"| files | archive bytes | first -o | full -o | -u -o |\n|---:|---:|---:|---:|---:|\n"
            f"| {args.files} | {size:,} | {first.wall:.2f} / {first.cpu:.2f} | {full.wall:.2f} / {full.cpu:.2f} | "
            f"{update.wall:.2f} / {update.cpu:.2f} |\n")
    Path(args.out).parent.mkdir(parents=True, exist_ok=True)
    Path(args.out).write_text(text)
    print(text)


if __name__ == "__main__":
    main()
