#!/usr/bin/python3
"""Times -o on whole corpora against zopfli and ECT: this program once per
corpus with the default threads (every file in one archive); zopfli with 15
and with 1000 iterations and ECT -9 one process per file, all of a corpus's
processes at once. Writes bench/results/optimal.md."""

import argparse
import os
import resource
import subprocess
import sys
import tempfile
import time
import zipfile
from concurrent.futures import ThreadPoolExecutor
from datetime import datetime, timezone
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ in the work tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
import benchlib  # noqa: E402


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def ours(program, files, options):
    """Payload bytes, wall and CPU seconds and peak MiB of one archive of files."""
    with tempfile.TemporaryDirectory() as work:
        archive = Path(work) / "corpus.zip"
        timing = Path(work) / "time.txt"
        started = time.monotonic()
        subprocess.run([benchlib.GNU_TIME, "-f", "%U %S %M", "-o", str(timing), program, *options, "-y",
                        str(archive), *[str(f) for f in files]], check=True, stdout=subprocess.DEVNULL)
        wall = time.monotonic() - started
        user, system, peak = timing.read_text().split()[-3:]
        with zipfile.ZipFile(archive) as z:
            assert z.testzip() is None
            payload = sum(i.compress_size for i in z.infolist())
    return payload, wall, float(user) + float(system), int(peak) / 1024


def peer_all(files, argv_for, payload_of):
    """Payload bytes, wall and CPU seconds and the largest peak MiB of one
    process per file, all at once."""
    before = children_cpu()
    started = time.monotonic()

    def one(path):
        with tempfile.TemporaryDirectory() as work:
            copy = Path(work) / path.name
            copy.write_bytes(path.read_bytes())
            timing = Path(work) / "time.txt"
            out = subprocess.run([benchlib.GNU_TIME, "-f", "%M", "-o", str(timing), *argv_for(copy)], check=True,
                                 stdout=subprocess.PIPE).stdout
            return payload_of(copy, out), int(timing.read_text().split()[-1])

    with ThreadPoolExecutor(max_workers=len(files)) as pool:
        runs = list(pool.map(one, files))
    return (sum(size for size, _ in runs), time.monotonic() - started, children_cpu() - before,
            max(peak for _, peak in runs) / 1024)


def peers(skip_slow):
    """(label, argv for a copy of the file, payload from the copy and stdout)."""
    rows = [("zopfli --i15", lambda f: ["zopfli", "--i15", "--deflate", "-c", str(f)], lambda f, out: len(out))]
    if not skip_slow:
        rows.append(("zopfli --i1000", lambda f: ["zopfli", "--i1000", "--deflate", "-c", str(f)],
                     lambda f, out: len(out)))
    ect = benchlib.anchor_binary("ect")
    if ect:
        rows.append(("ECT -9", lambda f: [ect, "-9", "-gzip", "-quiet", str(f)],
                     lambda f, out: len(benchlib.gzip_payload(Path(str(f) + ".gz").read_bytes()))))
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("corpora", nargs="*", help=f"corpus names (default: {' '.join(benchlib.DEFAULT_CORPORA)})")
    ap.add_argument("--program", help="the program to measure (default: build it in release mode)")
    ap.add_argument("--build-dir", default=str(benchlib.ROOT / "build-release"))
    ap.add_argument("--out", default=str(benchlib.ROOT / "bench" / "results" / "optimal.md"))
    ap.add_argument("--skip-slow", action="store_true", help="leave zopfli --i1000 out")
    args = ap.parse_args()
    program = os.path.abspath(args.program) if args.program else benchlib.build_release(args.build_dir)
    started = datetime.now(timezone.utc)
    lines = [f"Run of {started:%Y-%m-%d %H:%M} UTC on {os.cpu_count()} cores. Our rows: one archive of the "
             "corpus with the default threads. Peers: one process per file, all at once.", "",
             "| corpus | tool | payload bytes | / zopfli --i15 | wall s | CPU s | peak MiB |",
             "|---|---|---:|---:|---:|---:|---:|"]
    for directory in benchlib.corpus_dirs(args.corpora):
        files = benchlib.corpus_files(directory)
        rows = []
        for label, options in (("velmorze", []), ("velmorze -o", ["-o"])):
            payload, wall, cpu, peak = ours(program, files, options)
            rows.append((label, payload, wall, cpu, f"{peak:.0f}"))
        for label, argv_for, payload_of in peers(args.skip_slow):
            payload, wall, cpu, peak = peer_all(files, argv_for, payload_of)
            rows.append((label, payload, wall, cpu, f"{peak:.0f}"))
        reference = rows[2][1]
        for label, payload, wall, cpu, peak in rows:
            lines.append(f"| {directory.name} | {label} | {payload:,} | {payload / reference:.4f} | {wall:.1f} "
                         f"| {cpu:.1f} | {peak} |")
            print(lines[-1], flush=True)
    lines.append("")
    Path(args.out).write_text("\n".join(lines))
    print(f"results in {args.out}")


if __name__ == "__main__":
    main()
