#!/usr/bin/python3
"""Recompressing archives in place: each corpus zipped by Info-ZIP's zip -9,
or with --debian the real archives of this machine's Debian packages (JARs
from /usr/share/java, the wheels in /usr/share/python-wheels, EPUBs under
/usr/share), then copies of the same archive recompressed by velmorze -z,
velmorze -z -o, advzip -z -4 and ECT -9 (its zip mode). Sizes of the whole
archive and of its compressed member data, wall and CPU time per run; every
result is checked by unzip -t and must hold the same bytes under the same
names. Writes a Markdown table (default bench/results/recompress.md, with
--debian bench/results/archives.md).

  bench/run-recompress.sh [corpus names or folders...] [--threads N] [--out FILE]
  bench/run-recompress.sh --debian [--threads N] [--out FILE]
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

# A few JARs of many small members and of a few large ones, by their
# unversioned names; those missing on the machine are left out.
DEBIAN_JARS = ["guava.jar", "commons-lang3.jar", "guice.jar", "maven3-core.jar", "commons-io.jar", "jansi.jar",
               "commons-cli.jar"]


def debian_archives():
    """The real archives this machine's packages installed, in a fixed order."""
    found = [Path("/usr/share/java") / name for name in DEBIAN_JARS]
    found += sorted(Path("/usr/share/python-wheels").glob("*.whl"))
    found += sorted(Path("/usr/share").glob("**/*.epub"))
    return [p for p in found if p.is_file() and zipfile.is_zipfile(p)]


def member_bytes(path):
    with zipfile.ZipFile(path) as z:
        return sum(i.compress_size for i in z.infolist())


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
    """Runs one recompressor on a copy of the original; its sizes and times."""
    copy = work / f"{label.replace(' ', '_')}{original.suffix}"
    shutil.copy(original, copy)
    measure = benchlib.run_measured(argv_for(copy), work, work / "stdout.txt", None,
                                    env=dict(os.environ, TMPDIR=str(work)))
    if not benchlib.unzip_test(copy):
        raise SystemExit(f"{label}: unzip -t fails on {copy}")
    if contents(copy) != contents(original):
        raise SystemExit(f"{label}: {copy} holds other bytes than {original}")
    return copy.stat().st_size, member_bytes(copy), measure


def table(title, names, columns, cell, total=None):
    lines = [title, "", "| archive | " + " | ".join(columns) + " |", "|---|" + "---:|" * len(columns)]
    lines += ["| " + " | ".join([name] + [cell(name, c) for c in columns]) + " |" for name in names]
    if total:
        lines.append("| total | " + " | ".join(total(c) for c in columns) + " |")
    return lines + [""]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("corpora", nargs="*", help="corpus names or folders (default: canterbury calgary)")
    ap.add_argument("--debian", action="store_true", help="the real archives of the Debian packages instead")
    ap.add_argument("--program")
    ap.add_argument("--build-dir", default=str(benchlib.ROOT / "build-release"))
    ap.add_argument("--threads", type=int, default=8, help="velmorze's -t (default 8)")
    ap.add_argument("--out")
    args = ap.parse_args()
    if args.debian and args.corpora:
        ap.error("--debian takes no corpora")
    out = Path(args.out or benchlib.ROOT / "bench" / "results" / ("archives.md" if args.debian else "recompress.md"))

    program = args.program or benchlib.build_release(args.build_dir)
    threads = f"-t{args.threads}"
    tools = [
        ("velmorze -z", lambda a: [program, "-z", threads, a]),
        ("velmorze -z -o", lambda a: [program, "-z", "-o", threads, a]),
        ("advzip -z -4", lambda a: ["advzip", "-z", "-4", "-q", a]),
    ]
    ect = benchlib.anchor_binary("ect")
    if ect:
        tools.append(("ECT -9", lambda a: [ect, "-9", "-zip", "-quiet", a]))
    version = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "advancecomp"], capture_output=True,
                             text=True).stdout.strip() or "unknown version"

    sizes, members, times, originals = {}, {}, {}, {}
    with tempfile.TemporaryDirectory(prefix="velmorze-recompress-") as scratch:
        work = Path(scratch)
        if args.debian:
            sources = debian_archives()
            if not sources:
                raise SystemExit("no JARs, wheels or EPUBs found under /usr/share")
        else:
            sources = [zipped_corpus(d, work) for d in benchlib.corpus_dirs(args.corpora)]
        for original in sources:
            name = original.name if args.debian else original.stem
            with zipfile.ZipFile(original) as z:
                count = len(z.infolist())
            originals[name] = (original.stat().st_size, member_bytes(original), count)
            for label, argv_for in tools:
                size, payload, measure = recompress(label, argv_for, original, work)
                sizes[name, label], members[name, label], times[name, label] = size, payload, measure
                print(f"{name}: {label}: {size:,} bytes in {measure.wall:.1f} s / {measure.cpu:.1f} s CPU",
                      file=sys.stderr, flush=True)

    names = list(originals)
    labels = [label for label, _ in tools]
    what = ("the JARs of /usr/share/java named in bench/recompress.py, the wheels of /usr/share/python-wheels "
            "and the EPUBs under /usr/share, each as its package installed it" if args.debian else
            "each corpus zipped by `zip -9 -j -X`")
    epubs = "" if not args.debian or any(n.endswith(".epub") for n in names) else \
        " No EPUB is installed on this machine, so none is in the set."
    lines = [
        "# Recompressing archives", "",
        f"Archives: {what}.{epubs} Copies of each recompressed in place; velmorze with {threads}, advzip "
        f"(advancecomp {version}) and ECT (`-9 -zip` on the archive) on one thread. Times are wall / CPU seconds "
        "of one run. Every result passes `unzip -t` and holds the original bytes under the original names.", "",
    ]
    first = "original"
    lines += table("Whole archive bytes:", names, [first] + labels,
                   lambda n, c: f"{originals[n][0]:,}" if c == first else f"{sizes[n, c]:,}",
                   lambda c: f"{sum(originals[n][0] for n in names):,}" if c == first else
                   f"{sum(sizes[n, c] for n in names):,}")
    lines += table("Compressed member bytes (members, the original's bytes, then each tool's):", names,
                   ["members", first] + labels,
                   lambda n, c: f"{originals[n][2]:,}" if c == "members" else
                   f"{originals[n][1]:,}" if c == first else f"{members[n, c]:,}",
                   lambda c: f"{sum(originals[n][2] for n in names):,}" if c == "members" else
                   f"{sum(originals[n][1] for n in names):,}" if c == first else
                   f"{sum(members[n, c] for n in names):,}")
    lines += table("Wall / CPU seconds:", names, labels,
                   lambda n, c: f"{times[n, c].wall:.1f} / {times[n, c].cpu:.1f}",
                   lambda c: f"{sum(times[n, c].wall for n in names):.1f} / "
                   f"{sum(times[n, c].cpu for n in names):.1f}")
    if "advzip -z -4" in labels:
        smaller = [n for n in names if members[n, "velmorze -z -o"] < members[n, "advzip -z -4"]]
        lines += [f"`velmorze -z -o` has smaller member data than `advzip -z -4` on {len(smaller)} of "
                  f"{len(names)} archives.", ""]
    text = "\n".join(lines)
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(text)
    print(text)


if __name__ == "__main__":
    main()
