#!/usr/bin/python3
"""Recompressing archives in place: each corpus zipped by Info-ZIP's zip -9,
then that same archive recompressed by velmorze -z, velmorze -z -o and
advzip -z -4. Sizes of the whole archive, wall and CPU time per run; every
result is checked by unzip -t and must hold the same bytes under the same
names. Writes a Markdown table (default bench/results/recompress.md).

  bench/run-recompress.sh [corpus names or folders...] [--threads N] [--out FILE]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ in the work tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
import benchlib  # noqa: E402

def contents(path):
    with zipfile.ZipFile(path) as z:
        return {info.filename: z.read(info) for info in z.infolist()}


def zipped_corpus(directory, work):
    """The corpus zipped by zip -9, its files at the archive's top."""
    archive = work / f"{directory.name}.zip"
    files = [str(p) for p in benchlib.corpus_files(directory)]
    subprocess.run(["zip", "-q", "-9", "-j", "-X", str(archive)] + files, check=True)
    return archive


def recompress(label, argv_for, original, work):
    """Runs one recompressor on a copy of the original; its size and times."""
    copy = work / f"{label.replace(' ', '_')}.zip"
    shutil.copy(original, copy)
    measure = benchlib.run_measured(argv_for(copy), work, work / "stdout.txt", None,
                                    env=dict(os.environ, TMPDIR=str(work)))
    if not benchlib.unzip_test(copy):
        raise SystemExit(f"{label}: unzip -t fails on {copy}")
    if contents(copy) != contents(original):
        raise SystemExit(f"{label}: {copy} holds other bytes than {original}")
    return copy.stat().st_size, measure


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("corpora", nargs="*", help="corpus names or folders (default: canterbury calgary)")
    ap.add_argument("--program")
    ap.add_argument("--build-dir", default=str(benchlib.ROOT / "build-release"))
    ap.add_argument("--threads", type=int, default=8, help="velmorze's -t (default 8)")
    ap.add_argument("--out", default=str(benchlib.ROOT / "bench" / "results" / "recompress.md"))
    args = ap.parse_args()

    program = args.program or benchlib.build_release(args.build_dir)
    threads = f"-t{args.threads}"
    tools = [
        ("velmorze -z", lambda a: [program, "-z", threads, a]),
        ("velmorze -z -o", lambda a: [program, "-z", "-o", threads, a]),
        ("advzip -z -4", lambda a: ["advzip", "-z", "-4", "-q", a]),
    ]
    version = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "advancecomp"], capture_output=True,
                             text=True).stdout.strip() or "unknown version"

    lines = [
        "# Recompressing archives",
        "",
        f"Each corpus zipped by `zip -9 -j -X`, then that archive recompressed in place; velmorze with "
        f"{threads}, advzip (advancecomp {version}) on one thread. Sizes are whole archives in bytes; "
        "times are wall / CPU seconds of one run. Every result passes `unzip -t` and holds the original bytes.",
        "",
        "| corpus | zip -9 | " + " | ".join(f"{label} | time" for label, _ in tools) + " |",
        "|---|---:|" + "---:|---:|" * len(tools),
    ]
    for directory in benchlib.corpus_dirs(args.corpora):
        with tempfile.TemporaryDirectory(prefix="velmorze-recompress-") as scratch:
            work = Path(scratch)
            original = zipped_corpus(directory, work)
            cells = [directory.name, f"{original.stat().st_size:,}"]
            for label, argv_for in tools:
                size, measure = recompress(label, argv_for, original, work)
                cells += [f"{size:,}", f"{measure.wall:.1f} / {measure.cpu:.1f}"]
                print(f"{directory.name}: {label}: {size:,} bytes in {measure.wall:.1f} s", file=sys.stderr)
        lines.append("| " + " | ".join(cells) + " |")
    text = "\n".join(lines) + "\n"
    Path(args.out).parent.mkdir(parents=True, exist_ok=True)
    Path(args.out).write_text(text)
    print(text)


if __name__ == "__main__":
    main()
