#!/usr/bin/python3
"""Updates and retirement under Wine, on the 250 MB corpus with one library
of about 1 MiB changed from version to version: the first start of v2 with
v1 in place against the warm start of v1 by its stamp and against a cold
start of v2 alone (medians), and the bytes the family's folder holds after
v1, v2 and v3 have each run and ended (hard links counted once), with a
file the app wrote into v1's folder. Prints the figures and writes
bench/updates.json; bench/run.sh --updates builds, boots Wine and calls it.

With --baseline-launcher EXE, v2 is also packed into that launcher (another
build's, of the same packed format) and the first starts of v2 with v1 in
place alternate between the two (this, baseline, this, …), so that a
machine whose load drifts weighs on both alike; the figures go to
bench/updates-baseline.json.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench import RACY_SECONDS, ROOT, SIZED_CORPORA, Wine, log, make_corpus, sized_build  # noqa: E402

FAMILY = "KorbixUpdates"
TEMPLATE = "{CACHE_DIR}\\" + FAMILY + "\\{VERSION}"


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--level", default="3")
    parser.add_argument("--windows-build", default=str(ROOT / "build/b-windows"))
    parser.add_argument("--native-build", default=str(ROOT / "build/b-native"))
    parser.add_argument("--work", default=str(ROOT / "build/bench"))
    parser.add_argument("--results", default=str(ROOT / "bench"))
    parser.add_argument("--baseline-launcher", help="another build's launcher.exe to measure v2's first start against")
    return parser.parse_args()


def changed_library(corpus):
    """The DLL of the corpus closest to 1 MiB."""
    dlls = [p for p in (corpus / "bin").iterdir() if p.is_file()]
    return min(dlls, key=lambda p: abs(p.stat().st_size - (1 << 20)))


def version_corpus(base, work, version):
    """A copy of `base` (hard links: read only) whose changed library has
    the version's own bytes appended."""
    folder = work / f"updates-v{version}"
    shutil.rmtree(folder, ignore_errors=True)
    shutil.copytree(base, folder, copy_function=os.link)
    library = folder / changed_library(base).relative_to(base)
    content = library.read_bytes()
    library.unlink()
    library.write_bytes(content + f"version {version}".encode() * 64)
    return folder


def pack(packer, launcher, corpus, exe, version, level):
    subprocess.run([str(packer), "pack", str(corpus), "app.exe", "-o", str(exe), "--launcher", str(launcher),
                    "--target", TEMPLATE, "--company", "Korbix Bench", "--product", "Updates",
                    "--version", f"{version}.0.0.0", "-l", level, "-j", "4", "-q"], check=True)


def family_folder(wine):
    users = wine.prefix / "drive_c/users"
    for user in sorted(users.iterdir()):
        local = user / "AppData/Local"
        if user.name != "Public" and local.is_dir():
            return local / FAMILY
    raise RuntimeError("no user folder in the Wine prefix")


def remove_version(folder, version):
    shutil.rmtree(folder / f"{version}.0.0.0", ignore_errors=True)
    for path in folder.glob(f"{version}.0.0.0.korbix-*"):
        shutil.rmtree(path) if path.is_dir() else path.unlink()


def bytes_once(folder):
    """Bytes of every file below `folder`, each hard-linked file once."""
    seen, total = set(), 0
    for path in folder.rglob("*"):
        info = path.lstat()
        if path.is_file() and not path.is_symlink() and (info.st_dev, info.st_ino) not in seen:
            seen.add((info.st_dev, info.st_ino))
            total += info.st_size
    return total


def tree_bytes(corpus):
    return sum(p.stat().st_size for p in corpus.rglob("*") if p.is_file() and p.name != ".definition")


def median_start(wine, exe, runs, prepare, *arguments):
    seconds = []
    for _ in range(runs):
        prepare()
        seconds.append(wine.timed_start(exe, *arguments)["seconds"])
    return statistics.median(seconds)


def against_baseline(args, wine, packer, work, folder, exes):
    """The first start of v2 with v1 in place, this launcher and the
    baseline's in turn; medians and the median of the rounds' ratios."""
    baseline = work / "updates-v2-baseline.exe"
    pack(packer, Path(args.baseline_launcher), work / "updates-v2", baseline, 2, args.level)
    shutil.rmtree(folder, ignore_errors=True)
    wine.timed_start(exes[1])
    time.sleep(RACY_SECONDS)
    wine.timed_start(exes[1])
    this, other = [], []
    for _ in range(args.runs):
        remove_version(folder, 2)
        this.append(wine.timed_start(exes[2]))
        remove_version(folder, 2)
        other.append(wine.timed_start(baseline))
    seconds = ([r["seconds"] for r in this], [r["seconds"] for r in other])
    peaks = ([r["peak_working_set"] / 2**20 for r in this], [r["peak_working_set"] / 2**20 for r in other])
    results = {
        "date": time.strftime("%Y-%m-%d"), "runs": args.runs, "level": args.level,
        "baseline_launcher": args.baseline_launcher,
        "first_v2_with_v1_s": statistics.median(seconds[0]),
        "baseline_first_v2_with_v1_s": statistics.median(seconds[1]),
        "this_over_baseline": statistics.median(a / b for a, b in zip(*seconds)),
        "peak_mib": statistics.median(peaks[0]), "baseline_peak_mib": statistics.median(peaks[1]),
        "rounds_this_s": seconds[0], "rounds_baseline_s": seconds[1], "load": os.getloadavg(),
    }
    for key, value in results.items():
        print(f"{key}: {value}")
    (Path(args.results) / "updates-baseline.json").write_text(json.dumps(results, indent=2) + "\n")


def main():
    args = parse_arguments()
    work = Path(args.work)
    work.mkdir(parents=True, exist_ok=True)
    wine = Wine(args.windows_build)
    launcher = wine.build / "launcher.exe"
    packer = Path(args.native_build) / "korbix-pack"
    name, binary_budget, text_budget = SIZED_CORPORA[-1]
    base = work / "corpora" / name
    log(f"== {name}")
    make_corpus(base, wine.build / "sample_app.exe", f"{name} {binary_budget} {text_budget}",
                sized_build(binary_budget, text_budget))
    exes = {}
    for version in (1, 2, 3):
        corpus = version_corpus(base, work, version)
        exes[version] = work / f"updates-v{version}.exe"
        log(f"   packing v{version} at -l {args.level}")
        pack(packer, launcher, corpus, exes[version], version, args.level)
    folder = family_folder(wine)
    if args.baseline_launcher:
        log("== first start of v2 with v1 in place, against the baseline launcher")
        against_baseline(args, wine, packer, work, folder, exes)
        return 0

    log("== warm start of v1 by its stamp")
    shutil.rmtree(folder, ignore_errors=True)
    wine.timed_start(exes[1])
    time.sleep(RACY_SECONDS)
    wine.timed_start(exes[1])  # stamps every file out of the racy window
    warm_v1 = median_start(wine, exes[1], args.runs, lambda: None)

    log("== first start of v2 with v1 in place")
    first_v2 = median_start(wine, exes[2], args.runs, lambda: remove_version(folder, 2))

    log("== cold start of v2 alone")
    cold_v2 = median_start(wine, exes[2], args.runs, lambda: shutil.rmtree(folder, ignore_errors=True))

    log("== v1, v2, v3 each run and ended")
    shutil.rmtree(folder, ignore_errors=True)
    settings = folder / "1.0.0.0" / "settings.ini"
    for version in (1, 2, 3):
        # The child lives on for a second: the old versions retire meanwhile.
        wine.timed_start(exes[version], "--sleep-ms=1500")
        if version == 1:
            settings.write_text("written by the app\n")
    one_tree = tree_bytes(work / "updates-v1")
    family_bytes = bytes_once(folder)

    results = {
        "date": time.strftime("%Y-%m-%d"), "runs": args.runs, "level": args.level, "corpus": name,
        "changed_library_bytes": changed_library(base).stat().st_size,
        "warm_v1_s": warm_v1, "first_v2_with_v1_s": first_v2, "cold_v2_alone_s": cold_v2,
        "first_over_warm": first_v2 / warm_v1, "first_over_cold": first_v2 / cold_v2,
        "one_tree_bytes": one_tree, "family_bytes_after_three": family_bytes,
        "family_over_tree": family_bytes / one_tree, "app_file_kept": settings.exists(),
        "versions_left": sorted(p.name for p in folder.iterdir() if p.is_dir() and "korbix" not in p.name),
        "load": os.getloadavg(),
    }
    for key, value in results.items():
        print(f"{key}: {value}")
    print(f"first start of v2 / warm start of v1: {results['first_over_warm']:.2f} (aim <= 2.5)")
    print(f"first start of v2 / cold start of v2 alone: {results['first_over_cold']:.2f} (aim <= 0.50)")
    print(f"family after v1, v2, v3 / one tree: {results['family_over_tree']:.3f} (aim <= 1.10)")
    (Path(args.results) / "updates.json").write_text(json.dumps(results, indent=2) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
