"""Shared pieces of the benchmark scripts: corpus lists, the tools, running one
process on one core with its wall time and peak memory, and getting the bare
Deflate payload out of what each tool writes."""

import os
import queue
import shutil
import statistics
import subprocess
import tempfile
import threading
import time
import zipfile
import zlib
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def _shared_dir():
    """The shared folder beside the checkout, or beside a folder above it (a
    worktree sits deeper than the clone)."""
    for parent in ROOT.parents:
        if (parent / "shared" / "corpus").is_dir():
            return parent / "shared"
    return ROOT.parent / "shared"


SHARED = Path(os.environ.get("VELMORZE_SHARED", _shared_dir())).resolve()
CORPUS_ROOT = SHARED / "corpus"
# Built binaries of the strongest peers (ECT and the zopfli fork); see its README.
ANCHORS_BIN = Path(os.environ.get("VELMORZE_ANCHORS", SHARED / "anchors")).resolve() / "bin"
DEFAULT_CORPORA = ["canterbury", "calgary"]
GNU_TIME = "/usr/bin/time"

# Runs that take at least this long are not repeated for a median.
REPEAT_BELOW_SECONDS = 60.0
REPEATS = 3


def corpus_dirs(names):
    """Corpus names (folders of ../shared/corpus) or folder paths, in order."""
    dirs = []
    for name in names or DEFAULT_CORPORA:
        path = Path(name)
        if not path.is_dir():
            path = CORPUS_ROOT / name
        if not path.is_dir():
            raise SystemExit(f"no corpus folder {name!r} (looked in {CORPUS_ROOT})")
        dirs.append(path.resolve())
    return dirs


def corpus_files(directory):
    """The non-empty regular files of one corpus folder, sorted by name; no
    subfolders. Empty files are left out: some tools write no archive for them."""
    return sorted(p for p in directory.iterdir()
                  if p.is_file() and p.name != "README.md" and p.stat().st_size > 0)


def seven_zip():
    for name in ("7z", "7zz"):
        found = shutil.which(name)
        if found:
            return found
    raise SystemExit("no 7-Zip command (7z or 7zz) found")


def anchor_binary(name):
    """A peer built for the benchmark: on PATH, else in the anchors folder; None when missing."""
    found = shutil.which(name)
    if found:
        return found
    path = ANCHORS_BIN / name
    return str(path) if os.access(path, os.X_OK) else None


# How a tool leaves its output: "zip" is an archive with one member, "gzip" a
# gzip stream on stdout, "raw" a bare Deflate stream on stdout. A tool with a
# writes_beside suffix works on a copy of the input in the scratch folder and
# leaves its stream in the copy's name plus that suffix.
@dataclass
class Tool:
    key: str
    label: str
    kind: str
    argv: object            # function (input path, output path) -> argv
    max_bytes: int = 0      # 0: every file; otherwise only files up to this size
    ours: bool = False
    writes_beside: str = ""

    def applies_to(self, size):
        return self.max_bytes == 0 or size <= self.max_bytes


def velmorze_tools(program):
    return [
        Tool("velmorze", "velmorze", "zip",
             lambda src, out: [program, "-y", str(out), src.name], ours=True),
        Tool("velmorze-n", "velmorze -n", "zip",
             lambda src, out: [program, "-n", "-y", str(out), src.name], ours=True),
        Tool("velmorze-o", "velmorze -o", "zip",
             lambda src, out: [program, "-o", "-y", str(out), src.name], ours=True),
    ]


def peer_tools():
    sz = seven_zip()
    return [
        Tool("gzip", "gzip -9", "gzip", lambda src, out: ["gzip", "-9", "-n", "-c", str(src)]),
        Tool("zip", "zip -9", "zip", lambda src, out: ["zip", "-9", "-X", "-j", "-q", str(out), str(src)]),
        Tool("libdeflate", "libdeflate-gzip -12", "gzip",
             lambda src, out: ["libdeflate-gzip", "-12", "-c", str(src)]),
        Tool("7z", "7z -mx=9 -mfb=258 -mpass=15", "zip",
             lambda src, out: [sz, "a", "-tzip", "-mx=9", "-mfb=258", "-mpass=15", "-bd", "-bso0", "-bsp0",
                               str(out), str(src)]),
        Tool("zopfli", "zopfli", "raw", lambda src, out: ["zopfli", "--deflate", "-c", str(src)]),
        Tool("zopfli-i1000", "zopfli --i1000", "raw",
             lambda src, out: ["zopfli", "--i1000", "--deflate", "-c", str(src)]),
        Tool("advzip", "advzip -a -4", "zip", lambda src, out: ["advzip", "-a", "-4", "-q", str(out), str(src)]),
    ] + strongest_peer_tools()


def strongest_peer_tools():
    """ECT at its quick and slow settings and the zopfli fork at its strongest
    practical one, where their binaries are found."""
    tools = []
    ect = anchor_binary("ect")
    if ect:
        for level in ("9", "90060", "90999"):
            tools.append(Tool(f"ect-{level}", f"ECT -{level}", "gzip",
                              lambda src, out, level=level: [ect, f"-{level}", "-gzip", "-quiet", str(src)],
                              writes_beside=".gz"))
    fork = anchor_binary("zopfli-krzy")
    if fork:
        # Its --c writes the stream twice, so it writes FILE.deflate instead.
        tools.append(Tool("krzymod", "KrzYmod --i1000 --lazy --pass99", "raw",
                          lambda src, out: [fork, "--i1000", "--lazy", "--pass99", "--deflate", "--v0", str(src)],
                          writes_beside=".deflate"))
    return tools


def gzip_payload(data):
    """The Deflate stream inside a one-member gzip file (header and trailer cut off)."""
    if len(data) < 18 or data[0] != 0x1F or data[1] != 0x8B or data[2] != 8:
        raise ValueError("not a gzip stream")
    flags = data[3]
    pos = 10
    if flags & 4:  # extra field
        pos += 2 + int.from_bytes(data[pos:pos + 2], "little")
    for bit in (8, 16):  # name, comment: zero-terminated
        if flags & bit:
            pos = data.index(0, pos) + 1
    if flags & 2:  # header CRC
        pos += 2
    return data[pos:len(data) - 8]


def check_raw_deflate(payload, original):
    """True when payload is exactly one Deflate stream that inflates to original."""
    inflater = zlib.decompressobj(-15)
    try:
        out = inflater.decompress(payload) + inflater.flush()
    except zlib.error:
        return False
    return inflater.eof and not inflater.unused_data and out == original


def zip_member_payload(path, original):
    """Compressed size of the only member, whether it reads back as original,
    and its method."""
    with zipfile.ZipFile(path) as archive:
        members = archive.infolist()
        if len(members) != 1:
            raise ValueError(f"{path}: {len(members)} members, expected one")
        info = members[0]
        ok = archive.read(info) == original  # checks the CRC-32 as well
        if ok and info.compress_type == zipfile.ZIP_DEFLATED:
            with open(path, "rb") as f:
                f.seek(info.header_offset)
                local = f.read(30)
                start = info.header_offset + 30 + int.from_bytes(local[26:28], "little") \
                    + int.from_bytes(local[28:30], "little")
                f.seek(start)
                ok = check_raw_deflate(f.read(info.compress_size), original)
        return info.compress_size, ok, info.compress_type


@dataclass
class Measure:
    wall: float      # seconds
    cpu: float       # user + system seconds
    peak_kib: int    # largest resident set
    rc: int


def run_measured(argv, cwd, stdout_path, cpu, env=None):
    """Runs argv under GNU time, pinned to one CPU, with stdout to a file."""
    stats = Path(str(stdout_path) + ".time")
    cmd = [GNU_TIME, "-f", "%M %U %S", "-o", str(stats), "--"] + [str(a) for a in argv]

    def pin():
        if cpu is not None:
            os.sched_setaffinity(0, {cpu})

    with open(stdout_path, "wb") as out:
        start = time.perf_counter()
        proc = subprocess.run(cmd, cwd=cwd, stdout=out, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                              preexec_fn=pin, env=env)
        wall = time.perf_counter() - start
    fields = stats.read_text().split()
    stats.unlink()
    # GNU time puts "Command exited with non-zero status" in front on failure.
    peak, user, system = int(fields[-3]), float(fields[-2]), float(fields[-1])
    if proc.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, argv))} failed ({proc.returncode}): "
                           f"{proc.stderr.decode(errors='replace').strip()}")
    return Measure(wall, user + system, peak, proc.returncode)


@dataclass
class Result:
    corpus: str
    file: str
    size: int
    tool: str
    deflate_bytes: int
    method: str
    wall: float         # median over the runs
    cpu: float          # median over the runs
    peak_kib: int       # largest of the runs
    runs: int
    walls: list = field(default_factory=list)


def unzip_test(path):
    proc = subprocess.run(["unzip", "-tqq", str(path)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return proc.returncode == 0


def measure_once(tool, src, original, workdir, cpu):
    out = workdir / ("out.zip" if tool.kind == "zip" else "out.bin")
    if out.exists():
        out.unlink()
    env = dict(os.environ, TMPDIR=str(workdir))  # our staging file lands in the scratch folder
    if tool.writes_beside:
        copy = workdir / "in" / src.name
        if not copy.exists():
            copy.parent.mkdir(exist_ok=True)
            shutil.copyfile(src, copy)
        written = Path(str(copy) + tool.writes_beside)
        if written.exists():
            written.unlink()
        src = copy
    m = run_measured(tool.argv(src, out), cwd=src.parent, stdout_path=workdir / "stdout",
                     cpu=cpu, env=env)
    if tool.writes_beside:
        data = written.read_bytes()
        payload = gzip_payload(data) if tool.kind == "gzip" else data
        size, ok, method = len(payload), check_raw_deflate(payload, original), "deflate"
    elif tool.kind == "zip":
        if tool.ours and not unzip_test(out):
            raise RuntimeError(f"unzip -t rejects the archive of {tool.label} on {src}")
        size, ok, method = zip_member_payload(out, original)
        method = {zipfile.ZIP_DEFLATED: "deflate", zipfile.ZIP_STORED: "stored"}.get(method, str(method))
    else:
        data = (workdir / "stdout").read_bytes()
        payload = gzip_payload(data) if tool.kind == "gzip" else data
        size, ok, method = len(payload), check_raw_deflate(payload, original), "deflate"
    if not ok:
        raise RuntimeError(f"output of {tool.label} on {src} does not inflate back to the file")
    if tool.ours:
        leftovers = list(workdir.glob("VMZ*"))
        if leftovers:
            raise RuntimeError(f"staging file left behind: {leftovers}")
    return size, method, m


def measure(tool, corpus, src, cpu, repeats):
    """Runs one tool on one file (repeated for a median when it is quick)."""
    original = src.read_bytes()
    workdir = Path(tempfile.mkdtemp(prefix="vmzbench-"))
    try:
        sizes, walls, cpus, peaks, method = [], [], [], [], ""
        for run in range(repeats):
            size, method, m = measure_once(tool, src, original, workdir, cpu)
            sizes.append(size)
            walls.append(m.wall)
            cpus.append(m.cpu)
            peaks.append(m.peak_kib)
            if m.wall >= REPEAT_BELOW_SECONDS:
                break
        if len(set(sizes)) != 1:
            raise RuntimeError(f"{tool.label} on {src}: sizes differ between runs: {sizes}")
        return Result(corpus, src.name, len(original), tool.key, sizes[0], method,
                      statistics.median(walls), statistics.median(cpus), max(peaks), len(walls), walls)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def run_jobs(jobs, workers, repeats, progress=True):
    """jobs: (tool, corpus name, path). Each job runs on a core of its own;
    the largest inputs start first so that the run ends sooner."""
    cpus = sorted(os.sched_getaffinity(0))
    workers = max(1, min(workers or len(cpus), len(cpus)))
    free = queue.Queue()
    for c in cpus[:workers]:
        free.put(c)
    lock = threading.Lock()
    done = [0]

    def work(job):
        tool, corpus, src = job
        cpu = free.get()
        try:
            result = measure(tool, corpus, src, cpu, repeats)
        finally:
            free.put(cpu)
        with lock:
            done[0] += 1
            if progress:
                print(f"[{done[0]}/{len(jobs)}] {corpus}/{src.name} {tool.label}: "
                      f"{result.deflate_bytes} bytes, {result.wall:.3f} s, {result.peak_kib} KiB",
                      flush=True)
        return result

    weight = {"ect-90999": 400, "krzymod": 200, "zopfli-i1000": 60, "velmorze-o": 40, "ect-90060": 30,
              "velmorze": 20, "velmorze-n": 20, "zopfli": 2, "advzip": 2, "ect-9": 2}
    order = sorted(jobs, key=lambda j: -j[2].stat().st_size * weight.get(j[0].key, 1))
    with ThreadPoolExecutor(max_workers=workers) as pool:
        results = list(pool.map(work, order))
    return results


def build_release(build_dir):
    """Configures and builds the program in release mode; returns its path."""
    build_dir = Path(build_dir)
    if not (build_dir / "CMakeCache.txt").exists():
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build_dir), "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Release", "-DVELMORZE_TESTS=OFF"], check=True,
                       stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build_dir), "--target", "velmorze"], check=True,
                   stdout=subprocess.DEVNULL)
    return str(build_dir / "velmorze")


def tree_state():
    """The program's commit for a results header, and whether src/ had changes beside it."""
    head = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"],
                          capture_output=True, text=True).stdout.strip()
    dirty = subprocess.run(["git", "-C", str(ROOT), "status", "--porcelain", "--untracked-files=no",
                            "--", "src", "CMakeLists.txt"], capture_output=True, text=True).stdout.strip()
    return head + (" with uncommitted changes in src/" if dirty else "")
