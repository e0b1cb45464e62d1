#!/usr/bin/python3
"""The encoder against zopfli and gzip -9, file by file: size, our compressed
size, what `zopfli --deflate` and `gzip -9` reach on the same file, our size
over zopfli's, and our wall time and peak memory. Files where we are more than
3 % above zopfli are listed at the end.

Every member we write is checked with `unzip -t` and inflated back with
Python's zipfile and zlib against its file. With --archive, each corpus is also
put into one archive whose members are all checked the same way."""

import argparse
import os
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ in the work tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
import benchlib  # noqa: E402

ABOVE = 1.03


def whole_corpus_archive(program, directory):
    """One archive of every file of the corpus; every member must read back."""
    files = benchlib.corpus_files(directory)
    with tempfile.TemporaryDirectory(prefix="vmzbench-") as d:
        archive = Path(d) / "corpus.zip"
        subprocess.run([program, "-y", str(archive)] + [f.name for f in files], cwd=directory, check=True,
                       stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL, env=dict(os.environ, TMPDIR=d))
        if not benchlib.unzip_test(archive):
            raise RuntimeError(f"unzip -t rejects the archive of {directory}")
        with zipfile.ZipFile(archive) as z:
            names = [i.filename for i in z.infolist()]
            if names != [f.name for f in files]:
                raise RuntimeError(f"{directory}: members {names}")
            for f in files:
                if z.read(f.name) != f.read_bytes():
                    raise RuntimeError(f"{directory}: member {f.name} differs from its file")
        return len(files), archive.stat().st_size


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("corpora", nargs="*", help="corpus names or folders (default: canterbury calgary)")
    ap.add_argument("--program")
    ap.add_argument("--build-dir", default=str(benchlib.ROOT / "build-release"))
    ap.add_argument("--jobs", type=int, default=0)
    ap.add_argument("--repeats", type=int, default=1, help="runs per file for a median time (default 1)")
    ap.add_argument("--archive", action="store_true", help="also one archive per corpus, every member checked")
    ap.add_argument("--out", help="also write the table to this Markdown file")
    args = ap.parse_args()

    program = os.path.abspath(args.program) if args.program else benchlib.build_release(args.build_dir)
    dirs = benchlib.corpus_dirs(args.corpora)
    peers = {t.key: t for t in benchlib.peer_tools()}
    tools = [benchlib.velmorze_tools(program)[0], peers["zopfli"], peers["gzip"]]
    jobs = [(t, d.name, f) for d in dirs for f in benchlib.corpus_files(d) for t in tools]
    results = benchlib.run_jobs(jobs, args.jobs, args.repeats, progress=False)
    by = {(r.corpus, r.file, r.tool): r for r in results}

    lines = ["| file | bytes | ours | zopfli | gzip -9 | ours / zopfli | time s | peak MiB |",
             "|---|---:|---:|---:|---:|---:|---:|---:|"]
    above = []
    for d in dirs:
        total = [0, 0, 0, 0, 0.0]
        for f in benchlib.corpus_files(d):
            ours, zop, gz = (by[(d.name, f.name, k)] for k in ("velmorze", "zopfli", "gzip"))
            ratio = ours.deflate_bytes / zop.deflate_bytes
            if ratio > ABOVE:
                above.append((f"{d.name}/{f.name}", ratio))
            lines.append(f"| {d.name}/{f.name} | {ours.size:,} | {ours.deflate_bytes:,} | {zop.deflate_bytes:,} "
                         f"| {gz.deflate_bytes:,} | {ratio:.4f} | {ours.wall:.2f} | {ours.peak_kib / 1024:.1f} |")
            for i, v in enumerate((ours.size, ours.deflate_bytes, zop.deflate_bytes, gz.deflate_bytes, ours.wall)):
                total[i] += v
        lines.append(f"| {d.name} total | {total[0]:,} | {total[1]:,} | {total[2]:,} | {total[3]:,} "
                     f"| {total[1] / total[2]:.4f} | {total[4]:.2f} | |")
    lines.append("")
    lines.append(f"Every one of our {sum(1 for r in results if r.tool == 'velmorze')} members passed "
                 "unzip -t and inflated back to its file.")
    if args.archive:
        for d in dirs:
            n, size = whole_corpus_archive(program, d)
            lines.append(f"One archive of {d.name}: {n} members, {size:,} bytes, every member read back.")
    lines.append("")
    if above:
        lines.append(f"More than {round((ABOVE - 1) * 100)} % above zopfli:")
        lines += [f"- {name}: {ratio:.4f}" for name, ratio in above]
    else:
        lines.append(f"No file is more than {round((ABOVE - 1) * 100)} % above zopfli.")
    text = "\n".join(lines)
    print(text)
    if args.out:
        Path(args.out).write_text(text + "\n")


if __name__ == "__main__":
    main()
