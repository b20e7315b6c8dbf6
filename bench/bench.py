#!/usr/bin/python3
"""The benchmark proper; bench/run.sh builds the programs, boots Wine and
calls this. It makes the corpora from installed files, packs them, times
the launcher and its reference work under Wine and natively, and writes
bench/results.json, bench/results.md and bench/startup.png.

Every figure is printed and written, none is judged: the aims are shown
beside the measured values for the reader."""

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
        self.wine = "/usr/lib/wine/wine64"
        self.prefix = Path(os.environ["WINEPREFIX"])

    @staticmethod
    def path(linux_path):
        return "Z:" + str(Path(linux_path).resolve()).replace("/", "\\")

    def run(self, exe, *arguments):
        result = subprocess.run([self.wine, str(exe), *arguments], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        if result.returncode != 0:
            raise RuntimeError(f"{exe} failed ({result.returncode}): {result.stderr.decode(errors='replace')}")
        return result.stdout.decode()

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
    """The window the decoder must keep, from the frame header."""
    with open(container, "rb") as f:
        head = f.read(3 + 4 + 1 + 1 + 8)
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


# ---- the measurements ---------------------------------------------------------


def pack_figures(packer, launcher, corpus, exe, work):
    seconds, peak, _ = measured([str(packer), "pack", str(corpus), "app.exe", "-o", str(exe),
                                 "--launcher", str(launcher), "-q"])
    tar = work / (corpus.name + ".tar")
    subprocess.run(["tar", "--sort=name", "--owner=0", "--group=0", "--numeric-owner", "--exclude=.definition",
                    "-cf", str(tar), "-C", str(corpus), "."], check=True)
    zst = work / (corpus.name + ".tar.zst")
    z_seconds, z_peak, _ = measured(["zstd", "-19", "-T0", "--long=27", "-q", "-f", str(tar), "-o", str(zst)])
    figures = {
        "packer_seconds": seconds, "packer_peak_rss": peak, "exe_bytes": exe.stat().st_size,
        "tar_bytes": tar.stat().st_size, "zstd_seconds": z_seconds, "zstd_peak_rss": z_peak,
        "zstd_bytes": zst.stat().st_size,
    }
    tar.unlink()
    zst.unlink()
    return figures


def damage(path):
    with open(path, "r+b") as f:
        f.seek(path.stat().st_size // 2)
        byte = f.read(1)
        f.seek(-1, 1)
        f.write(bytes([byte[0] ^ 0xFF]))


def launcher_figures(wine, exe, payload, corpus, runs, native_build, work):
    target = wine.target_directory()
    largest = corpus_stats(corpus)["largest"]
    fresh = wine.prefix / "drive_c/bench-write"
    out = {}

    def starts(prepare):
        times, peaks = [], []
        for _ in range(runs):
            prepare()
            report = wine.timed_start(exe)
            times.append(report["seconds"])
            peaks.append(report["peak_working_set"])
        return summary(times), summary(peaks)

    out["cold"], out["cold_peak"] = starts(lambda: shutil.rmtree(target, ignore_errors=True))
    out["warm"], out["warm_peak"] = starts(lambda: None)
    out["repair"], out["repair_peak"] = starts(lambda: damage(target / largest))

    def reference(mode, directory=None, prepare=lambda: None, inner=False):
        totals = []
        for _ in range(runs):
            prepare()
            outer = wine.timed_start(wine.build / "bench_limits.exe", mode, wine.path(payload),
                                     *([wine.path(directory)] if directory else []))
            totals.append(outer["seconds"])
        result = summary(totals)
        if inner:
            # One more run without the runner, for the work's own time and
            # its counts (the files decode-mapped finds not current).
            prepare()
            result["inner"] = json.loads(wine.run(wine.build / "bench_limits.exe", mode, wine.path(payload),
                                                  *([wine.path(directory)] if directory else []))
                                         .strip().splitlines()[-1])
        return result

    out["decode"] = reference("decode", inner=True)
    out["decode_crc"] = reference("decode-crc")
    out["decode_write"] = reference("decode-write", fresh, lambda: shutil.rmtree(fresh, ignore_errors=True))
    out["decode_mapped"] = reference("decode-mapped", target, inner=True)
    shutil.rmtree(fresh, ignore_errors=True)

    native = Path(native_build) / "bench_native_limits"
    for mode, argument in (("decode", payload), ("crc-mapped", target), ("crc-read", target)):
        values = []
        for _ in range(runs):
            _, _, line = measured([str(native), mode, str(argument)])
            values.append(json.loads(line)["work_seconds"])
        out["native_" + mode.replace("-", "_")] = summary(values)
    return out


def fixed_cost(wine, packer, launcher, main_program, work, runs):
    folder = work / "corpora" / "one-file"
    make_corpus(folder, main_program, "one-file", lambda d: None)
    exe = work / "one-file.exe"
    measured([str(packer), "pack", str(folder), "app.exe", "-o", str(exe), "--launcher", str(launcher), "-q"])
    target = wine.target_directory()
    shutil.rmtree(target, ignore_errors=True)
    wine.timed_start(exe)  # puts app.exe in place
    launcher_times, launcher_peaks, direct_times, direct_peaks = [], [], [], []
    for _ in range(max(runs, 10)):
        report = wine.timed_start(exe)
        launcher_times.append(report["seconds"])
        launcher_peaks.append(report["peak_working_set"])
        report = wine.timed_start(target / "app.exe")
        direct_times.append(report["seconds"])
        direct_peaks.append(report["peak_working_set"])
    return {"launcher": summary(launcher_times), "direct": summary(direct_times),
            "launcher_peak": summary(launcher_peaks), "direct_peak": summary(direct_peaks),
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


def derived(results):
    """The ratios against the aims, per corpus."""
    direct = results["fixed_cost"]["direct"]["median"]
    rows = {}
    for name, c in results["corpora"].items():
        L = c["launcher"]
        window = c["window_bytes"]
        payload = c["payload_bytes"]
        peak = max(L["cold_peak"]["max"], L["warm_peak"]["max"], L["repair_peak"]["max"])
        rows[name] = {
            "warm_ratio": ratio(L["warm"]["median"], L["decode_mapped"]["median"]),
            "warm_ratio_net": ratio(L["warm"]["median"] - direct, L["decode_mapped"]["median"]),
            "cold_ratio": ratio(L["cold"]["median"], L["decode_write"]["median"]),
            "cold_ratio_net": ratio(L["cold"]["median"] - direct, L["decode_write"]["median"]),
            "peak": peak,
            "peak_allowance": window + payload + 16 * MiB,
            "peak_over_window_payload": peak - window - payload,
            "payload_vs_zstd": ratio(payload, c["pack"]["zstd_bytes"]),
        }
    return rows


def load_text(results):
    load = results.get("load_average")
    text = f"The run took {results['seconds'] / 60:.1f} min"
    if load:
        text += (f"; load average (1 min) {load['before']:.1f} before it, {load['after']:.1f} after it"
                 f"{' (' + load['note'] + ')' if load.get('note') else ''}")
    return text + "."


def write_markdown(results, path):
    m = results["machine"]
    d = results["derived"]
    corpora = results["corpora"]
    lines = [
        "# Benchmark results",
        "",
        f"Written by `bash bench/run.sh{' --quick' if results['quick'] else ''}` on {results['date']}; "
        f"{results['runs']} runs per start-up figure, median with the lowest and highest run in brackets, "
        "times in milliseconds. Start-up times are wall times from CreateProcessW to the end of the process, "
        "taken by a Windows runner under Wine; the Windows reference programs are started by the same runner, "
        "so they pay the same process start. Native figures are the work alone, timed inside the program.",
        "",
        f"Machine: {m['cpu']}, {m['cores']} cores ({m['hypervisor']} guest), {m['memory_gib']} GiB memory, "
        f"Linux {m['kernel']}, {m['wine']}, {m['zstd'].strip(' *')}. " + load_text(results),
        "",
        "## Corpora",
        "",
        "| corpus | files | content MiB | payload MiB | window MiB | largest file |",
        "|---|---:|---:|---:|---:|---|",
    ]
    for name, c in corpora.items():
        s = c["stats"]
        lines.append(f"| {name} | {s['files']} | {mib(s['bytes'])} | {mib(c['payload_bytes'])} | "
                     f"{mib(c['window_bytes'])} | {s['largest']} ({mib(s['largest_bytes'])} MiB) |")
    lines += ["", "Sized corpora: the sample application as `app.exe`, Wine's own PE DLLs (in name order) in "
              "`bin\\`, Python sources from the machine in `lib\\`. The tiny-files tree: `app.exe` and 10,000 "
              "files of 64–1024 bytes cut from the same sources, 100 to a folder.", ""]

    lines += ["## Launcher start-up under Wine", "",
              "| corpus | cold | warm | repair (largest file damaged) |", "|---|---:|---:|---:|"]
    for name, c in corpora.items():
        L = c["launcher"]
        lines.append(f"| {name} | {cell(L['cold'])} | {cell(L['warm'])} | {cell(L['repair'])} |")
    f = results["fixed_cost"]
    lines += ["", f"Fixed cost (one-file payload, warm): launcher {cell(f['launcher'])} against starting the "
              f"main program directly {cell(f['direct'])}: {ms(f['launcher']['median'] - f['direct']['median'])} ms "
              f"for the launcher's own process, its payload check and the child's start.", ""]

    lines += ["## Reference work (the limits)", "",
              "| corpus | Wine: decode | decode + CRC-32 | decode + write | decode + CRC-32 of files in place (mapped) "
              "| native: decode | native CRC-32 mapped | native CRC-32 read |",
              "|---|---:|---:|---:|---:|---:|---:|---:|"]
    for name, c in corpora.items():
        L = c["launcher"]
        lines.append(f"| {name} | {cell(L['decode'])} | {cell(L['decode_crc'])} | {cell(L['decode_write'])} | "
                     f"{cell(L['decode_mapped'])} | {cell(L['native_decode'])} | {cell(L['native_crc_mapped'])} | "
                     f"{cell(L['native_crc_read'])} |")
    lines += ["", "The Wine columns include one process start, as the launcher's figures do; the native ones "
              "are the work alone. The Windows decode alone, timed inside its process: " +
              ", ".join(f"{name} {ms(c['launcher']['decode']['inner']['work_seconds'])} ms"
                        for name, c in corpora.items()) + ".", "",
              "Files that decode-mapped finds not current in a warm tree, as the launcher's check sees them "
              "(empty files: an empty file cannot be mapped, so it never counts as current and is written "
              "again at every start): " +
              ", ".join(f"{name} {c['launcher']['decode_mapped']['inner']['mismatches']}"
                        for name, c in corpora.items()) + ".", ""]

    lines += ["## Against the aims", "",
              "Ratios of medians. *net* takes the main program's own start (started directly: "
              f"{ms(f['direct']['median'])} ms) off the launcher's time, since the reference programs start no child.",
              "",
              "| corpus | warm / (decode + CRC mapped) | net | aim | cold / (decode + write) | net | aim | "
              "peak working set MiB | window + payload + 16 MiB | payload / zstd on tar | aim |",
              "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for name, r in d.items():
        lines.append(f"| {name} | {r['warm_ratio']:.2f} | {r['warm_ratio_net']:.2f} | ≤ 1.10 | "
                     f"{r['cold_ratio']:.2f} | {r['cold_ratio_net']:.2f} | ≤ 1.15 | {mib(r['peak'])} | "
                     f"{mib(r['peak_allowance'])} | {r['payload_vs_zstd']:.4f} | ≤ 1.01 |")
    lines += ["", "Peak working set: the highest of all cold, warm and repair runs, sampled every 2 ms by the "
              "runner (Wine reports no counters once a process has ended).", ""]

    lines += ["## Growth", "", "| corpus | cold ms per MiB | warm ms per MiB | cold µs per file | warm µs per file |",
              "|---|---:|---:|---:|---:|"]
    for name, c in corpora.items():
        L, s = c["launcher"], c["stats"]
        lines.append(f"| {name} | {L['cold']['median'] * 1000 / (s['bytes'] / MiB):.2f} | "
                     f"{L['warm']['median'] * 1000 / (s['bytes'] / MiB):.2f} | "
                     f"{L['cold']['median'] * 1e6 / s['files']:.0f} | {L['warm']['median'] * 1e6 / s['files']:.0f} |")
    g = results.get("growth")
    if g:
        lines += ["", f"From {g['from']} to {g['to']}: content × {g['content']:.2f}, files × {g['files']:.2f}; "
                  f"cold × {g['cold']:.2f}, warm × {g['warm']:.2f}."]
    lines.append("")

    lines += ["## Packer against zstd on a tar of the same tree", "",
              "| corpus | packer s | packer peak MiB | payload bytes | zstd -19 -T0 --long=27 s | zstd peak MiB | "
              "tar.zst bytes | payload / tar.zst |", "|---|---:|---:|---:|---:|---:|---:|---:|"]
    for name, c in corpora.items():
        p = c["pack"]
        lines.append(f"| {name} | {p['packer_seconds']:.1f} | {mib(p['packer_peak_rss'])} | {c['payload_bytes']} | "
                     f"{p['zstd_seconds']:.1f} | {mib(p['zstd_peak_rss'])} | {p['zstd_bytes']} | "
                     f"{c['payload_bytes'] / p['zstd_bytes']:.4f} |")
    lines += ["", f"Packer: `{results['packer']}`, one run per corpus, default settings (level 19, "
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
              "matching) with the window capped at 2^N; the decoder keeps min(window, content). Two cold starts "
              "and one warm start each.", "",
              "![start-up time against payload size](startup.png)", ""]
    Path(path).write_text("\n".join(lines))


def write_plot(results, directory, work):
    data = work / "startup.dat"
    rows = []
    for name, c in results["corpora"].items():
        if name.startswith("tiny"):
            continue
        L = c["launcher"]
        rows.append([c["payload_bytes"] / MiB] + [L[k]["median"] for k in
                    ("cold", "warm", "repair", "decode", "decode_crc", "decode_write", "decode_mapped")] +
                    [L["native_decode"]["median"]])
    rows.sort()
    data.write_text("\n".join(" ".join(f"{v:.6f}" for v in r) for r in rows) + "\n")
    script = f"""
set terminal pngcairo size 900,560 noenhanced font ",10"
set output "{directory / 'startup.png'}"
set title "Launcher start-up under Wine against payload size (medians)"
set xlabel "payload (MiB)"
set ylabel "seconds"
set key top left
set grid
plot "{data}" using 1:2 with linespoints lw 2 title "cold start", \\
     "" using 1:3 with linespoints lw 2 title "warm start", \\
     "" using 1:4 with linespoints title "repair start", \\
     "" using 1:7 with linespoints dt 2 title "limit: decode + write", \\
     "" using 1:8 with linespoints dt 2 title "limit: decode + CRC-32 of files in place", \\
     "" using 1:6 with linespoints dt 3 title "limit: decode + CRC-32", \\
     "" using 1:5 with linespoints dt 3 title "limit: decode", \\
     "" using 1:9 with linespoints dt 4 title "native decode (work only)"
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
        log(f"== {name}: {stats['files']} files, {mib(stats['bytes'])} MiB; packing")
        exe = work / f"{name}.exe"
        pack = pack_figures(packer, launcher, directory, exe, work)
        payload = work / f"{name}.bin"
        payload_bytes = extract_payload(exe, payload)
        log(f"   payload {mib(payload_bytes)} MiB in {pack['packer_seconds']:.1f} s; zstd on the tar "
            f"{mib(pack['zstd_bytes'])} MiB in {pack['zstd_seconds']:.1f} s; starting it {runs} times each way")
        figures = launcher_figures(wine, exe, payload, directory, runs, args.native_build, work)
        log(f"   cold {ms(figures['cold']['median'])} ms, warm {ms(figures['warm']['median'])} ms, "
            f"decode + write {ms(figures['decode_write']['median'])} ms, "
            f"decode + CRC mapped {ms(figures['decode_mapped']['median'])} ms")
        results["corpora"][name] = {"stats": stats, "pack": pack, "payload_bytes": payload_bytes,
                                    "window_bytes": frame_window(payload), "launcher": figures}
        payload.unlink()
        exe.unlink()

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
        "cold": b["launcher"]["cold"]["median"] / a["launcher"]["cold"]["median"],
        "warm": b["launcher"]["warm"]["median"] / a["launcher"]["warm"]["median"],
    }
    results["derived"] = derived(results)
    results["seconds"] = time.perf_counter() - started
    # Wine and the timings are sensitive to other work on the machine, so
    # the reader is told how busy it was.
    results["load_average"] = {"before": load_before[0], "after": os.getloadavg()[0]}

    (results_dir / "results.json").write_text(json.dumps(results, indent=1) + "\n")
    write_markdown(results, results_dir / "results.md")
    write_plot(results, results_dir, work)
    log(f"== done in {results['seconds'] / 60:.1f} min: {results_dir / 'results.md'}, {results_dir / 'startup.png'}")


if __name__ == "__main__":
    sys.exit(main())
