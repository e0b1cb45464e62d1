#!/usr/bin/env python3
"""Seconds per MiB at one thread against the file's size.

    bench/linear.py [--program PATH] [--baseline PATH] [--sizes 1,2,4,8,16,32,64]
                    [--kinds random,zeros,text,corpora] [--threads 1] [--jobs 1]
                    [--corpus-root DIR] [--make-only DIR] [--tsv FILE] [--out FILE] [--svg FILE]
    bench/linear.py --render TSV [--out FILE] [--svg FILE]

Each kind of input is generated (seeded) at each size and compressed alone
with -t1: random bytes, 100-byte runs of zeros between 100 random bytes, text
of words drawn from a skewed vocabulary, and the corpora's files (../shared/
corpus) concatenated in name order up to the size. The rows give wall and CPU
seconds, CPU seconds per MiB, the peak memory and the archive's size and
SHA-256; a time that grows in proportion to the size keeps CPU s/MiB flat.
With --baseline the same runs are made with an earlier build, and the
archives must be byte for byte the same. --jobs runs that many compressions
side by side (each at -t1). --tsv keeps the rows; --render makes the table
(--out, Markdown) and the chart (--svg) from kept rows without running.
--make-only writes the inputs into DIR and stops.
"""

import argparse
import csv
import hashlib
import os
import random
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ in the work tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
import benchlib  # noqa: E402

MIB = 1 << 20
FIELDS = ["kind", "mib", "build", "wall", "cpu", "peak_kib", "archive_bytes", "sha256"]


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


CORPUS_ROOT = [benchlib.CORPUS_ROOT]  # --corpus-root


def corpora(size):
    """The corpora's files one after the other, from the start again if they run out."""
    names = ["canterbury", "calgary", "large", "silesia"]
    files = [f for d in benchlib.corpus_dirs([str(CORPUS_ROOT[0] / n) for n in names])
             for f in benchlib.corpus_files(d)]
    out = bytearray()
    while len(out) < size:
        for f in files:
            out += f.read_bytes()
            if len(out) >= size:
                break
    return bytes(out[:size])


KINDS = {"random": random_bytes, "zeros": zeros_between_random, "text": text, "corpora": corpora}
LABELS = {"random": "random", "zeros": "zeros between random", "text": "text", "corpora": "corpora concatenated"}


def compress(program, threads, source, workdir):
    archive = workdir / "out.zip"
    if archive.exists():
        archive.unlink()
    measured = benchlib.run_measured([program, "-y", f"-t{threads}", str(archive), source.name], cwd=source.parent,
                                     stdout_path=workdir / "stdout", cpu=None,
                                     env=dict(os.environ, TMPDIR=str(workdir)))
    data = archive.read_bytes()
    return measured, len(data), hashlib.sha256(data).hexdigest()


def measure(args, programs):
    """Runs every kind, size and build; returns the rows in that order."""
    jobs = [(kind, mib, name, path) for kind in args.kinds.split(",") for mib in map(int, args.sizes.split(","))
            for name, path in programs]
    with tempfile.TemporaryDirectory(prefix="vmzlinear-") as d:
        root = Path(d)

        def run(job):
            kind, mib, name, path = job
            workdir = root / f"{kind}-{mib}-{name}"
            workdir.mkdir()
            source = workdir / f"{kind}-{mib}M"
            source.write_bytes(KINDS[kind](mib * MIB))
            # The same time stamp for every build, so that their archives compare.
            os.utime(source, (1700000000, 1700000000))
            measured, size, digest = compress(path, args.threads, source, workdir)
            row = {"kind": kind, "mib": str(mib), "build": name, "wall": f"{measured.wall:.1f}",
                   "cpu": f"{measured.cpu:.1f}", "peak_kib": str(measured.peak_kib), "archive_bytes": str(size),
                   "sha256": digest}
            print("\t".join(row[f] for f in FIELDS), flush=True)
            for f in workdir.iterdir():
                f.unlink()
            workdir.rmdir()
            return row

        with ThreadPoolExecutor(max_workers=args.jobs) as pool:
            return list(pool.map(run, jobs))


def read_rows(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f, delimiter="\t"))


def write_rows(path, rows):
    with open(path, "w", newline="") as f:
        writer = csv.DictWriter(f, FIELDS, delimiter="\t", lineterminator="\n")
        writer.writeheader()
        writer.writerows(rows)


def per_mib(row):
    return float(row["cpu"]) / int(row["mib"])


def table(rows):
    """One line per kind and size: the builds' CPU seconds and seconds per MiB side by side."""
    builds = list(dict.fromkeys(r["build"] for r in rows))
    by = {(r["kind"], int(r["mib"]), r["build"]): r for r in rows}
    kinds = list(dict.fromkeys(r["kind"] for r in rows))
    head = ["kind", "MiB"] + [f"{b} CPU s" for b in builds] + [f"{b} s/MiB" for b in builds]
    head += [f"{builds[0]} / its 2 MiB", "archive bytes"] + (["same archive"] if len(builds) > 1 else [])
    lines = ["| " + " | ".join(head) + " |", "|" + "|".join(["---"] + ["---:"] * (len(head) - 1)) + "|"]
    for kind in kinds:
        sizes = sorted({int(r["mib"]) for r in rows if r["kind"] == kind})
        reference = by.get((kind, 2, builds[0]))
        for mib in sizes:
            cells = [LABELS.get(kind, kind), str(mib)]
            found = [by.get((kind, mib, b)) for b in builds]
            cells += [r["cpu"] if r else "-" for r in found]
            cells += [f"{per_mib(r):.2f}" if r else "-" for r in found]
            first = found[0]
            cells.append(f"{per_mib(first) / per_mib(reference):.2f}" if first and reference else "-")
            cells.append(next((r["archive_bytes"] for r in found if r), "-"))
            if len(builds) > 1:
                present = [r for r in found if r]
                cells.append("-" if len(present) < 2 else
                             "yes" if len({r["sha256"] for r in present}) == 1 else "NO")
            lines.append("| " + " | ".join(cells) + " |")
    return lines


def text_chart(rows, build):
    """CPU s/MiB of one build as bars, one group per kind."""
    mine = [r for r in rows if r["build"] == build]
    if not mine:
        return []
    top = max(per_mib(r) for r in mine)
    lines = [f"CPU s/MiB of {build}, one # per {top / 40:.2f} s/MiB:", "```"]
    for kind in dict.fromkeys(r["kind"] for r in mine):
        for r in sorted((r for r in mine if r["kind"] == kind), key=lambda r: int(r["mib"])):
            bar = "#" * max(1, round(per_mib(r) / top * 40))
            lines.append(f"{LABELS.get(kind, kind):>21} {int(r['mib']):>3} MiB {bar} {per_mib(r):.2f}")
    lines.append("```")
    return lines


def svg_chart(rows):
    """CPU s/MiB against the size (doubling steps), a line per kind and build."""
    width, height, left, right, top, bottom = 760, 360, 60, 250, 20, 40
    sizes = sorted({int(r["mib"]) for r in rows})
    builds = list(dict.fromkeys(r["build"] for r in rows))
    kinds = list(dict.fromkeys(r["kind"] for r in rows))
    highest = max(per_mib(r) for r in rows) * 1.1
    colours = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e"]

    def x(mib):
        return left + (width - left - right) * (sizes.index(mib) / max(1, len(sizes) - 1))

    def y(value):
        return top + (height - top - bottom) * (1 - value / highest)

    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" font-family="sans-serif" '
           f'font-size="11">', f'<rect width="{width}" height="{height}" fill="white"/>']
    out.append(f'<line x1="{left}" y1="{y(0)}" x2="{width - right}" y2="{y(0)}" stroke="black"/>')
    out.append(f'<line x1="{left}" y1="{top}" x2="{left}" y2="{y(0)}" stroke="black"/>')
    for mib in sizes:
        out.append(f'<text x="{x(mib)}" y="{y(0) + 15}" text-anchor="middle">{mib}</text>')
    out.append(f'<text x="{(left + width - right) / 2}" y="{height - 5}" text-anchor="middle">MiB (-t1)</text>')
    step = max(1, round(highest / 6))
    for k in range(0, int(highest) + 1, step):
        out.append(f'<text x="{left - 5}" y="{y(k) + 4}" text-anchor="end">{k}</text>')
        out.append(f'<line x1="{left}" y1="{y(k)}" x2="{width - right}" y2="{y(k)}" stroke="#ddd"/>')
    out.append(f'<text x="12" y="{(top + height - bottom) / 2}" transform="rotate(-90 12 '
               f'{(top + height - bottom) / 2})" text-anchor="middle">CPU s per MiB</text>')
    legend = top
    for ki, kind in enumerate(kinds):
        for bi, build in enumerate(builds):
            points = sorted((int(r["mib"]), per_mib(r)) for r in rows if r["kind"] == kind and r["build"] == build)
            if not points:
                continue
            dash = "" if bi == 0 else ' stroke-dasharray="5,4"'
            colour = colours[ki % len(colours)]
            path = " ".join(f"{x(m):.1f},{y(v):.1f}" for m, v in points)
            out.append(f'<polyline points="{path}" fill="none" stroke="{colour}" stroke-width="2"{dash}/>')
            out.append(f'<line x1="{width - right + 10}" y1="{legend}" x2="{width - right + 35}" y2="{legend}" '
                       f'stroke="{colour}" stroke-width="2"{dash}/>')
            out.append(f'<text x="{width - right + 40}" y="{legend + 4}">{LABELS.get(kind, kind)}, {build}</text>')
            legend += 16
    out.append("</svg>")
    return "\n".join(out) + "\n"


def render(rows, args, note):
    builds = list(dict.fromkeys(r["build"] for r in rows))
    lines = [note, ""] + table(rows) + [""] + text_chart(rows, builds[0])
    print("\n".join(lines))
    if args.out:
        Path(args.out).write_text("\n".join(lines) + "\n")
    if args.svg:
        Path(args.svg).write_text(svg_chart(rows))
    for kind, mib in {(r["kind"], r["mib"]) for r in rows}:
        if len({r["sha256"] for r in rows if r["kind"] == kind and r["mib"] == mib}) > 1:
            raise SystemExit(f"{kind} {mib} MiB: the archives differ")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program")
    ap.add_argument("--build-dir", default=str(benchlib.ROOT / "build-release"))
    ap.add_argument("--baseline", help="an earlier build; its archives must be the same")
    ap.add_argument("--sizes", default="1,2,4,8,16,32,64", help="MiB, comma-separated")
    ap.add_argument("--kinds", default="random,zeros,text,corpora")
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=1, help="compressions side by side")
    ap.add_argument("--corpus-root", default=str(benchlib.CORPUS_ROOT), help="where the corpora's folders are")
    ap.add_argument("--make-only", help="write the inputs into this folder and stop")
    ap.add_argument("--tsv", help="also keep the rows in this file")
    ap.add_argument("--render", help="make the table and chart from these kept rows")
    ap.add_argument("--out", help="the table as Markdown")
    ap.add_argument("--svg", help="the chart as SVG")
    args = ap.parse_args()
    CORPUS_ROOT[0] = Path(args.corpus_root)

    if args.render:
        render(read_rows(args.render), args, f"Kept rows of {Path(args.render).name}; CPU seconds per MiB "
                                             "should stay flat as the size grows.")
        return
    if args.make_only:
        folder = Path(args.make_only)
        folder.mkdir(parents=True, exist_ok=True)
        for kind in args.kinds.split(","):
            for mib in map(int, args.sizes.split(",")):
                (folder / f"{kind}-{mib}M").write_bytes(KINDS[kind](mib * MIB))
        return

    program = os.path.abspath(args.program) if args.program else benchlib.build_release(args.build_dir)
    programs = [("new", program)] + ([("baseline", os.path.abspath(args.baseline))] if args.baseline else [])
    print("\t".join(FIELDS), flush=True)
    rows = measure(args, programs)
    if args.tsv:
        write_rows(args.tsv, rows)
    render(rows, args, f"{os.cpu_count()} cores; -t{args.threads}; {args.jobs} side by side; CPU seconds per MiB "
                       "should stay flat as the size grows.")


if __name__ == "__main__":
    main()
