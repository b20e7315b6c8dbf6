#!/usr/bin/python3
"""The benchmark proper; bench/run.sh builds the programs, boots Wine and
calls this. It makes the corpora from installed files, packs them, times
the launcher and its reference work under Wine and natively, and writes
bench/results.json, bench/results.md and bench/startup.png.

Every figure is printed and written, with the aims beside the measured
values."""

import argparse
import concurrent.futures
import json
import os
import platform
import random
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

import pefile

# One directory for every exe of a run, which target_directory() finds.
TARGET = "{CACHE_DIR}\\Quillory\\Tidewatch"
ROOT = Path(__file__).resolve().parent.parent
MiB = 1 << 20

# ---- settings ---------------------------------------------------------------

# (name, bytes of Windows binaries, bytes of scripting-language sources)
SIZED_CORPORA = [
    ("app-20mb", 13 * 10**6, 7 * 10**6),
    ("app-60mb", 45 * 10**6, 15 * 10**6),
    ("app-250mb", 220 * 10**6, 30 * 10**6),
]
TINY_FILES = 10_000
BINARY_SOURCE = Path("/usr/lib/x86_64-linux-gnu/wine/x86_64-windows")
TEXT_SOURCES = [Path("/usr/lib/python3.11"), Path("/usr/lib/python3/dist-packages")]
WINDOW_LOGS = [23, 24, 25, 26, 27]
# Longer than the tree stamp's racy window (2 s): a file written closer than
# that to the moment of its stamp is read at the next start.
RACY_SECONDS = 2.5


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--quick", action="store_true",
                        help="3 runs each, no 250 MB corpus, window trade-off on the 60 MB corpus")
    parser.add_argument("--runs", type=int, help="runs of every start-up figure (default 5, quick 3)")
    parser.add_argument("--windows-build", default=str(ROOT / "build/b-windows"))
    parser.add_argument("--native-build", default=str(ROOT / "build/b-native"))
    parser.add_argument("--work", default=str(ROOT / "build/bench"))
    parser.add_argument("--results", default=str(ROOT / "bench"))
    parser.add_argument("--report-only", action="store_true",
                        help="measure nothing: write results.md and the plot again from results.json")
    return parser.parse_args()


def log(text):
    print(text, flush=True)


# ---- processes ----------------------------------------------------------------


def measured(command, **kwargs):
    """Runs a native command; gives (wall seconds, peak RSS bytes, stdout)."""
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)
    out, err = b"", b""
    # wait4 gives the child's own rusage, so the peak is its alone.
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.perf_counter() - start
    out = process.stdout.read()
    err = process.stderr.read()
    process.stdout.close()
    process.stderr.close()
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise RuntimeError(f"{command[0]} failed ({process.returncode}): {err.decode(errors='replace')}")
    return seconds, usage.ru_maxrss * 1024, out.decode()


class Wine:
    def __init__(self, windows_build):
        self.build = Path(windows_build)
        # scripts/wine-run, in the prefix of the bench's own Windows tree.
        self.wine = str(Path(__file__).resolve().parent.parent / "scripts/wine-run")
        os.environ["KORBIX_WINE_BUILD"] = str(self.build.resolve())
        self.prefix = self.build.resolve() / "wineprefix"

    @staticmethod
    def path(linux_path):
        return "Z:" + str(Path(linux_path).resolve()).replace("/", "\\")

    # Starts that Wine itself failed (exit code 1, nothing said) and that
    # were run again; written beside the figures.
    retries = []

    def run(self, exe, *arguments):
        for attempt in range(3):
            result = subprocess.run([self.wine, str(exe), *arguments], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
            if result.returncode == 0:
                return result.stdout.decode()
            if result.returncode != 1 or result.stderr.strip() or attempt == 2:
                break
            Wine.retries.append(" ".join([Path(exe).name, *(Path(a).name for a in arguments)]))
            log(f"   Wine failed {Path(exe).name} without a word; running it again")
        raise RuntimeError(f"{exe} failed ({result.returncode}): {result.stderr.decode(errors='replace')}")

    def timed_start(self, exe, *arguments):
        """One start through the Windows runner: wall time, peak working set."""
        line = self.run(self.build / "bench_runner.exe", self.path(exe), *arguments)
        report = json.loads(line.strip().splitlines()[-1])
        if report["exit_code"] != 0:
            raise RuntimeError(f"{exe} ended with exit code {report['exit_code']}")
        return report

    def target_directory(self):
        users = self.prefix / "drive_c/users"
        for user in sorted(users.iterdir()):
            local = user / "AppData/Local"
            if user.name != "Public" and local.is_dir():
                return local / "Quillory/Tidewatch"
        raise RuntimeError("no user folder in the Wine prefix")


# ---- statistics ---------------------------------------------------------------


def summary(values):
    values = sorted(values)
    return {
        "median": statistics.median(values),
        "min": values[0],
        "max": values[-1],
        "runs": len(values),
        "values": values,
    }


def ms(value):
    return f"{value * 1000:.0f}" if value >= 0.1 else f"{value * 1000:.1f}"


def cell(s):
    """Median with the spread (lowest to highest) of the runs, in ms."""
    return f"{ms(s['median'])} ({ms(s['min'])}–{ms(s['max'])})"


def mib(n):
    return f"{n / MiB:.1f}"


# ---- corpora ------------------------------------------------------------------


def pick(files, budget):
    chosen, total = [], 0
    for path in files:
        size = path.stat().st_size
        if total + size > budget:
            continue
        chosen.append(path)
        total += size
        if total >= budget * 0.995:
            break
    return chosen


def text_files():
    files = []
    for source in TEXT_SOURCES:
        for path in sorted(source.rglob("*.py")):
            if "__pycache__" not in path.parts and path.is_file() and not path.is_symlink():
                files.append((source, path))
    return files


def make_corpus(directory, main_program, definition, build):
    """A folder laid out like an installed Windows application: the main
    program, its DLLs in bin\\ and a scripting runtime's library in lib\\."""
    stamp = directory / ".definition"
    if stamp.exists() and stamp.read_text() == definition:
        return
    shutil.rmtree(directory, ignore_errors=True)
    directory.mkdir(parents=True)
    shutil.copyfile(main_program, directory / "app.exe")
    build(directory)
    stamp.write_text(definition)


def sized_build(binary_budget, text_budget):
    def build(directory):
        dlls = sorted(p for p in BINARY_SOURCE.iterdir() if p.is_file())
        for path in pick(dlls, binary_budget):
            target = directory / "bin" / path.name
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(path, target)
        total = 0
        for source, path in text_files():
            size = path.stat().st_size
            if total + size > text_budget:
                break
            target = directory / "lib" / source.name / path.relative_to(source)
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(path, target)
            total += size
    return build


def tiny_build(directory):
    """10,000 files of 64 to 1024 bytes, cut from the standard library's
    sources, 100 to a folder."""
    text = b"".join(path.read_bytes() for _, path in text_files()[:400])
    chooser = random.Random(8)
    for i in range(TINY_FILES):
        size = chooser.randint(64, 1024)
        at = chooser.randrange(0, len(text) - size)
        target = directory / "data" / f"d{i // 100:03}" / f"f{i:05}.txt"
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(text[at:at + size])


def corpus_stats(directory):
    files = [p for p in directory.rglob("*") if p.is_file() and p.name != ".definition"]
    largest = max(files, key=lambda p: p.stat().st_size)
    return {
        "files": len(files),
        "bytes": sum(p.stat().st_size for p in files),
        "largest": str(largest.relative_to(directory)),
        "largest_bytes": largest.stat().st_size,
    }


# ---- payloads -----------------------------------------------------------------


def extract_payload(exe, out):
    """The container as the launcher finds it: resource RT_RCDATA 27."""
    image = pefile.PE(str(exe), fast_load=True)
    image.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    for kind in image.DIRECTORY_ENTRY_RESOURCE.entries:
        if kind.id != 10:
            continue
        for entry in kind.directory.entries:
            if entry.id == 27:
                data = entry.directory.entries[0].data.struct
                blob = image.get_data(data.OffsetToData, data.Size)
                Path(out).write_bytes(blob)
                return len(blob)
    raise RuntimeError(f"{exe} has no payload")


def frame_window(container):
    """The window the decoder must keep, from the data frame's header (past
    a record list or any other skippable frame in front of it)."""
    with open(container, "rb") as f:
        data = f.read()
    at = 3
    while int.from_bytes(data[at:at + 4], "little") & 0xFFFFFFF0 == 0x184D2A50:
        at += 8 + int.from_bytes(data[at + 4:at + 8], "little")
    head = data[at - 3:at + 15]
    descriptor = head[7]
    single_segment = descriptor >> 5 & 1
    if not single_segment:
        window_descriptor = head[8]
        log_ = 10 + (window_descriptor >> 3)
        base = 1 << log_
        return base + (base // 8) * (window_descriptor & 7)
    # A single-segment frame's window is its content size.
    size_field = descriptor >> 6
    dict_field = descriptor & 3
    offset = 8 + [0, 1, 2, 4][dict_field]
    width = [1, 2, 4, 8][size_field]
    value = int.from_bytes(head[offset:offset + width], "little")
    return value + 256 if width == 2 else value


def list_frames(container):
    """The data frames that the record list's table gives (0 without a
    list, 1 for a list without a table)."""
    with open(container, "rb") as f:
        head = f.read(3 + 8 + 12)
    if int.from_bytes(head[3:7], "little") != 0x184D2A5B:
        return 0
    if head[11:15] != b"KRL2":
        return 1
    return int.from_bytes(head[19:23], "little")


def list_bytes(container):
    """The bytes of the record list's skippable frame, header included (0
    without a list)."""
    with open(container, "rb") as f:
        head = f.read(3 + 8)
    if int.from_bytes(head[3:7], "little") != 0x184D2A5B:
        return 0
    return 8 + int.from_bytes(head[7:11], "little")


# ---- the measurements ---------------------------------------------------------

# The two ways of packing the same tree: the packer's default, with the
# record list in front of the data, and --no-index, without it.
KINDS = ("list", "plain")
KIND_FLAGS = {"list": [], "plain": ["--no-index"]}
KIND_TEXT = {"list": "with list", "plain": "without list"}


def pack_figures(packer, launcher, corpus, exes, work):
    figures = {}
    for kind, exe in exes.items():
        seconds, peak, _ = measured([str(packer), "pack", str(corpus), "app.exe", "-o", str(exe),
                                     "--launcher", str(launcher), "-q", "--target", TARGET, *KIND_FLAGS[kind]])
        figures[kind] = {"packer_seconds": seconds, "packer_peak_rss": peak, "exe_bytes": exe.stat().st_size}
    tar = work / (corpus.name + ".tar")
    subprocess.run(["tar", "--sort=name", "--owner=0", "--group=0", "--numeric-owner", "--exclude=.definition",
                    "-cf", str(tar), "-C", str(corpus), "."], check=True)
    zst = work / (corpus.name + ".tar.zst")
    z_seconds, z_peak, _ = measured(["zstd", "-19", "-T0", "--long=27", "-q", "-f", str(tar), "-o", str(zst)])
    figures.update({"tar_bytes": tar.stat().st_size, "zstd_seconds": z_seconds, "zstd_peak_rss": z_peak,
                    "zstd_bytes": zst.stat().st_size})
    tar.unlink()
    zst.unlink()
    return figures


def damage(path):
    with open(path, "r+b") as f:
        f.seek(path.stat().st_size // 2)
        byte = f.read(1)
        f.seek(-1, 1)
        f.write(bytes([byte[0] ^ 0xFF]))


def launcher_figures(wine, exes, payloads, corpus, runs, native_build):
    """The starts of the tree packed both ways, and the reference work.
    `exes` and `payloads` hold one of each kind; both launchers unpack to
    the same target directory."""
    target = wine.target_directory()
    largest = corpus_stats(corpus)["largest"]
    fresh = wine.prefix / "drive_c/bench-write"
    out = {kind: {} for kind in KINDS}

    def starts(figure, prepare, kinds=KINDS):
        # Run by run, one start of each kind, the order turned every run, so
        # that neither kind gets the quieter moments.
        times = {kind: [] for kind in kinds}
        peaks = {kind: [] for kind in kinds}
        reads = {kind: [] for kind in kinds}
        for i in range(runs):
            for kind in (kinds if i % 2 == 0 else kinds[::-1]):
                prepare()
                report = wine.timed_start(exes[kind])
                times[kind].append(report["seconds"])
                peaks[kind].append(report["peak_working_set"])
                reads[kind].append(report.get("read_bytes", 0))
        for kind in kinds:
            out[kind][figure] = summary(times[kind])
            out[kind][figure + "_peak"] = summary(peaks[kind])
            # ReadTransferCount of the launcher's process, as the runner saw it.
            out[kind][figure + "_read"] = summary(reads[kind])

    starts("cold", lambda: shutil.rmtree(target, ignore_errors=True))
    # The warm starts of each kind by themselves: a start without list makes
    # the empty files again, whose new times would send every following
    # listed start to check them and stamp the tree anew. One listed start
    # in between takes the tree's stamp after the plain starts, once the
    # files last written are out of the stamp's racy window (a file written
    # within 2 s of its stamp is checked again, and stamped anew, at every
    # start until its stamp is taken later than that).
    starts("warm", lambda: None, kinds=("plain",))
    time.sleep(RACY_SECONDS)
    wine.timed_start(exes["list"])
    starts("warm", lambda: None, kinds=("list",))
    # The listed launcher's warm start without its stamp beside the target:
    # every file read, as before the stamp (the plain one never has one).
    stamp = target.parent / (target.name + ".korbix-stamp")
    out["stamp_bytes"] = stamp.stat().st_size if stamp.is_file() else 0
    starts("warm_no_stamp", lambda: stamp.unlink(missing_ok=True), kinds=("list",))
    # The bytes of file content a warm start must read by its rule: by the
    # stamp only the stamp itself (every file's size and time match it);
    # without a stamp, and without a list, every listed file whole.
    content = sum(p.stat().st_size for p in corpus.rglob("*") if p.is_file() and p.name != ".definition")
    out["rule_read"] = {"warm": out["stamp_bytes"], "warm_no_stamp": content, "plain_warm": content}
    starts("repair", lambda: damage(target / largest))

    def reference(mode, payload, directory=None, prepare=lambda: None, inner_runs=0):
        arguments = [mode, wine.path(payload), *([wine.path(directory)] if directory else [])]
        totals = []
        for _ in range(runs):
            prepare()
            totals.append(wine.timed_start(wine.build / "bench_limits.exe", *arguments)["seconds"])
        result = summary(totals)
        if inner_runs:
            # Runs without the runner, for the work's own time and its
            # counts (the files found not current).
            reports = []
            for _ in range(inner_runs):
                prepare()
                reports.append(json.loads(wine.run(wine.build / "bench_limits.exe", *arguments)
                                          .strip().splitlines()[-1]))
            result["inner"] = reports[-1]
            result["inner_work"] = summary([r["work_seconds"] for r in reports])
        return result

    # The decoding work and the check without a list on the payload without
    # a list; the listed check on the one with it.
    plain, listed = payloads["plain"], payloads["list"]
    out["decode"] = reference("decode", plain, inner_runs=1)
    out["decode_crc"] = reference("decode-crc", plain)
    out["decode_write"] = reference("decode-write", plain, fresh, lambda: shutil.rmtree(fresh, ignore_errors=True))
    out["decode_mapped"] = reference("decode-mapped", plain, target, inner_runs=1)
    out["check_read"] = reference("check-read", listed, target, inner_runs=runs)
    out["check_mapped"] = reference("check-mapped", listed, target, inner_runs=runs)
    out["check_attributes"] = reference("check-attributes", listed, target, inner_runs=runs)
    shutil.rmtree(fresh, ignore_errors=True)

    native = Path(native_build) / "bench_native_limits"
    for mode, arguments in (("decode", [plain]), ("check-read", [listed, target]), ("check-mapped", [listed, target]),
                            ("check-stat", [listed, target])):
        reports = []
        for _ in range(runs):
            _, _, line = measured([str(native), mode, *map(str, arguments)])
            reports.append(json.loads(line))
        key = "native_" + mode.replace("-", "_")
        out[key] = summary([r["work_seconds"] for r in reports])
        out[key]["report"] = reports[-1]
    return out


def fixed_cost(wine, packer, launcher, main_program, work, runs):
    folder = work / "corpora" / "one-file"
    make_corpus(folder, main_program, "one-file", lambda d: None)
    exe = work / "one-file.exe"
    measured([str(packer), "pack", str(folder), "app.exe", "-o", str(exe), "--launcher", str(launcher), "-q",
              "--target", TARGET])
    target = wine.target_directory()
    shutil.rmtree(target, ignore_errors=True)
    wine.timed_start(exe)  # puts app.exe in place
    time.sleep(RACY_SECONDS)
    wine.timed_start(exe)  # stamps app.exe out of the racy window
    launcher_times, launcher_peaks, launcher_reads, direct_times, direct_peaks = [], [], [], [], []
    for _ in range(max(runs, 10)):
        report = wine.timed_start(exe)
        launcher_times.append(report["seconds"])
        launcher_peaks.append(report["peak_working_set"])
        launcher_reads.append(report.get("read_bytes", 0))
        report = wine.timed_start(target / "app.exe")
        direct_times.append(report["seconds"])
        direct_peaks.append(report["peak_working_set"])
    return {"launcher": summary(launcher_times), "direct": summary(direct_times),
            "launcher_peak": summary(launcher_peaks), "direct_peak": summary(direct_peaks),
            "launcher_read": summary(launcher_reads),
            "exe_bytes": exe.stat().st_size}


def window_tradeoff(wine, native_build, launcher, corpus, work, runs):
    maker = Path(native_build) / "bench_make_payload"
    payloads = {w: work / f"window-{w}.bin" for w in WINDOW_LOGS}

    def make(w):
        seconds, peak, line = measured([str(maker), str(corpus), "app.exe", str(payloads[w]), str(w)])
        return w, seconds, peak, json.loads(line)

    rows = {}
    # One compression worker each, side by side: their times are not
    # comparable with the packer's, their sizes are.
    with concurrent.futures.ThreadPoolExecutor(len(WINDOW_LOGS)) as pool:
        for w, seconds, peak, report in pool.map(make, WINDOW_LOGS):
            rows[w] = {"payload_bytes": report["payload_bytes"], "make_seconds": seconds, "make_peak_rss": peak,
                       "effective_window_log": report["window_log"]}
    target = wine.target_directory()
    for w in WINDOW_LOGS:
        exe = work / f"window-{w}.exe"
        wine.run(wine.build / "bench_embed.exe", wine.path(launcher), wine.path(exe), wine.path(payloads[w]))
        rows[w]["window_bytes"] = frame_window(payloads[w])
        cold, cold_peak, warm_peak = [], [], []
        for i in range(runs):
            shutil.rmtree(target, ignore_errors=True)
            report = wine.timed_start(exe)
            cold.append(report["seconds"])
            cold_peak.append(report["peak_working_set"])
            if i == 0:
                warm_peak.append(wine.timed_start(exe)["peak_working_set"])
        rows[w].update({"cold": summary(cold), "cold_peak": summary(cold_peak), "warm_peak": summary(warm_peak)})
        exe.unlink()
        payloads[w].unlink()
    return rows


# ---- writing ------------------------------------------------------------------


def machine():
    def first(command, prefix):
        try:
            for line in subprocess.run(command, capture_output=True, text=True).stdout.splitlines():
                if line.startswith(prefix):
                    return line.split(":", 1)[1].strip()
        except OSError:
            pass
        return "?"
    memory = first(["free", "-g"], "Mem")
    return {
        "cpu": first(["lscpu"], "Model name"),
        "cores": os.cpu_count(),
        "memory_gib": memory.split()[0] if memory != "?" else "?",
        "hypervisor": first(["lscpu"], "Hypervisor vendor"),
        "kernel": platform.release(),
        "wine": subprocess.run(["/usr/lib/wine/wine64", "--version"], capture_output=True, text=True).stdout.strip(),
        "zstd": subprocess.run(["zstd", "--version"], capture_output=True, text=True).stdout.strip(" *\n"),
    }


def ratio(a, b):
    return a / b if b else float("nan")


def highest_peak(starts):
    return max(starts[k]["max"] for k in ("cold_peak", "warm_peak", "repair_peak"))


def derived(results):
    """The ratios against the aims, per corpus."""
    direct = results["fixed_cost"]["direct"]["median"]
    rows = {}
    for name, c in results["corpora"].items():
        L = c["launcher"]
        listed, plain = L["list"], L["plain"]
        window = c["window_bytes"]
        zstd_bytes = c["pack"]["zstd_bytes"]
        rows[name] = {
            # The aims of the record list.
            "warm_list_vs_plain": ratio(listed["warm"]["median"], plain["warm"]["median"]),
            "warm_list_net": listed["warm"]["median"] - direct,
            "warm_list_net_vs_check": ratio(listed["warm"]["median"] - direct, L["check_read"]["median"]),
            "cold_list_vs_plain": ratio(listed["cold"]["median"], plain["cold"]["median"]),
            "warm_peak_list": listed["warm_peak"]["max"],
            # The earlier aims, for both ways of packing.
            "warm_plain_net_vs_mapped": ratio(plain["warm"]["median"] - direct, L["decode_mapped"]["median"]),
            "cold_list_net_vs_write": ratio(listed["cold"]["median"] - direct, L["decode_write"]["median"]),
            "cold_plain_net_vs_write": ratio(plain["cold"]["median"] - direct, L["decode_write"]["median"]),
            "peak_list": highest_peak(listed),
            "peak_plain": highest_peak(plain),
            "peak_allowance_list": window + c["payload_bytes"]["list"] + 16 * MiB,
            "peak_allowance_plain": window + c["payload_bytes"]["plain"] + 16 * MiB,
            "payload_list_vs_zstd": ratio(c["payload_bytes"]["list"], zstd_bytes),
            "payload_plain_vs_zstd": ratio(c["payload_bytes"]["plain"], zstd_bytes),
        }
    return rows


def load_text(results):
    load = results.get("load_average")
    text = f"The run took {results['seconds'] / 60:.1f} min"
    if load:
        text += f"; load average (1 min) {load['before']:.1f} before it, {load['after']:.1f} after it"
    retries = results.get("wine_retries")
    if retries:
        text += (f". Wine failed {len(retries)} program start(s) with exit code 1 and no message, which were run "
                 "again: " + "; ".join(f"`{r}`" for r in retries))
    return text + "."


def cell_mib(s):
    """Median with the spread of the runs, in MiB."""
    return f"{mib(s['median'])} ({mib(s['min'])}–{mib(s['max'])})"


def cell_or_dash(s):
    return cell(s) if s else "—"


def byte_count(n):
    return f"{n:,}" if n < 10 * MiB else f"{n / MiB:.1f} MiB"


# The warm starts of the tree's stamp against the other warm starts, and
# the aims of the stamp and of the parallel cold start.
STAMP_AIMS = {"by_stamp_vs_removed": 0.25, "by_stamp_vs_fixed": 1.25, "peak_over_small": 4 * MiB,
              "cold_list_vs_plain": 0.55, "payload_list_vs_plain": 1.10}


def counter_is_real(results):
    """Whether the runner saw any ReadTransferCount other than zero."""
    return any(c["launcher"][kind].get(figure + "_read", {}).get("max", 0) > 0
               for c in results["corpora"].values() for kind in KINDS for figure in ("warm", "warm_no_stamp"))


def stamp_section(results):
    corpora = results["corpora"]
    names = [n for n, c in corpora.items() if "warm_no_stamp" in c["launcher"]["list"]]
    if not names:
        return []
    fixed = results["fixed_cost"]["launcher"]
    real = counter_is_real(results)
    lines = ["## Warm starts: by the tree's stamp, stamp removed, without list", "",
             "| corpus | warm by stamp | warm with list, stamp removed | warm without list | one-file fixed cost "
             "| by stamp / stamp removed | by stamp / fixed cost | bytes read: by stamp | stamp removed | "
             "without list | warm peak MiB by stamp | stamp removed |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for name in names:
        L = corpora[name]["launcher"]
        if real:
            read = [L["list"]["warm_read"]["median"], L["list"]["warm_no_stamp_read"]["median"],
                    L["plain"]["warm_read"]["median"]]
        else:
            rule = L["rule_read"]
            read = [rule["warm"], rule["warm_no_stamp"], rule["plain_warm"]]
        lines.append(f"| {name} | {cell(L['list']['warm'])} | {cell(L['list']['warm_no_stamp'])} | "
                     f"{cell(L['plain']['warm'])} | {cell(fixed)} | "
                     f"{ratio(L['list']['warm']['median'], L['list']['warm_no_stamp']['median']):.2f} | "
                     f"{ratio(L['list']['warm']['median'], fixed['median']):.2f} | "
                     + " | ".join(byte_count(b) for b in read) + " | "
                     f"{cell_mib(L['list']['warm_peak'])} | {cell_mib(L['list']['warm_no_stamp_peak'])} |")
    lines += ["", "Warm by stamp: the default start, with the stamp that the previous start left beside the target "
              "(`<target>.korbix-stamp`); stamp removed: the same launcher with that file deleted before every "
              "start, so that every listed file is read and checked as before the stamp (each such start writes a "
              "new one); without list: the `--no-index` launcher, which decodes and compares every file. The warm "
              "starts of each kind run by themselves, one listed start between them (the start without list makes "
              "the empty files again, which would send the next listed start to check them), taken once the files "
              "last written are out of the stamp's racy window (2 s), so that the stamp is stable. One-file fixed cost: "
              "the warm start of a payload holding only the main program, as above.", ""]
    if real:
        lines += ["Bytes read: ReadTransferCount of the launcher's process (GetProcessIoCounters, read by the "
                  "runner before it closes the process's handle), median of the runs.", ""]
    else:
        lines += ["Bytes read: by the start's rule, not measured. Wine's GetProcessIoCounters gives 0 for "
                  "ReadTransferCount (the runner reads it for the launcher's process while it runs and before it "
                  "closes the handle: every run gave 0), so these are the bytes of file content the start must "
                  "read: by a sound stamp none but the stamp file itself (" +
                  ", ".join(f"{n} {corpora[n]['launcher']['stamp_bytes']:,} B" for n in names) +
                  "), with the stamp removed and without list every listed file whole (the content of the "
                  "tree). The payload is mapped from the exe in every case and not counted. A disk cache dropped "
                  "on this virtual machine is refilled from the host's, so a start after a reboot cannot be timed "
                  "here: these bytes stand for it.", ""]
    return lines


def aims_section(results):
    corpora = results["corpora"]
    fixed = results["fixed_cost"]["launcher"]["median"]
    rows = []

    def launcher(name):
        return corpora[name]["launcher"] if name in corpora else None

    for name in ("app-250mb", "tiny-10k"):
        L = launcher(name)
        if L and "warm_no_stamp" in L["list"]:
            value = ratio(L["list"]["warm"]["median"], L["list"]["warm_no_stamp"]["median"])
            rows.append((f"warm by stamp / warm with list, stamp removed: {name}", f"{value:.2f}",
                         f"≤ {STAMP_AIMS['by_stamp_vs_removed']:.2f}", value <= STAMP_AIMS["by_stamp_vs_removed"]))
    L = launcher("app-250mb")
    if L:
        value = ratio(L["list"]["warm"]["median"], fixed)
        rows.append(("warm by stamp, app-250mb / one-file fixed cost", f"{value:.2f}",
                     f"≤ {STAMP_AIMS['by_stamp_vs_fixed']:.2f}", value <= STAMP_AIMS["by_stamp_vs_fixed"]))
        small = launcher("app-20mb")
        if small:
            value = L["list"]["warm_peak"]["median"] - small["list"]["warm_peak"]["median"]
            rows.append(("warm peak working set by stamp, app-250mb less app-20mb (MiB, medians)",
                         f"{value / MiB:.1f}", f"≤ {STAMP_AIMS['peak_over_small'] / MiB:.0f}",
                         value <= STAMP_AIMS["peak_over_small"]))
        value = ratio(L["list"]["cold"]["median"], L["plain"]["cold"]["median"])
        rows.append(("cold with list / cold without list, app-250mb", f"{value:.2f}",
                     f"≤ {STAMP_AIMS['cold_list_vs_plain']:.2f}", value <= STAMP_AIMS["cold_list_vs_plain"]))
    if "tiny-10k" in corpora:
        b = corpora["tiny-10k"]["payload_bytes"]
        value = ratio(b["list"], b["plain"])
        rows.append(("payload with list / without list, tiny-10k", f"{value:.3f}",
                     f"≤ {STAMP_AIMS['payload_list_vs_plain']:.2f}", value <= STAMP_AIMS["payload_list_vs_plain"]))
    lines = ["## Against the aims", "",
             "Ratios of medians of this run. The stamp's aims: the warm start by the tree's stamp against the same "
             "launcher with the stamp removed, and against the one-file fixed cost (a warm start that no longer "
             "grows with the payload); its peak against the small corpus's. The parallel cold start's aims: the "
             "listed cold start against the one without list, and the payload that the list costs on the "
             "tiny-files tree." + (" The corpora of a quick run lack app-250mb: its rows are missing." if
                                   results["quick"] else ""), "",
             "| aim | measured | aim | holds |", "|---|---:|---:|---|"]
    for text, value, aim, holds in rows:
        lines.append(f"| {text} | {value} | {aim} | {'yes' if holds else 'no'} |")
    lines.append("")
    return lines


def write_markdown(results, path):
    m = results["machine"]
    d = results["derived"]
    corpora = results["corpora"]
    f = results["fixed_cost"]
    direct = f["direct"]["median"]
    lines = [
        "# Benchmark results",
        "",
        f"Written by `bash bench/run.sh{' --quick' if results['quick'] else ''}` on {results['date']}; "
        f"{results['runs']} runs per start-up figure, median with the lowest and highest run in brackets, "
        "times in milliseconds. Start-up times are wall times from CreateProcessW to the end of the process, "
        "taken by a Windows runner under Wine; the Windows reference programs are started by the same runner, "
        "so they pay the same process start. Native figures are the work alone, timed inside the program.",
        "",
        "Every corpus is packed twice: by default, with the record list (names, sizes, stored checksums) in "
        "front of the data, and with `--no-index`, without it. Both launchers unpack to the same target "
        "directory, and in every round of runs each is started once, the order turned from round to round.",
        "",
        f"Machine: {m['cpu']}, {m['cores']} cores ({m['hypervisor']} guest), {m['memory_gib']} GiB memory, "
        f"Linux {m['kernel']}, {m['wine']}, {m['zstd'].strip(' *')}. " + load_text(results),
        "",
        "## Corpora",
        "",
        "| corpus | files | content MiB | payload MiB, with list | without list | list KiB | window MiB | "
        "largest file |",
        "|---|---:|---:|---:|---:|---:|---:|---|",
    ]
    for name, c in corpora.items():
        s, p = c["stats"], c["payload_bytes"]
        lines.append(f"| {name} | {s['files']} | {mib(s['bytes'])} | {mib(p['list'])} | {mib(p['plain'])} | "
                     f"{c['list_bytes'] / 1024:.0f} | {mib(c['window_bytes'])} | "
                     f"{s['largest']} ({mib(s['largest_bytes'])} MiB) |")
    lines += ["", "Sized corpora: the sample application as `app.exe`, Wine's own PE DLLs (in name order) in "
              "`bin\\`, Python sources from the machine in `lib\\`. The tiny-files tree: `app.exe` and 10,000 "
              "files of 64–1024 bytes cut from the same sources, 100 to a folder. The list (its entries "
              "zstd-compressed where that is smaller, and the table of the data frames) is a skippable frame in "
              "front of the data; with the list the data is cut into independent frames, without it it is one.",
              "",
              "Data frames with list, and the payload with list against without: " +
              ", ".join(f"{name} {c.get('frames', '?')} frames, {ratio(c['payload_bytes']['list'], c['payload_bytes']['plain']):.3f}"
                        for name, c in corpora.items()) + ".", ""]

    lines += ["## Launcher start-up under Wine", "",
              "| corpus | cold, with list | cold, without list | warm, with list | warm, without list | "
              "repair, with list | repair, without list |", "|---|---:|---:|---:|---:|---:|---:|"]
    for name, c in corpora.items():
        L = c["launcher"]
        lines.append(f"| {name} | {cell(L['list']['cold'])} | {cell(L['plain']['cold'])} | "
                     f"{cell(L['list']['warm'])} | {cell(L['plain']['warm'])} | "
                     f"{cell(L['list']['repair'])} | {cell(L['plain']['repair'])} |")
    lines += ["", "Cold: the target directory removed before the start. Warm: every file in place and current. "
              "Repair: one byte of the largest file changed before the start. Each start ends with the main "
              "program's start and exit.", "",
              f"Fixed cost (one-file payload with list, warm): launcher {cell(f['launcher'])} against starting "
              f"the main program directly {cell(f['direct'])}: {ms(f['launcher']['median'] - direct)} ms for the "
              "launcher's own process, its payload check and the child's start.", ""]
    lines += stamp_section(results)

    lines += ["## Peak working set under Wine", "",
              "| corpus | cold, with list | cold, without list | warm, with list | warm, without list | "
              "repair, with list | repair, without list |", "|---|---:|---:|---:|---:|---:|---:|"]
    for name, c in corpora.items():
        L = c["launcher"]
        lines.append(f"| {name} | {cell_mib(L['list']['cold_peak'])} | {cell_mib(L['plain']['cold_peak'])} | "
                     f"{cell_mib(L['list']['warm_peak'])} | {cell_mib(L['plain']['warm_peak'])} | "
                     f"{cell_mib(L['list']['repair_peak'])} | {cell_mib(L['plain']['repair_peak'])} |")
    lines += ["", "MiB, median with the lowest and highest run; sampled every 2 ms by the runner (Wine reports "
              "no counters once a process has ended).", ""]

    lines += ["## Reference work under Wine (the limits)", "",
              "| corpus | decode | decode + CRC-32 | decode + write | decode + CRC-32 of files in place (mapped) "
              "| check of listed files, read | check of listed files, mapped | attributes of listed files |",
              "|---|---:|---:|---:|---:|---:|---:|---:|"]
    for name, c in corpora.items():
        L = c["launcher"]
        lines.append(f"| {name} | {cell(L['decode'])} | {cell(L['decode_crc'])} | {cell(L['decode_write'])} | "
                     f"{cell(L['decode_mapped'])} | {cell(L['check_read'])} | {cell(L['check_mapped'])} | "
                     f"{cell_or_dash(L.get('check_attributes'))} |")
    lines += ["", "Each figure includes one process start, as the launcher's figures do. The first four run on "
              "the payload without list, on one thread: decode into one 128 KiB buffer; the same with CRC-32 of "
              "the decoded bytes; the same writing every file with CreateFileW/WriteFile into an empty "
              "directory; the same computing the CRC-32 of every file in place through a mapping (the floor of "
              "a warm start without list). The checks take the names from the record list and check every "
              "file in place on 4 threads, decoding nothing (the floor of a warm start with list), reading "
              "each file through a 256 KiB buffer or mapping it whole. The attribute pass asks "
              "GetFileAttributesExW of every listed file on 4 threads and compares its size, opening nothing "
              "(the floor of a warm start by the stamp).", "",
              "Files that the checks count as not current in a warm tree (the empty files: by the checks' "
              "rule an empty file counts as checksum 0; the launcher with list takes an existing empty file "
              "as current, the one without list makes it again at every start): " +
              ", ".join(f"{name} {c['launcher']['check_read']['inner']['mismatches']}"
                        for name, c in corpora.items()) + ".", ""]

    lines += ["## The work alone: Wine and native", "",
              "| corpus | decode, Wine | decode, native | check read, Wine | check read, native | "
              "check mapped, Wine | check mapped, native | attributes, Wine | attributes (stat), native | "
              "check read: Wine / native |",
              "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for name, c in corpora.items():
        L = c["launcher"]
        lines.append(f"| {name} | {ms(L['decode']['inner']['work_seconds'])} | {cell(L['native_decode'])} | "
                     f"{cell(L['check_read']['inner_work'])} | {cell(L['native_check_read'])} | "
                     f"{cell(L['check_mapped']['inner_work'])} | {cell(L['native_check_mapped'])} | "
                     f"{cell_or_dash(L.get('check_attributes', {}).get('inner_work'))} | "
                     f"{cell_or_dash(L.get('native_check_stat'))} | "
                     f"{ratio(L['check_read']['inner_work']['median'], L['native_check_read']['median']):.1f} |")
    lines += ["", "Timed inside the process, without its start: the Windows programs under Wine (decode: one "
              "run), and `bench_native_limits` on Linux over the same files (the tree that the launcher "
              "unpacked, through its Linux path) with the same rules, 4 threads, read() through a 256 KiB "
              "buffer or mmap; the attribute pass natively is one stat() of every listed file.", ""]

    lines += aims_section(results)
    lines += ["### The record list's aims", "",
              "Ratios of medians. *warm* and *cold*, with list against without: the whole starts of the two "
              "launchers, each including the launcher's process and the main program's start. *warm net / "
              "check*: the warm start with list less the main program's own start (started directly: "
              f"{ms(direct)} ms), against the check of the listed files read on 4 threads as the same runner "
              "times it (its process start and its mapping of the payload file included), so that both hold one "
              "process start and the check. The warm start with list is now the one by the tree's stamp, which "
              "reads no file content where the check reads every file. Peak: the highest of the warm runs with "
              "list.",
              "",
              "| corpus | warm, with / without list | aim | warm net with list | check read | warm net / check "
              "| aim | cold, with / without list | aim | warm peak with list MiB | aim |",
              "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for name, r in d.items():
        L = corpora[name]["launcher"]
        lines.append(f"| {name} | {r['warm_list_vs_plain']:.2f} | ≤ 0.45 | {ms(r['warm_list_net'])} | "
                     f"{ms(L['check_read']['median'])} | {r['warm_list_net_vs_check']:.2f} | ≤ 1.20 | "
                     f"{r['cold_list_vs_plain']:.2f} | ≤ 0.70 | "
                     f"{mib(r['warm_peak_list'])} | ≤ 32 |")
    lines.append("")

    lines += ["### The earlier aims, both ways of packing", "",
              "*net* as above. Warm without list against decode + CRC-32 of the files in place (mapped); cold "
              "against decode + write; peak: the highest of all cold, warm and repair runs, against window + "
              "payload + 16 MiB; payload against zstd on a tar of the same tree.", "",
              "| corpus | warm net without list / (decode + CRC mapped) | aim | cold net / (decode + write), "
              "with list | without list | aim | peak MiB, with list | without list | window + payload + 16 MiB "
              "| payload / tar.zst, with list | without list | aim |",
              "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for name, r in d.items():
        lines.append(f"| {name} | {r['warm_plain_net_vs_mapped']:.2f} | ≤ 1.10 | {r['cold_list_net_vs_write']:.2f} | "
                     f"{r['cold_plain_net_vs_write']:.2f} | ≤ 1.15 | {mib(r['peak_list'])} | {mib(r['peak_plain'])} | "
                     f"{mib(r['peak_allowance_plain'])} | {r['payload_list_vs_zstd']:.4f} | "
                     f"{r['payload_plain_vs_zstd']:.4f} | ≤ 1.01 |")
    lines.append("")

    lines += ["## Growth", "",
              "| corpus | cold ms per MiB, with list | without list | warm ms per MiB, with list | without list "
              "| warm µs per file, with list | without list |", "|---|---:|---:|---:|---:|---:|---:|"]
    for name, c in corpora.items():
        L, s = c["launcher"], c["stats"]
        per_mib = lambda kind, figure: f"{L[kind][figure]['median'] * 1000 / (s['bytes'] / MiB):.2f}"
        per_file = lambda kind, figure: f"{L[kind][figure]['median'] * 1e6 / s['files']:.0f}"
        lines.append(f"| {name} | {per_mib('list', 'cold')} | {per_mib('plain', 'cold')} | {per_mib('list', 'warm')} | "
                     f"{per_mib('plain', 'warm')} | {per_file('list', 'warm')} | {per_file('plain', 'warm')} |")
    g = results.get("growth")
    if g:
        lines += ["", f"From {g['from']} to {g['to']}: content × {g['content']:.2f}, files × {g['files']:.2f}; "
                  f"with list cold × {g['list']['cold']:.2f}, warm × {g['list']['warm']:.2f}; without list "
                  f"cold × {g['plain']['cold']:.2f}, warm × {g['plain']['warm']:.2f}."]
    lines.append("")

    lines += ["## Packer against zstd on a tar of the same tree", "",
              "| corpus | packer s, with list | without list | packer peak MiB | payload bytes, with list | "
              "without list | zstd -19 -T0 --long=27 s | zstd peak MiB | tar.zst bytes | payload / tar.zst, "
              "with list | without list |", "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for name, c in corpora.items():
        p, b = c["pack"], c["payload_bytes"]
        lines.append(f"| {name} | {p['list']['packer_seconds']:.1f} | {p['plain']['packer_seconds']:.1f} | "
                     f"{mib(p['list']['packer_peak_rss'])} | {b['list']} | {b['plain']} | {p['zstd_seconds']:.1f} | "
                     f"{mib(p['zstd_peak_rss'])} | {p['zstd_bytes']} | {b['list'] / p['zstd_bytes']:.4f} | "
                     f"{b['plain'] / p['zstd_bytes']:.4f} |")
    lines += ["", f"Packer: `{results['packer']}`, one run per corpus and way, default settings (level 19, "
              "long-distance matching, one thread per core). The payload is the resource as stored, with its "
              "15 bytes of container.", ""]

    w = results["window"]
    lines += [f"## The window trade-off ({w['corpus']})", "",
              "| window log | window MiB | payload bytes | vs 2^27 | cold start | cold peak MiB | warm peak MiB |",
              "|---:|---:|---:|---:|---:|---:|---:|"]
    top = w["rows"][str(WINDOW_LOGS[-1])]["payload_bytes"]
    for log_, r in w["rows"].items():
        lines.append(f"| {log_} | {mib(r['window_bytes'])} | {r['payload_bytes']} | {r['payload_bytes'] / top:.4f} | "
                     f"{cell(r['cold'])} | {mib(r['cold_peak']['median'])} | {mib(r['warm_peak']['median'])} |")
    lines += ["", "Payloads from `bench_make_payload` (the project's payload writer, level 19, long-distance "
              "matching, no record list) with the window capped at 2^N; the decoder keeps min(window, content). "
              "Without a list a warm start decodes too, so both peaks hold the window. Two cold starts and one "
              "warm start each.", "",
              "![start-up time against content size](startup.png)", ""]
    Path(path).write_text("\n".join(lines))


def write_plot(results, directory, work):
    data = work / "startup.dat"
    rows = []
    for name, c in results["corpora"].items():
        if name.startswith("tiny"):
            continue
        L = c["launcher"]
        rows.append([c["stats"]["bytes"] / MiB] +
                    [L[kind][figure]["median"] for kind, figure in
                     (("list", "cold"), ("plain", "cold"), ("list", "warm"), ("plain", "warm"), ("list", "repair"))] +
                    [L[k]["median"] for k in ("decode_write", "decode_mapped", "check_read")] +
                    [L["native_decode"]["median"], L["native_check_read"]["median"]] +
                    [L["list"].get("warm_no_stamp", L["list"]["warm"])["median"],
                     L.get("check_attributes", L["check_read"])["median"]])
    rows.sort()
    data.write_text("\n".join(" ".join(f"{v:.6f}" for v in r) for r in rows) + "\n")
    script = f"""
set terminal pngcairo size 960,600 noenhanced font ",10"
set output "{directory / 'startup.png'}"
set title "Launcher start-up under Wine against content size (medians of {results['runs']} runs)"
set xlabel "content of the tree (MiB)"
set ylabel "seconds"
set key top left opaque box
set yrange [0:*]
set grid
plot "{data}" using 1:2 with linespoints lw 2 lc rgb "#1f5fbf" title "cold start, with list", \\
     "" using 1:3 with linespoints lw 2 dt 2 lc rgb "#1f5fbf" title "cold start, without list", \\
     "" using 1:4 with linespoints lw 2 lc rgb "#c0392b" title "warm start, with list, by the tree's stamp", \\
     "" using 1:12 with linespoints lw 2 dt 4 lc rgb "#e67e22" title "warm start, with list, stamp removed", \\
     "" using 1:5 with linespoints lw 2 dt 2 lc rgb "#c0392b" title "warm start, without list", \\
     "" using 1:6 with linespoints lc rgb "#7d3c98" title "repair start, with list", \\
     "" using 1:7 with lines dt 3 lc rgb "#1f5fbf" title "limit: decode + write (one thread)", \\
     "" using 1:8 with lines dt 3 lc rgb "#c0392b" title "limit: decode + CRC-32 of files in place (without list)", \\
     "" using 1:9 with lines dt 4 lw 2 lc rgb "#c0392b" title "limit: check of listed files, 4 threads (with list)", \\
     "" using 1:10 with lines dt 5 lc rgb "#555555" title "native decode (work only)", \\
     "" using 1:11 with lines dt 5 lc rgb "#27ae60" title "native check of listed files (work only)", \\
     "" using 1:13 with lines dt 3 lw 2 lc rgb "#e67e22" title "limit: attributes of listed files, 4 threads (by stamp)"
"""
    result = subprocess.run(["gnuplot"], input=script, text=True, capture_output=True)
    if result.returncode != 0:
        terminals = subprocess.run(["gnuplot", "-e", "set terminal"], capture_output=True, text=True)
        if "pngcairo" not in terminals.stdout + terminals.stderr:
            subprocess.run(["gnuplot"], input=script.replace("pngcairo", "png"), text=True, check=True)
        else:
            raise RuntimeError(result.stderr)


# ---- main -----------------------------------------------------------------------


def main():
    args = parse_arguments()
    if args.report_only:
        results = json.loads((Path(args.results) / "results.json").read_text())
        write_markdown(results, Path(args.results) / "results.md")
        write_plot(results, Path(args.results), Path(args.work))
        return 0
    runs = args.runs or (3 if args.quick else 5)
    work = Path(args.work)
    work.mkdir(parents=True, exist_ok=True)
    results_dir = Path(args.results)
    wine = Wine(args.windows_build)
    launcher = wine.build / "launcher.exe"
    main_program = wine.build / "sample_app.exe"
    packer = Path(args.native_build) / "korbix-pack"
    started = time.perf_counter()
    load_before = os.getloadavg()

    sized = SIZED_CORPORA[:2] if args.quick else SIZED_CORPORA
    corpora = {}
    log("== corpora")
    for name, binary_budget, text_budget in sized:
        directory = work / "corpora" / name
        make_corpus(directory, main_program, f"{name} {binary_budget} {text_budget}",
                    sized_build(binary_budget, text_budget))
        corpora[name] = directory
    tiny = work / "corpora" / "tiny-10k"
    make_corpus(tiny, main_program, f"tiny {TINY_FILES}", tiny_build)
    corpora["tiny-10k"] = tiny

    results = {"quick": args.quick, "runs": runs, "date": time.strftime("%Y-%m-%d"), "machine": machine(),
               "packer": subprocess.run([str(packer), "--version"], capture_output=True, text=True).stdout.strip(),
               "launcher_bytes": launcher.stat().st_size, "corpora": {}}
    for name, directory in corpora.items():
        stats = corpus_stats(directory)
        log(f"== {name}: {stats['files']} files, {mib(stats['bytes'])} MiB; packing with and without the list")
        exes = {kind: work / f"{name}-{kind}.exe" for kind in KINDS}
        pack = pack_figures(packer, launcher, directory, exes, work)
        payloads = {kind: work / f"{name}-{kind}.bin" for kind in KINDS}
        payload_bytes = {kind: extract_payload(exes[kind], payloads[kind]) for kind in KINDS}
        log(f"   payload {mib(payload_bytes['list'])} MiB with list, {mib(payload_bytes['plain'])} MiB without, "
            f"in {pack['list']['packer_seconds']:.1f} s and {pack['plain']['packer_seconds']:.1f} s; zstd on the "
            f"tar {mib(pack['zstd_bytes'])} MiB in {pack['zstd_seconds']:.1f} s; starting each way {runs} times")
        figures = launcher_figures(wine, exes, payloads, directory, runs, args.native_build)
        L, P = figures["list"], figures["plain"]
        log(f"   with list: cold {ms(L['cold']['median'])} ms, warm {ms(L['warm']['median'])} ms "
            f"(peak {mib(L['warm_peak']['max'])} MiB); without: cold {ms(P['cold']['median'])} ms, "
            f"warm {ms(P['warm']['median'])} ms; warm with list, stamp removed {ms(L['warm_no_stamp']['median'])} ms; "
            f"read counter warm {L['warm_read']['median']:.0f} / stamp removed {L['warm_no_stamp_read']['median']:.0f} "
            f"/ without list {P['warm_read']['median']:.0f} B; check read {ms(figures['check_read']['median'])} ms, "
            f"decode + write {ms(figures['decode_write']['median'])} ms")
        results["corpora"][name] = {"stats": stats, "pack": pack, "payload_bytes": payload_bytes,
                                    "list_bytes": list_bytes(payloads["list"]),
                                    "frames": list_frames(payloads["list"]),
                                    "window_bytes": frame_window(payloads["plain"]), "launcher": figures}
        for kind in KINDS:
            payloads[kind].unlink()
            exes[kind].unlink()

    log("== fixed cost")
    results["fixed_cost"] = fixed_cost(wine, packer, launcher, main_program, work, runs)
    sweep_corpus = sized[-1][0]
    log(f"== window trade-off on {sweep_corpus}")
    rows = window_tradeoff(wine, args.native_build, launcher, corpora[sweep_corpus], work, 2)
    results["window"] = {"corpus": sweep_corpus, "rows": {str(k): v for k, v in rows.items()}}
    shutil.rmtree(wine.target_directory(), ignore_errors=True)

    first, last = sized[0][0], sized[-1][0]
    a, b = results["corpora"][first], results["corpora"][last]
    results["growth"] = {
        "from": first, "to": last,
        "content": b["stats"]["bytes"] / a["stats"]["bytes"], "files": b["stats"]["files"] / a["stats"]["files"],
    }
    for kind in KINDS:
        results["growth"][kind] = {
            figure: b["launcher"][kind][figure]["median"] / a["launcher"][kind][figure]["median"]
            for figure in ("cold", "warm")}
    results["derived"] = derived(results)
    results["seconds"] = time.perf_counter() - started
    # How busy the machine was, written beside the figures.
    results["load_average"] = {"before": load_before[0], "after": os.getloadavg()[0]}
    results["wine_retries"] = Wine.retries

    (results_dir / "results.json").write_text(json.dumps(results, indent=1) + "\n")
    write_markdown(results, results_dir / "results.md")
    write_plot(results, results_dir, work)
    log(f"== done in {results['seconds'] / 60:.1f} min: {results_dir / 'results.md'}, {results_dir / 'startup.png'}")


if __name__ == "__main__":
    sys.exit(main())
