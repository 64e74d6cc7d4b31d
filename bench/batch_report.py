#!/usr/bin/python3
"""Tables of bench/BATCH.md from kovra_bench_batch's JSON output.

Usage: bench/batch_report.py results.json [more.json ...] > tables.md
(a benchmark in a later file replaces the same one in an earlier file)
"""
import json
import re
import sys

SHAPES = [(200, 10, 1000), (1000, 8, 1000), (1000, 100, 1000),
          (2000, 500, 200), (500, 5000, 200), (4000, 50, 200)]
TARGETS = [6, 5, 45, 100, 200, 18]
PATHS = ["scalar", "sse2", "avx2", "avx512"]


def runs(paths):
    out = {}
    for path in paths:
        with open(path) as f:
            out.update(read(json.load(f)))
    return out


def read(data):
    out = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name = re.sub(r"/real_time(_median)?$", "", b["run_name"] if "run_name" in b else b["name"])
        if b.get("error_occurred"):
            continue
        out[name] = b
    return out


def ms(b):
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
    return b["real_time"] * scale


def main():
    r = runs(sys.argv[1:])
    print("| n | p | B | B teststat_ calls (ms) | one batch call (ms) | speed-up | target | "
          "of target | cyc/pair/rep | chains alone, cyc/pair/rep |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for s, ((n, p, b), target) in enumerate(zip(SHAPES, TARGETS)):
        single = r.get(f"BM_single_calls/shape:{s}")
        batch = r.get(f"BM_batch/shape:{s}/runner:-1")
        if not single or not batch:
            continue
        speedup = ms(single) / ms(batch)
        chains = r.get(f"BM_chains/n:{n}/B:{b}/lde:{b}/runner:-1")
        chain = f"{chains['cyc/pair_rep']:.3f}" if chains else "-"
        print(f"| {n} | {p} | {b} | {ms(single):.1f} | {ms(batch):.2f} | {speedup:.1f}x | "
              f"{target}x | {speedup / target:.2f} | {batch['cyc/pair_rep']:.3f} | {chain} |")
    print()
    print("Each path called directly, one batch call (ms):")
    print()
    print("| n | p | B | " + " | ".join(PATHS) + " |")
    print("|---|---|---|" + "---|" * len(PATHS))
    for s, (n, p, b) in enumerate(SHAPES):
        cells = []
        for i, _ in enumerate(PATHS):
            run = r.get(f"BM_batch/shape:{s}/runner:{i}")
            cells.append(f"{ms(run):.2f}" if run else "-")
        print(f"| {n} | {p} | {b} | " + " | ".join(cells) + " |")
    print()
    print("The chains alone (p = 0), cycles per pair and replicate:")
    print()
    print("| n | B | lde | e (MiB) | avx512 (dispatched) | avx2 |")
    print("|---|---|---|---|---|---|")
    rows = {}
    for name, b in r.items():
        m = re.match(r"BM_chains/n:(\d+)/B:(\d+)/lde:(\d+)/runner:(-?\d+)$", name)
        if m:
            n, rep, lde, runner = map(int, m.groups())
            rows.setdefault((n, rep, lde), {})[runner] = b
    for (n, rep, lde), cell in sorted(rows.items()):
        mib = cell[next(iter(cell))]["e_MiB"]
        fmt = lambda k: f"{cell[k]['cyc/pair_rep']:.3f}" if k in cell else "-"
        print(f"| {n} | {rep} | {lde} | {mib:.1f} | {fmt(-1)} | {fmt(2)} |")


if __name__ == "__main__":
    main()
