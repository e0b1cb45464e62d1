#!/usr/bin/python3
"""Compares this program's Deflate output with the other Deflate tools on every
file of the chosen corpora: payload sizes, wall time and peak memory per
process. Writes a Markdown table per corpus, a CSV and a PNG chart."""

import argparse
import csv
import os
import sys
from datetime import datetime, timezone
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ in the work tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
import benchlib  # noqa: E402

OURS = "velmorze"
OURS_OPTIMAL = "velmorze-o"


def fmt(n):
    return f"{n:,}"


def write_csv(path, results):
    with open(path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["corpus", "file", "bytes", "tool", "deflate_bytes", "method", "wall_s", "cpu_s",
                    "peak_kib", "runs"])
        for r in results:
            w.writerow([r.corpus, r.file, r.size, r.tool, r.deflate_bytes, r.method, f"{r.wall:.4f}",
                        f"{r.cpu:.3f}", r.peak_kib, r.runs])


def read_sizes(path):
    with open(path, newline="") as f:
        return {(row["corpus"], row["file"], row["tool"]): int(row["deflate_bytes"]) for row in csv.DictReader(f)}


def read_results(path):
    with open(path, newline="") as f:
        return [benchlib.Result(row["corpus"], row["file"], int(row["bytes"]), row["tool"],
                                int(row["deflate_bytes"]), row["method"], float(row["wall_s"]),
                                float(row["cpu_s"]), int(row["peak_kib"]), int(row["runs"]))
                for row in csv.DictReader(f)]


def corpus_tables(corpus, results, tools):
    """Markdown: sizes per file, then totals with time and memory."""
    by = {(r.file, r.tool): r for r in results if r.corpus == corpus}
    files = sorted({(r.file, r.size) for r in results if r.corpus == corpus})
    used = [t for t in tools if any((f, t.key) in by for f, _ in files)]
    tool_by_key = {t.key: t for t in used}
    lines = [f"### {corpus}", "",
             "Deflate payload bytes per file (smallest in bold; the last column names the peers that are "
             f"smaller than `{OURS}` on the file).", ""]
    optimal = any(t.key == OURS_OPTIMAL for t in used)
    lines.append("| file | bytes | " + " | ".join(t.label for t in used) + " | best of the peers | peers smaller |"
                 + (" peers smaller than -o |" if optimal else ""))
    lines.append("|---|---:|" + "---:|" * (len(used) + 1) + "---|" + ("---|" if optimal else ""))
    beaten = []
    optimal_at_best = 0
    best_of_peers = 0
    for name, size in files:
        row = {t.key: by[(name, t.key)].deflate_bytes for t in used if (name, t.key) in by}
        best = min(row.values())
        peer_best = min(v for k, v in row.items() if not tool_by_key[k].ours)
        best_of_peers += peer_best
        ours = row[OURS]
        cells = []
        for t in used:
            if t.key not in row:
                cells.append("")
                continue
            text = fmt(row[t.key])
            cells.append(f"**{text}**" if row[t.key] == best else text)
        smaller = [t.key for t in used if not t.ours and t.key in row and row[t.key] < ours]
        if smaller:
            beaten.append((name, smaller))
        tail = ""
        if optimal and OURS_OPTIMAL in row:
            smaller_o = [t.key for t in used if not t.ours and t.key in row and row[t.key] < row[OURS_OPTIMAL]]
            optimal_at_best += not smaller_o
            tail = f" {', '.join(smaller_o)} |"
        lines.append(f"| {name} | {fmt(size)} | " + " | ".join(cells) + f" | {fmt(peer_best)} | {', '.join(smaller)} |"
                     + tail)

    totals = {}
    for t in used:
        rs = [by[(f, t.key)] for f, _ in files if (f, t.key) in by]
        ours_same = sum(by[(r.file, OURS)].deflate_bytes for r in rs)
        totals[t.key] = (sum(r.deflate_bytes for r in rs), ours_same, sum(r.wall for r in rs),
                         sum(r.cpu for r in rs), max(r.peak_kib for r in rs), len(rs))
    partial = any(totals[t.key][5] != len(files) for t in used)
    best_total = min(totals[t.key][0] for t in used if totals[t.key][5] == len(files))
    cells = []
    for t in used:
        text = fmt(totals[t.key][0])
        if totals[t.key][5] != len(files):
            text += "\\*"
        elif totals[t.key][0] == best_total:
            text = f"**{text}**"
        cells.append(text)
    lines.append(f"| total | {fmt(sum(s for _, s in files))} | " + " | ".join(cells)
                 + f" | {fmt(best_of_peers)} | |" + (" |" if optimal else ""))
    lines.append("| ours / peer | | " + " | ".join(
        f"{totals[t.key][1] / totals[t.key][0]:.4f}" for t in used)
        + f" | {totals[OURS][0] / best_of_peers:.4f} | |" + (" |" if optimal else ""))
    if optimal:
        ours_o = sum(by[(f, OURS_OPTIMAL)].deflate_bytes for f, _ in files if (f, OURS_OPTIMAL) in by)
        lines.append("| -o / peer | | " + " | ".join(f"{ours_o / totals[t.key][0]:.4f}" for t in used)
                     + f" | {ours_o / best_of_peers:.4f} | | |")
    lines.append("")
    if optimal:
        lines.append(f"With `-o`, {optimal_at_best} of {len(files)} files are at or below the smallest peer. "
                     f"The per-file best of the peers totals {fmt(best_of_peers)}; 0.998 of it is "
                     f"{fmt(int(best_of_peers * 0.998))}.")
        lines.append("")
    if partial:
        lines.append("\\* over the files up to 200 KB only; its ratio compares our total over the same files.")
        lines.append("")
    repeats = max(r.runs for r in results if r.corpus == corpus)
    timing = f"median of {repeats} runs for each run under a minute" if repeats > 1 else "one run each"
    lines += ["Totals: payload, our total over the same files divided by the peer's, summed wall time of "
              f"the processes ({timing}), summed CPU time, largest peak resident memory of one process.", "",
              "| tool | files | payload bytes | ours / peer | wall s | CPU s | peak MiB |",
              "|---|---:|---:|---:|---:|---:|---:|"]
    for t in used:
        total, ours_same, wall, cpu, peak, n = totals[t.key]
        lines.append(f"| {t.label} | {n} | {fmt(total)} | {ours_same / total:.4f} | {wall:.2f} | {cpu:.2f} "
                     f"| {peak / 1024:.1f} |")
    lines.append("")
    lines += ["CPU / wall seconds per file (each process pinned to one core).", "",
              "| file | " + " | ".join(t.label for t in used) + " |",
              "|---|" + "---:|" * len(used)]
    for name, _ in files:
        cells = [f"{by[(name, t.key)].cpu:.2f} / {by[(name, t.key)].wall:.2f}" if (name, t.key) in by else ""
                 for t in used]
        lines.append(f"| {name} | " + " | ".join(cells) + " |")
    lines.append("")
    return "\n".join(lines), totals, beaten


# A tool that ran on a subset of the files is charted with another tool's
# figures standing in for the rest.
CHART_STAND_IN = {"zopfli-i1000": "zopfli"}


PEER_COLOURS = ["tab:blue", "tab:orange", "tab:green", "tab:purple", "tab:brown", "tab:pink", "tab:gray",
                "tab:olive", "tab:cyan", "black", "gold", "navy"]  # red is ours


def chart(path, results, corpora, tools):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    markers = "o^sv<>DPX*"
    fig, axes = plt.subplots(1, len(corpora), figsize=(6 * len(corpora) + 3, 5.4), squeeze=False)
    for ax, corpus in zip(axes[0], corpora):
        by = {(r.file, r.tool): r for r in results if r.corpus == corpus}
        files = sorted({r.file for r in results if r.corpus == corpus})
        for i, t in enumerate(tools):
            picked = [by.get((f, t.key)) or by.get((f, CHART_STAND_IN.get(t.key, ""))) for f in files]
            if any(r is None for r in picked) or all(r.tool != t.key for r in picked):
                continue
            label = t.label
            if any(r.tool != t.key for r in picked):
                label += f" (up to 200 KB; {CHART_STAND_IN[t.key]} above)"
            ax.scatter(sum(r.wall for r in picked), sum(r.deflate_bytes for r in picked), s=55,
                       marker=markers[i % len(markers)], color="tab:red" if t.ours else PEER_COLOURS[i % len(PEER_COLOURS)],
                       label=label, zorder=3, alpha=0.85)
        ax.set_xscale("log")
        ax.set_title(f"{corpus} ({len(files)} files)")
        ax.set_xlabel("total wall time of the processes, s (log scale)")
        ax.set_ylabel("total Deflate payload, bytes")
        ax.grid(True, which="both", alpha=0.3)
        ax.yaxis.set_major_formatter(matplotlib.ticker.FuncFormatter(lambda v, _: f"{v:,.0f}"))
    handles, labels = axes[0][0].get_legend_handles_labels()
    fig.legend(handles, labels, loc="center right", fontsize=8, frameon=False)
    fig.tight_layout(rect=(0, 0, 1 - 3 / (6 * len(corpora) + 3), 1))
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("corpora", nargs="*", help="corpus names under ../shared/corpus or folders "
                    f"(default: {' '.join(benchlib.DEFAULT_CORPORA)})")
    ap.add_argument("--program", help="the program to measure (default: build it in release mode)")
    ap.add_argument("--build-dir", default=str(benchlib.ROOT / "build-release"))
    ap.add_argument("--out", default=str(benchlib.ROOT / "bench" / "results"), help="results folder")
    ap.add_argument("--jobs", type=int, default=0, help="parallel processes (default: one per core)")
    ap.add_argument("--repeats", type=int, default=benchlib.REPEATS,
                    help="runs per measurement under a minute, for the median (default 3)")
    ap.add_argument("--compare", help="an earlier CSV whose sizes must be the same")
    ap.add_argument("--peers-from", metavar="CSV", help="measure only this program's modes and take the "
                    "peers' rows from an earlier run's CSV (their sizes are fixed; their times are that run's)")
    ap.add_argument("--tables-from", metavar="CSV", help="only rebuild the tables and the chart from a CSV (corpora named set their order)")
    args = ap.parse_args()

    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    if args.tables_from:
        tools = benchlib.velmorze_tools("velmorze") + benchlib.peer_tools()
        results = read_results(args.tables_from)
        names = args.corpora or list(dict.fromkeys(r.corpus for r in results))
        dirs = [Path(n) for n in names]
        header = (out / f"{names[0]}.md").read_text().splitlines()[0] + "\n"
    else:
        program = os.path.abspath(args.program) if args.program else benchlib.build_release(args.build_dir)
        dirs = benchlib.corpus_dirs(args.corpora)
        tools = benchlib.velmorze_tools(program) + benchlib.peer_tools()
        ours = {t.key for t in benchlib.velmorze_tools(program)}
        earlier = []
        if args.peers_from:
            names = {d.name for d in dirs}
            earlier = [r for r in read_results(args.peers_from) if r.tool not in ours and r.corpus in names]
        jobs = [(t, d.name, f) for d in dirs for f in benchlib.corpus_files(d) for t in tools
                if t.applies_to(f.stat().st_size) and (not args.peers_from or t.key in ours)]
        started = datetime.now(timezone.utc)
        state = benchlib.tree_state()
        results = benchlib.run_jobs(jobs, args.jobs, args.repeats) + earlier
        order = [d.name for d in dirs]
        results.sort(key=lambda r: (order.index(r.corpus), r.file, [t.key for t in tools].index(r.tool)))
        write_csv(out / "peers.csv", results)
        header = (f"Run of {started:%Y-%m-%d %H:%M} UTC on {os.cpu_count()} cores, program at {state}; "
                  "one process per core, each pinned to its core"
                  + (f"; the peers' rows are those of {Path(args.peers_from).name}" if args.peers_from else "")
                  + ".\n")
    report = [header]
    for d in dirs:
        text, _, beaten = corpus_tables(d.name, results, tools)
        (out / f"{d.name}.md").write_text(header + "\n" + text)
        report.append(text)
        for name, smaller in beaten:
            print(f"peers smaller than {OURS} on {d.name}/{name}: {', '.join(smaller)}")
    (out / "summary.md").write_text("\n".join(report))
    chart(out / "peers.png", results, [d.name for d in dirs], tools)
    print(f"results in {out}")

    if args.compare:
        before = read_sizes(args.compare)
        now = read_sizes(out / "peers.csv")
        diffs = [(k, before[k], now[k]) for k in now if k in before and before[k] != now[k]]
        for k, a, b in diffs:
            print(f"size changed: {'/'.join(k)}: {a} -> {b}")
        print(f"compared with {args.compare}: {len(diffs)} of {len(set(now) & set(before))} sizes differ")
        if diffs:
            sys.exit(1)


if __name__ == "__main__":
    main()
