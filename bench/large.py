#!/usr/bin/env python3
"""-l on a file of 170 MB against 7-Zip and zopfli.

    bench/large.py [--program PATH] [--silesia DIR] [--t1] [--zopfli-limit SECONDS] [--serial] [--keep DIR] [--out FILE]

The inputs are the Silesia files concatenated in name order: once (57 MB,
under 64 MiB, so compressed whole, without -l) and three times (170 MB, three
parts under -l). Each is compressed by this program at the default threads
(--t1 adds -l -t1 on the 170 MB file, about half an hour), by
`7zz a -tzip -mx9` (its -mmt default) and by `zopfli --i15 --deflate`. The
processes run side by side unless --serial is given; each is timed by GNU time
(wall, user + system CPU, peak resident memory). What is compared is the bare
Deflate stream: the member's compressed data for the ZIP archives, zopfli's
--deflate output, which is also wrapped into a one-member ZIP file so that
`unzip -t` checks every tool alike. Every stream is inflated and compared with
its input. zopfli on the 170 MB file is stopped after --zopfli-limit seconds;
if it is stopped, the table gives three times its 57 MB figures, marked as an
estimate.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import zipfile
import zlib
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from datetime import datetime, timezone
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ in the work tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
import benchlib  # noqa: E402

COPIES = {"silesia-x1": 1, "silesia-x3": 3}


@dataclass
class Job:
    key: str
    label: str
    threads: str
    source: Path
    kind: str            # "zip" or "raw"
    argv: list
    limit: float = 0.0   # seconds; 0: none


@dataclass
class Row:
    job: Job
    payload: int = 0
    archive: int = 0
    wall: float = 0.0
    cpu: float = 0.0
    peak_kib: int = 0
    unzip_ok: bool = False
    stopped: bool = False


def make_inputs(silesia, folder):
    files = benchlib.corpus_files(benchlib.corpus_dirs([silesia])[0])
    one = b"".join(f.read_bytes() for f in files)
    paths = {}
    for name, copies in COPIES.items():
        paths[name] = folder / name
        paths[name].write_bytes(one * copies)
    return paths, [f.name for f in files]


def timed(argv, cwd, stdout_path, limit, env):
    """Wall, CPU and peak KiB of argv under GNU time; None when it ran past limit."""
    stats = Path(str(stdout_path) + ".time")
    cmd = [benchlib.GNU_TIME, "-f", "%M %U %S", "-o", str(stats), "--"] + [str(a) for a in argv]
    with open(stdout_path, "wb") as out:
        start = time.perf_counter()
        proc = subprocess.Popen(cmd, cwd=cwd, stdout=out, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                env=env, start_new_session=True)
        try:
            _, err = proc.communicate(timeout=limit or None)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)  # its own session: GNU time and the tool under it
            proc.communicate()
            return None
        wall = time.perf_counter() - start
    fields = stats.read_text().split()
    if proc.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, argv))} failed ({proc.returncode}): "
                           f"{err.decode(errors='replace').strip()}")
    return wall, float(fields[-2]) + float(fields[-1]), int(fields[-3])


def wrap_raw_deflate(payload, original, name, path):
    """A one-member ZIP file around a bare Deflate stream, for unzip -t."""
    crc = zlib.crc32(original)
    encoded = name.encode()
    fixed = (20, 0, 8, 0, 33, crc, len(payload), len(original), len(encoded))
    local = b"PK\3\4" + b"".join(v.to_bytes(n, "little") for v, n in zip(fixed, (2, 2, 2, 2, 2, 4, 4, 4, 2))) \
        + (0).to_bytes(2, "little") + encoded
    central = b"PK\1\2" + (20).to_bytes(2, "little") + local[4:30] \
        + bytes(6) + (0).to_bytes(4, "little") + (0).to_bytes(4, "little") + encoded
    end = b"PK\5\6" + bytes(4) + (1).to_bytes(2, "little") + (1).to_bytes(2, "little") \
        + len(central).to_bytes(4, "little") + (len(local) + len(payload)).to_bytes(4, "little") + bytes(2)
    with open(path, "wb") as f:
        f.write(local)
        f.write(payload)
        f.write(central)
        f.write(end)


def run_job(job):
    work = Path(tempfile.mkdtemp(prefix="vmzlarge-"))
    try:
        out = work / "out.zip"
        env = dict(os.environ, TMPDIR=str(work))  # our staging file lands in the scratch folder
        argv = [a if a != "{out}" else str(out) for a in job.argv]
        print(f"start {job.label} on {job.source.name} ({time.strftime('%H:%M:%S', time.gmtime())} UTC)",
              flush=True)
        measured = timed(argv, job.source.parent, work / "stdout", job.limit, env)
        print(f"end {job.label} on {job.source.name}: " + ("stopped" if measured is None else
              f"{measured[0]:.1f} s wall, {measured[1]:.1f} s CPU"), flush=True)
        row = Row(job)
        if measured is None:
            row.stopped = True
            return row
        row.wall, row.cpu, row.peak_kib = measured
        original = job.source.read_bytes()
        if job.kind == "raw":
            payload = (work / "stdout").read_bytes()
            if not benchlib.check_raw_deflate(payload, original):
                raise RuntimeError(f"{job.label} on {job.source.name}: the stream does not inflate to the file")
            wrap_raw_deflate(payload, original, job.source.name, out)
            row.payload = len(payload)
        else:
            row.payload, ok, method = benchlib.zip_member_payload(out, original)
            if not ok or method != zipfile.ZIP_DEFLATED:
                raise RuntimeError(f"{job.label} on {job.source.name}: the member does not inflate to the file")
        row.archive = out.stat().st_size
        row.unzip_ok = benchlib.unzip_test(out)
        if not row.unzip_ok:
            raise RuntimeError(f"unzip -t rejects the archive of {job.label} on {job.source.name}")
        return row
    finally:
        shutil.rmtree(work, ignore_errors=True)


def jobs_for(program, seven, inputs, args):
    x1, x3 = inputs["silesia-x1"], inputs["silesia-x3"]
    ours = lambda src, extra: [program, *extra, "-y", "{out}", src.name]  # noqa: E731
    seven_zip = lambda src: [seven, "a", "-tzip", "-mx9", "-bd", "-bso0", "-bsp0", "{out}", src.name]  # noqa: E731
    zopfli = lambda src: ["zopfli", "--i15", "--deflate", "-c", src.name]  # noqa: E731
    jobs = [
        Job("velmorze-l", "velmorze -l", "default", x3, "zip", ours(x3, ["-l"])),
        Job("velmorze", "velmorze", "default", x1, "zip", ours(x1, [])),
        Job("7zz", "7zz a -tzip -mx9", "-mmt default", x3, "zip", seven_zip(x3)),
        Job("7zz", "7zz a -tzip -mx9", "-mmt default", x1, "zip", seven_zip(x1)),
        Job("zopfli", "zopfli --i15 --deflate", "1", x3, "raw", zopfli(x3), args.zopfli_limit),
        Job("zopfli", "zopfli --i15 --deflate", "1", x1, "raw", zopfli(x1)),
    ]
    if args.t1:
        jobs.insert(1, Job("velmorze-l-t1", "velmorze -l -t1", "1", x3, "zip", ours(x3, ["-l", "-t1"])))
    return jobs


def fmt(n):
    return f"{n:,}"


def table(rows, sizes, zopfli_limit):
    ours = {r.job.source.name: r for r in rows if r.job.key in ("velmorze-l", "velmorze")}
    lines = ["| input | bytes | tool | threads | Deflate bytes | velmorze / tool | archive bytes | wall s | CPU s "
             "| CPU / wall | peak MiB | unzip -t |",
             "|---|---:|---|---|---:|---:|---:|---:|---:|---:|---:|---|"]
    notes = []
    for r in rows:
        name = r.job.source.name
        head = f"| {name} | {fmt(sizes[name])} | {r.job.label} | {r.job.threads} |"
        if r.stopped:
            lines.append(head + f" stopped after {zopfli_limit:.0f} s | | | > {zopfli_limit:.0f} | | | | |")
            single = next((s for s in rows if s.job.key == r.job.key and s.job.source.name == "silesia-x1"
                           and not s.stopped), None)
            if single:
                base = ours.get(name)
                ratio = f"{base.payload / (3 * single.payload):.4f}" if base and base.payload else ""
                lines.append(f"| {name} | {fmt(sizes[name])} | {r.job.label}, estimate: 3 x silesia-x1 "
                             f"| {r.job.threads} | ~{fmt(3 * single.payload)} | ~{ratio} | | ~{3 * single.wall:.0f} "
                             f"| ~{3 * single.cpu:.0f} | | ~{single.peak_kib * 3 / 1024:.0f} | |")
                notes.append(f"zopfli on {name} was stopped after {zopfli_limit:.0f} s; the row below it is "
                             "three times its silesia-x1 figures (its memory grows with the input, held "
                             "whole), an estimate, not a measurement.")
            continue
        base = ours.get(name)
        ratio = f"{base.payload / r.payload:.4f}" if base and base.payload else ""
        lines.append(head + f" {fmt(r.payload)} | {ratio} | {fmt(r.archive)} | {r.wall:.1f} | {r.cpu:.1f} | "
                     f"{r.cpu / r.wall:.1f} | {r.peak_kib / 1024:.0f} | {'ok' if r.unzip_ok else 'FAILED'} |")
    return lines, notes


def load():
    return " ".join(f"{v:.1f}" for v in os.getloadavg())


def version(argv):
    """The first line a tool prints about itself, up to any copyright."""
    proc = subprocess.run(argv, capture_output=True, text=True)
    first = next((line.strip() for line in proc.stdout.splitlines() if line.strip()), "?")
    return first.split(" : ")[0]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--program")
    ap.add_argument("--build-dir", default=str(benchlib.ROOT / "build-release"))
    ap.add_argument("--silesia", default="silesia", help="the Silesia folder, or its name under ../shared/corpus")
    ap.add_argument("--t1", action="store_true", help="also -l -t1 on the 170 MB file (about half an hour)")
    ap.add_argument("--zopfli-limit", type=float, default=1200.0,
                    help="seconds after which zopfli on the 170 MB file is stopped (default 1200)")
    ap.add_argument("--serial", action="store_true", help="one process at a time")
    ap.add_argument("--keep", help="build the inputs in this folder and keep them")
    ap.add_argument("--out", default=str(benchlib.ROOT / "bench" / "results" / "large.md"))
    args = ap.parse_args()

    program = os.path.abspath(args.program) if args.program else benchlib.build_release(args.build_dir)
    seven = shutil.which("7zz") or benchlib.seven_zip()
    folder = Path(args.keep) if args.keep else Path(tempfile.mkdtemp(prefix="vmzlarge-in-"))
    folder.mkdir(parents=True, exist_ok=True)
    try:
        inputs, names = make_inputs(args.silesia, folder)
        sizes = {name: path.stat().st_size for name, path in inputs.items()}
        jobs = jobs_for(program, seven, inputs, args)
        started = datetime.now(timezone.utc)
        load_start = load()
        with ThreadPoolExecutor(max_workers=1 if args.serial else len(jobs)) as pool:
            rows = list(pool.map(run_job, jobs))
        load_end = load()
        ended = datetime.now(timezone.utc)
    finally:
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)

    lines, notes = table(rows, sizes, args.zopfli_limit)
    head = [
        f"Run of {started:%Y-%m-%d %H:%M} to {ended:%H:%M} UTC, program at {benchlib.tree_state()}, "
        f"`bench/large.py{' --t1' if args.t1 else ''}{' --serial' if args.serial else ''}`. "
        f"`nproc`: {os.cpu_count()}; load average (1, 5, 15 min) {load_start} at the start, {load_end} at the end. "
        "The machine was shared with up to seven other builders, so wall times are rough and CPU seconds "
        "the steadier figure; "
        + ("the processes ran one at a time." if args.serial else
           f"all {len(jobs)} processes ran side by side, competing with each other as well."),
        "",
        f"Inputs: the Silesia files here ({', '.join(names)}) concatenated in name order, once "
        f"(silesia-x1, {fmt(sizes['silesia-x1'])} bytes, under 64 MiB: compressed whole, without `-l`) and "
        f"three times (silesia-x3, {fmt(sizes['silesia-x3'])} bytes: three parts under `-l`).",
        "",
        f"Tools: {version([seven])}; zopfli {version(['dpkg-query', '-W', '-f', '${Version}', 'zopfli'])} "
        "(Debian). Deflate bytes are the bare stream: the member's compressed size for the ZIP archives, "
        "zopfli's `--deflate` output (a gzip file adds 18 bytes or more). zopfli's stream was wrapped into a "
        "one-member ZIP file so that `unzip -t` checks it like the others; its archive bytes are that file's. "
        "Every stream was also inflated and compared with its input. Wall: seconds from start to end; CPU: "
        "user + system seconds; peak: largest resident set (GNU time).",
        "",
    ]
    text = "\n".join(head + lines + [""] + notes + ([""] if notes else []))
    Path(args.out).write_text(text)
    print(text)


if __name__ == "__main__":
    main()
