#!/usr/bin/python3
"""Speed and memory of the match analysis, measured on the release program.

The program flushes its progress line at the start (0 %) and end (100 %) of
every stage; stages 0 to 2 are the analysis (stage 0 holds passes 1 and 2,
stage 1 pass 3, stage 2 pass 4). Each input is run under /usr/bin/time -v,
the stage lines are time-stamped as they arrive, and the program is sent a
break as soon as stage 3 (the encoder) starts, so the peak resident memory is
that of the analysis. The peak is set against 20 x N + 64 MiB (19.4 x N at the analysis's peak with
the default options; 21.4 x N where a small -f makes runs give up their far match).

Besides the corpus files, generated inputs of 1 to 8 MiB (one byte repeated,
short periods, seeded four-letter random text) and of 64 to 512 KiB (short
zero runs between random bytes) show how each pass scales."""

import argparse
import csv
import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ in the work tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
import benchlib  # noqa: E402

STAGE = re.compile(rb"(\d+)/(\d+)\.\.\.\s+(\d+)%")
MIB = 1 << 20
ANALYSIS_STAGES = 3


def zero_runs(n):
    """Runs of 100 zero bytes, each ended by a seeded random non-zero byte."""
    rnd = random.Random(1)
    out = bytearray()
    while len(out) < n:
        out += bytes(100) + bytes([rnd.randrange(1, 256)])
    return bytes(out[:n])


# This kind makes every chain of zero triples span the whole window, and the
# cut-back search of pass 4 walks it: it gets sizes of its own, in KiB.
SLOW_KIND = "zero runs of 100 between random bytes (seed 1)"


def generated_inputs(folder, sizes_mib, slow_sizes_kib):
    """Pathological inputs: kind -> list of (size, path)."""
    inputs = {}
    for kib in slow_sizes_kib:
        path = folder / f"zeroruns-{kib}KiB"
        path.write_bytes(zero_runs(kib * 1024))
        inputs.setdefault(SLOW_KIND, []).append((kib * 1024, path))
    makers = {
        "one byte repeated": lambda n: b"a" * n,
        "period 2": lambda n: (b"ab" * (n // 2 + 1))[:n],
        "period 3": lambda n: (b"abc" * (n // 3 + 1))[:n],
        "period 8": lambda n: (b"abcdefgh" * (n // 8 + 1))[:n],
        "random ACGT (seed 1)": lambda n: bytes(random.Random(1).choices(b"ACGT", k=n)),
    }
    for kind, make in makers.items():
        for mib in sizes_mib:
            n = mib * MIB
            path = folder / f"{kind.split()[0]}{kind.split()[-1].strip('()')}-{mib}MiB"
            path.write_bytes(make(n))
            inputs.setdefault(kind, []).append((n, path))
    return inputs


def analyse(program, path, cpu, workdir):
    """Runs the program on one file until the encoder starts. Returns the
    seconds of stages 0..2 and the peak resident KiB."""
    stats = workdir / "time.txt"
    env = dict(os.environ, TMPDIR=str(workdir))
    cmd = [benchlib.GNU_TIME, "-v", "-o", str(stats), program, "-y", str(workdir / "out.zip"), path.name]

    def start():
        os.setsid()  # a group of its own, so the break reaches the program only
        if cpu is not None:
            os.sched_setaffinity(0, {cpu})

    proc = subprocess.Popen(cmd, cwd=path.parent, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            stdin=subprocess.DEVNULL, env=env, preexec_fn=start)
    begin, end, seen, interrupted = {}, {}, b"", False
    fd = proc.stdout.fileno()
    while True:
        chunk = os.read(fd, 65536)
        now = time.perf_counter()
        if not chunk:
            break
        seen = (seen + chunk)[-4096:]
        for m in STAGE.finditer(seen):
            stage, percent = int(m.group(1)), int(m.group(3))
            begin.setdefault(stage, now)
            if percent == 100:
                end.setdefault(stage, now)
        seen = seen[seen.rfind(b"\r"):] if b"\r" in seen else seen
        if not interrupted and ANALYSIS_STAGES in begin:
            # GNU time ignores the break; the program cleans up and ends as interrupted.
            os.killpg(proc.pid, signal.SIGINT)
            interrupted = True
    proc.wait()
    text = stats.read_text()
    peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1))
    if any(s not in begin or s not in end for s in range(ANALYSIS_STAGES)):
        raise RuntimeError(f"{path}: analysis stages not all seen ({sorted(begin)}, {sorted(end)})")
    leftovers = list(workdir.glob("VMZ*"))
    if leftovers:
        raise RuntimeError(f"staging file left behind: {leftovers}")
    return [end[s] - begin[s] for s in range(ANALYSIS_STAGES)], peak


def run_all(program, items, workers):
    cpus = sorted(os.sched_getaffinity(0))[: workers or None]
    free = list(cpus)
    lock = threading.Lock()

    def work(item):
        label, path = item
        with lock:
            cpu = free.pop()
        try:
            with tempfile.TemporaryDirectory(prefix="vmzbench-") as d:
                times, peak = analyse(program, path, cpu, Path(d))
        finally:
            with lock:
                free.append(cpu)
        print(f"{label}: {' / '.join(f'{t:.3f}' for t in times)} s, {peak} KiB", flush=True)
        return times, peak

    # largest first, so that the long ones do not end the run alone
    order = sorted(range(len(items)), key=lambda i: -items[i][1].stat().st_size)
    with ThreadPoolExecutor(max_workers=len(cpus)) as pool:
        done = dict(zip(order, pool.map(lambda i: work(items[i]), order)))
    return [done[i] for i in range(len(items))]


def size_text(n):
    return f"{n // MIB} MiB" if n % MIB == 0 else f"{n // 1024} KiB"


def rate(n, seconds):
    return f"{n / seconds / MIB:.3g}" if seconds > 0 else "-"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("corpora", nargs="*", help="corpus names or folders (default: canterbury calgary large silesia)")
    ap.add_argument("--program")
    ap.add_argument("--build-dir", default=str(benchlib.ROOT / "build-release"))
    ap.add_argument("--sizes", default="1,2,4,8", help="MiB sizes of the generated inputs ('' for none)")
    ap.add_argument("--slow-sizes", default="64,128,256,512",
                    help="KiB sizes of the zero-run input ('' for none)")
    ap.add_argument("--jobs", type=int, default=0)
    ap.add_argument("--out", default=str(benchlib.ROOT / "bench" / "results"))
    args = ap.parse_args()

    program = os.path.abspath(args.program) if args.program else benchlib.build_release(args.build_dir)
    dirs = benchlib.corpus_dirs(args.corpora or ["canterbury", "calgary", "large", "silesia"])
    sizes = [int(s) for s in args.sizes.split(",") if s]
    slow_sizes = [int(s) for s in args.slow_sizes.split(",") if s]
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)

    with tempfile.TemporaryDirectory(prefix="vmzbench-gen-") as gen:
        gen = Path(gen)
        (gen / "one").write_bytes(b"x")
        generated = generated_inputs(gen, sizes, slow_sizes)
        items = [("baseline/one byte", gen / "one")]
        items += [(f"{d.name}/{f.name}", f) for d in dirs for f in benchlib.corpus_files(d)]
        items += [(f"{kind}/{size_text(n)}", p) for kind, runs in generated.items() for n, p in runs]
        sizes_of = {label: path.stat().st_size for label, path in items}
        measured = dict(zip((label for label, _ in items), run_all(program, items, args.jobs)))

    base_peak = measured["baseline/one byte"][1]
    workers = min(args.jobs or os.cpu_count(), len(os.sched_getaffinity(0)))
    lines = [f"Analysis stages of the release program, {workers} process(es) at a time, each on a core "
             "of its own. Stage 0 is passes 1 and 2 "
             "(chains, CRC-32, runs), stage 1 pass 3 (longest matches), stage 2 pass 4 (cutting back). "
             "Rates in MiB/s; peak = largest resident set (KiB, /usr/bin/time -v) up to the start of "
             "the encoder; bound = 20 x N + 64 MiB in KiB.", "",
             f"A one-byte file peaks at {base_peak:,} KiB: the program's fixed part plus the 64 MiB table.", ""]
    csv_rows = []
    lines += ["| input | bytes | stage 0 s | stage 1 s | stage 2 s | stage 0 MiB/s | stage 1 MiB/s "
              "| stage 2 MiB/s | peak KiB | bound KiB | peak - bound KiB |",
              "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for label, _ in items:
        n = sizes_of[label]
        times, peak = measured[label]
        bound = (20 * n + 64 * MIB) // 1024
        csv_rows.append([label, n] + [f"{t:.4f}" for t in times] + [peak, bound])
        lines.append(f"| {label} | {n:,} | " + " | ".join(f"{t:.3f}" for t in times) + " | "
                     + " | ".join(rate(n, t) for t in times) + f" | {peak:,} | {bound:,} | {peak - bound:+,} |")
    lines.append("")

    if generated:
        lines += ["Scaling of the generated inputs: seconds per stage at each size, and the factor from "
                  "each size to the next (2.0 is linear for a doubling).", ""]
        for kinds in ([k for k in generated if k != SLOW_KIND], [k for k in generated if k == SLOW_KIND]):
            if not kinds:
                continue
            ns = [n for n, _ in generated[kinds[0]]]
            lines += ["| input | " + " | ".join(size_text(n) for n in ns) + " | factors |",
                      "|---|" + "---:|" * len(ns) + "---|"]
            for kind in kinds:
                for stage in range(ANALYSIS_STAGES):
                    ts = [measured[f"{kind}/{size_text(n)}"][0][stage] for n in ns]
                    factors = ", ".join(f"{b / a:.2f}" if a > 0 else "-" for a, b in zip(ts, ts[1:]))
                    lines.append(f"| {kind}, stage {stage} | " + " | ".join(f"{t:.3f}" for t in ts)
                                 + f" | {factors} |")
            lines.append("")

    (out / "analysis.md").write_text("\n".join(lines))
    with open(out / "analysis.csv", "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["input", "bytes", "stage0_s", "stage1_s", "stage2_s", "peak_kib", "bound_kib"])
        w.writerows(csv_rows)
    print("\n".join(lines))


if __name__ == "__main__":
    main()
