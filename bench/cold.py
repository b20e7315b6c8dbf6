#!/usr/bin/python3
"""Cold starts (target and stamp removed before each) of this launcher
against another build of it and against the same tree packed --no-index:
each corpus is packed into this launcher with the record list and without
it, and into the other launcher by the other build's own packer; the three
are started in turn, N times. Times and peak working sets come from
bench_runner under Wine; medians are quoted, with the ratios of each round.

    bash bench/run.sh --cold --baseline DIR [--runs 9] [--label NAME]
    taskset -c 0,1 bash bench/run.sh --cold --baseline DIR --label 2-cores

DIR is another checkout whose build/windows and build/native were built by
its own scripts. Writes bench/cold-<label>.json and bench/cold-<label>.md."""

import argparse
import json
import os
import shutil
import statistics
import sys
import time
from pathlib import Path

import bench
import floor

KINDS = ("this", "other", "no_index")


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--baseline", required=True, help="another checkout, built (build/windows, build/native)")
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--label", default="all-cores")
    parser.add_argument("--level", default="3", help="the packers' zstd level (both packers, the same)")
    parser.add_argument("--corpora", nargs="*", default=["app-250mb", "tiny-10k"])
    parser.add_argument("--windows-build", default=str(bench.ROOT / "build/b-windows"))
    parser.add_argument("--native-build", default=str(bench.ROOT / "build/b-native"))
    parser.add_argument("--work", default=str(bench.ROOT / "build/bench"))
    parser.add_argument("--results", default=str(bench.ROOT / "bench"))
    return parser.parse_args()


def remove_tree(target):
    shutil.rmtree(target, ignore_errors=True)
    Path(str(target) + ".korbix-stamp").unlink(missing_ok=True)


def measure(wine, exes, targets, runs):
    figures = {kind: {"cold": [], "cold_peak": []} for kind in KINDS}
    for kind in KINDS:  # a start of each first, not counted
        remove_tree(targets[kind])
        wine.timed_start(exes[kind])
    for _ in range(runs):
        for kind in KINDS:
            remove_tree(targets[kind])
            report = wine.timed_start(exes[kind])
            figures[kind]["cold"].append(report["seconds"])
            figures[kind]["cold_peak"].append(report["peak_working_set"])
    return figures


def ratios(figures, over):
    pairs = [a / b for a, b in zip(figures["this"]["cold"], figures[over]["cold"])]
    return {"median": statistics.median(pairs), "min": min(pairs), "max": max(pairs)}


def write_markdown(results, path):
    lines = [f"# Cold starts ({results['label']}, {results['date']})", "",
             f"Under Wine; medians of {results['runs']} interleaved cold starts, in ms; zstd level {results['level']}; CPUs available: "
             f"{results['cpus']}; this launcher {results['launcher_bytes']['this']:,} bytes, the other "
             f"({results['baseline']}) {results['launcher_bytes']['other']:,}. {results['machine']}", "",
             "| corpus | cold, this | cold, other | cold, this `--no-index` | this / other (pairs) "
             "| this / `--no-index` (pairs) | cold peak, this | cold peak, other |",
             "|---|---:|---:|---:|---:|---:|---:|---:|"]
    for name, c in results["corpora"].items():
        f, r = c["figures"], c["ratios"]
        lines.append(
            f"| {name} | {f['this']['cold']['median'] * 1000:.0f} | {f['other']['cold']['median'] * 1000:.0f} "
            f"| {f['no_index']['cold']['median'] * 1000:.0f} "
            f"| {r['other']['median']:.2f} ({r['other']['min']:.2f}–{r['other']['max']:.2f}) "
            f"| {r['no_index']['median']:.2f} ({r['no_index']['min']:.2f}–{r['no_index']['max']:.2f}) "
            f"| {bench.mib(f['this']['cold_peak']['max'])} MiB | {bench.mib(f['other']['cold_peak']['max'])} MiB |")
    lines.append("")
    path.write_text("\n".join(lines) + "\n")


def main():
    args = parse_arguments()
    work = Path(args.work)
    work.mkdir(parents=True, exist_ok=True)
    wine = bench.Wine(args.windows_build)
    baseline = Path(args.baseline).resolve()
    launchers = {"this": wine.build / "launcher.exe", "other": baseline / "build/windows/launcher.exe"}
    launchers["no_index"] = launchers["this"]
    packers = {"this": Path(args.native_build) / "korbix-pack", "other": baseline / "build/native/korbix-pack"}
    packers["no_index"] = packers["this"]
    local = floor.local_app_data(wine)
    results = {"date": time.strftime("%Y-%m-%d %H:%M"), "runs": args.runs, "label": args.label, "level": args.level,
               "cpus": len(os.sched_getaffinity(0)), "baseline": baseline.name, "machine": bench.machine(),
               "launcher_bytes": {k: v.stat().st_size for k, v in launchers.items()}, "corpora": {}}
    for name, directory in floor.make_corpora(work, wine.build / "sample_app.exe", args.corpora).items():
        exes, targets = {}, {}
        for kind in KINDS:
            targets[kind] = local / "KorbixCold" / f"{name}-{kind}"
            exes[kind] = work / f"cold-{name}-{kind}.exe"
            bench.measured([str(packers[kind]), "pack", str(directory), "app.exe", "-o", str(exes[kind]),
                            "--launcher", str(launchers[kind]), "-q", "-l", args.level, "--target",
                            f"{{CACHE_DIR}}\\KorbixCold\\{name}-{kind}"] + (["--no-index"] if kind == "no_index" else []))
        bench.log(f"== {name}: {args.runs} cold starts of each ({args.label})")
        figures = floor.summarised(measure(wine, exes, targets, args.runs))
        raw = {kind: {"cold": figures[kind]["cold"]["values"]} for kind in KINDS}
        r = {"other": ratios(raw, "other"), "no_index": ratios(raw, "no_index")}
        bench.log(f"   this {figures['this']['cold']['median'] * 1000:.0f} ms, other "
                  f"{figures['other']['cold']['median'] * 1000:.0f} ms, --no-index "
                  f"{figures['no_index']['cold']['median'] * 1000:.0f} ms; this/other {r['other']['median']:.2f}, "
                  f"this/--no-index {r['no_index']['median']:.2f}")
        results["corpora"][name] = {"stats": bench.corpus_stats(directory), "figures": figures, "ratios": r,
                                    "exe_bytes": {k: v.stat().st_size for k, v in exes.items()}}
        for kind in KINDS:
            exes[kind].unlink()
            remove_tree(targets[kind])
    results_dir = Path(args.results)
    (results_dir / f"cold-{args.label}.json").write_text(json.dumps(results, indent=1) + "\n")
    write_markdown(results, results_dir / f"cold-{args.label}.md")
    bench.log(f"== done: {results_dir / f'cold-{args.label}.md'}")


if __name__ == "__main__":
    sys.exit(main())
