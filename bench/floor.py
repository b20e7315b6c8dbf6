#!/usr/bin/python3
"""Warm starts by the tree's stamp against the two-process floor, this
launcher beside another build of it: each corpus is packed into both
launchers (each build's own packer), both are started until their stamps
are sound, then the three are started in turn, N times: this launcher, the
other, this launcher again with a target of a version family (the
version's folder named by {VERSION}: its start also marks the tree as
running and starts the retiring of old versions), and the floor
(bench_floor_stub, kernel32 alone, starting the main program in place and
waiting for it). Times and peak working sets come from
bench_runner under Wine; medians are quoted. A cold start of each (target
and stamp removed) is timed too, fewer times.

    bash bench/run.sh --floor --baseline DIR [--runs 9] [--cold-runs 3]

DIR is another checkout whose build/windows and build/native were built by
its own scripts. Writes bench/floor.json and bench/floor.md."""

import argparse
import json
import shutil
import statistics
import sys
import time
from pathlib import Path

import bench

KINDS = ("this", "other", "family")
# The version the family's pack is given; its target's last folder ends in it.
FAMILY_VERSION = "1.0.0.0"


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--baseline", required=True, help="another checkout, built (build/windows, build/native)")
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--cold-runs", type=int, default=3)
    parser.add_argument("--corpora", nargs="*", default=["app-250mb", "tiny-10k"])
    parser.add_argument("--windows-build", default=str(bench.ROOT / "build/b-windows"))
    parser.add_argument("--native-build", default=str(bench.ROOT / "build/b-native"))
    parser.add_argument("--work", default=str(bench.ROOT / "build/bench"))
    parser.add_argument("--results", default=str(bench.ROOT / "bench"))
    return parser.parse_args()


def make_corpora(work, main_program, names):
    corpora = {}
    for name, binary_budget, text_budget in bench.SIZED_CORPORA:
        if name in names:
            directory = work / "corpora" / name
            bench.make_corpus(directory, main_program, f"{name} {binary_budget} {text_budget}",
                              bench.sized_build(binary_budget, text_budget))
            corpora[name] = directory
    if "tiny-10k" in names:
        directory = work / "corpora" / "tiny-10k"
        bench.make_corpus(directory, main_program, f"tiny {bench.TINY_FILES}", bench.tiny_build)
        corpora["tiny-10k"] = directory
    return corpora


def local_app_data(wine):
    return wine.target_directory().parent.parent


def median(values):
    return statistics.median(values)


def measure(wine, exes, targets, main_program_of, runs, cold_runs):
    """Interleaved starts: cold ones first (target and stamp removed), then
    the warm ones by a sound stamp, each round this, other, family and the
    floor, the order turned by one each round."""
    stub = wine.build / "bench_floor_stub.exe"
    figures = {kind: {"cold": [], "cold_peak": [], "warm": [], "warm_peak": []} for kind in KINDS}
    figures["floor"] = {"warm": [], "warm_peak": []}
    for _ in range(cold_runs):
        for kind in KINDS:
            shutil.rmtree(targets[kind], ignore_errors=True)
            Path(str(targets[kind]) + ".korbix-stamp").unlink(missing_ok=True)
            report = wine.timed_start(exes[kind])
            figures[kind]["cold"].append(report["seconds"])
            figures[kind]["cold_peak"].append(report["peak_working_set"])
    # The first warm start reads the files just written (racy) and stamps
    # them again; from the next on, the stamp alone decides.
    time.sleep(bench.RACY_SECONDS)
    for kind in KINDS:
        wine.timed_start(exes[kind])
    # Each round starts one place later in the order, so that no kind
    # always follows the same other one.
    order = list(KINDS) + ["floor"]
    for round_number in range(runs):
        shift = round_number % len(order)
        for kind in order[shift:] + order[:shift]:
            if kind == "floor":
                report = wine.timed_start(stub, wine.path(main_program_of("this")))
            else:
                report = wine.timed_start(exes[kind])
            figures[kind]["warm"].append(report["seconds"])
            figures[kind]["warm_peak"].append(report["peak_working_set"])
    return figures


def summarised(figures):
    return {kind: {figure: {"median": median(v), "min": min(v), "max": max(v), "values": v}
                   for figure, v in entry.items() if v}
            for kind, entry in figures.items()}


def round_ratios(raw):
    """The ratios of each round's own starts, which share that moment's load."""
    warm = {kind: raw[kind]["warm"] for kind in ("this", "family", "floor")}
    pairs = {"this/floor": ("this", "floor"), "family/floor": ("family", "floor"), "family/this": ("family", "this")}
    return {label: [a / b for a, b in zip(warm[top], warm[bottom])] for label, (top, bottom) in pairs.items()}


def spread(values):
    """Median of the rounds' ratios and their range."""
    return f"rounds {median(values):.2f}, {min(values):.2f}–{max(values):.2f}"


def write_markdown(results, path):
    lines = [f"# Warm starts by the stamp against the two-process floor ({results['date']})", "",
             f"Under Wine; medians of {results['runs']} interleaved starts (cold: {results['cold_runs']}), in ms; "
             f"this launcher {results['launcher_bytes']['this']:,} bytes, the other "
             f"({results['baseline']}) {results['launcher_bytes']['other']:,}. {results['machine']}", "",
             "| corpus | floor | warm, this | warm, other | warm, family | this / floor | other / floor | this / other "
             "| family / floor | family / this | cold, this | cold, other | warm peak, this | warm peak, other "
             "| cold peak, this | cold peak, other |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for name, c in results["corpora"].items():
        f = c["figures"]
        floor, this, other = f["floor"]["warm"]["median"], f["this"]["warm"]["median"], f["other"]["warm"]["median"]
        family = f["family"]["warm"]["median"]
        ratios = c["round_ratios"]
        lines.append(
            f"| {name} | {floor * 1000:.1f} | {this * 1000:.1f} | {other * 1000:.1f} | {family * 1000:.1f} "
            f"| {this / floor:.2f} ({spread(ratios['this/floor'])}) | {other / floor:.2f} "
            f"| {this / other:.2f} | {family / floor:.2f} ({spread(ratios['family/floor'])}) "
            f"| {family / this:.2f} ({spread(ratios['family/this'])}) | {f['this']['cold']['median'] * 1000:.0f} "
            f"| {f['other']['cold']['median'] * 1000:.0f} | {bench.mib(f['this']['warm_peak']['max'])} MiB "
            f"| {bench.mib(f['other']['warm_peak']['max'])} MiB | {bench.mib(f['this']['cold_peak']['max'])} MiB "
            f"| {bench.mib(f['other']['cold_peak']['max'])} MiB |")
    lines.append("")
    path.write_text("\n".join(lines) + "\n")


def main():
    args = parse_arguments()
    work = Path(args.work)
    work.mkdir(parents=True, exist_ok=True)
    wine = bench.Wine(args.windows_build)
    baseline = Path(args.baseline).resolve()
    launchers = {"this": wine.build / "launcher.exe", "other": baseline / "build/windows/launcher.exe"}
    packers = {"this": Path(args.native_build) / "korbix-pack", "other": baseline / "build/native/korbix-pack"}
    launchers["family"], packers["family"] = launchers["this"], packers["this"]
    main_program = wine.build / "sample_app.exe"
    local = local_app_data(wine)
    results = {"date": time.strftime("%Y-%m-%d %H:%M"), "runs": args.runs, "cold_runs": args.cold_runs,
               "baseline": baseline.name, "machine": bench.machine(),
               "launcher_bytes": {k: launchers[k].stat().st_size for k in ("this", "other")}, "corpora": {}}
    for name, directory in make_corpora(work, main_program, args.corpora).items():
        exes, targets = {}, {}
        for kind in KINDS:
            family = kind == "family"
            template = f"{{CACHE_DIR}}\\KorbixFloor\\{name}-{kind}" + ("-{VERSION}" if family else "")
            targets[kind] = local / "KorbixFloor" / (f"{name}-{kind}" + (f"-{FAMILY_VERSION}" if family else ""))
            exes[kind] = work / f"floor-{name}-{kind}.exe"
            bench.measured([str(packers[kind]), "pack", str(directory), "app.exe", "-o", str(exes[kind]),
                            "--launcher", str(launchers[kind]), "-q", "--target", template]
                           + (["--version", FAMILY_VERSION] if family else []))
        bench.log(f"== {name}: {args.cold_runs} cold and {args.runs} warm starts of each, the floor beside")
        raw = measure(wine, exes, targets, lambda kind: targets[kind] / "app.exe", args.runs, args.cold_runs)
        figures = summarised(raw)
        f = figures
        bench.log(f"   floor {f['floor']['warm']['median'] * 1000:.1f} ms; warm this "
                  f"{f['this']['warm']['median'] * 1000:.1f} ms, other {f['other']['warm']['median'] * 1000:.1f} ms, "
                  f"family {f['family']['warm']['median'] * 1000:.1f} ms; "
                  f"cold this {f['this']['cold']['median'] * 1000:.0f} ms, other "
                  f"{f['other']['cold']['median'] * 1000:.0f} ms")
        results["corpora"][name] = {"stats": bench.corpus_stats(directory), "figures": figures,
                                    "round_ratios": round_ratios(raw),
                                    "exe_bytes": {k: v.stat().st_size for k, v in exes.items()}}
        for kind in KINDS:
            exes[kind].unlink()
            shutil.rmtree(targets[kind], ignore_errors=True)
            for beside in (".korbix-stamp", ".korbix-version", ".korbix-running"):
                Path(str(targets[kind]) + beside).unlink(missing_ok=True)
    results_dir = Path(args.results)
    (results_dir / "floor.json").write_text(json.dumps(results, indent=1) + "\n")
    write_markdown(results, results_dir / "floor.md")
    bench.log(f"== done: {results_dir / 'floor.md'}")


if __name__ == "__main__":
    sys.exit(main())
