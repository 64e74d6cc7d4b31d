"""Tables (Markdown), a plot and a compact summary from the JSON of bench/run.sh.

usage: /usr/bin/python3 bench/report.py results.json tables.md speed.png [summary.json]

Uses the median of the repetitions of every benchmark. The fractions of the
bound are the benchmark's own `of_bound` (the peak measured in the run) and
`of_doc_bound` (the documented peak) counters; speed-ups are median time over
median time: of the reference loop, or of the baseline build ("today"), over
the route.
"""
import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

TESTSTAT_GRID = [(200, 10), (1000, 1), (1000, 8), (1000, 100), (2000, 500), (4000, 50),
                 (500, 5000), (10000, 2)]
TESTSTAT_TINY = [(2, 1), (2, 2), (3, 1), (3, 2), (8, 1), (8, 2)]
GENERX_GRID = [(1000000, 1), (1000000, 4), (1000000, 64), (100000, 1000), (10000000, 16)]
GENERX_TINY = [(1, 1), (1, 2), (3, 1), (3, 2), (8, 1), (8, 2)]
PATHS = ["sse2", "avx2", "avx512"]


def load(path):
    with open(path) as f:
        data = json.load(f)
    rows = {}
    for b in data["benchmarks"]:
        if b.get("aggregate_name") != "median" or "error_occurred" in b:
            continue
        rows[b["run_name"].removesuffix("/real_time")] = b
    return data["context"], rows


def get(rows, routine, route, a, b):
    return rows.get(f"{routine}/{route}/{a}/{b}")


def fmt_time(ns):
    if ns is None:
        return "–"
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if ns >= scale:
            return f"{ns / scale:.3g} {unit}"
    return f"{ns:.3g} ns"


def fmt(v, style=".2f"):
    return "–" if v is None else format(v, style)


def ratio(num, den):
    if num is None or den is None:
        return None
    return num["real_time"] / den["real_time"]


def counter(row, name):
    return None if row is None else row.get(name)


def tiny_table(rows, routine, shapes, names, heading):
    """Time per call of the entry point against the reference loop."""
    out = ["", heading, "",
           f"| {names[0]} | {names[1]} | reference | today | entry | entry / reference |",
           "|---|---|---|---|---|---|"]
    for a, b in shapes:
        ref = get(rows, routine, "reference", a, b)
        today = get(rows, routine, "today", a, b)
        ent = get(rows, routine, "entry", a, b)
        out.append(f"| {a} | {b} | {fmt_time(ref and ref['real_time'])} "
                   f"| {fmt_time(today and today['real_time'])} "
                   f"| {fmt_time(ent and ent['real_time'])} | {fmt(ratio(ent, ref))} |")
    return out


def today_table(rows, routine, grid, names):
    """This build against the baseline build, as ratios of median times."""
    out = [f"| {names[0]} | {names[1]} | today | entry | entry vs today | avx2 vs today's avx2 "
           "| avx512 vs today's avx512 |", "|---|---|---|---|---|---|---|"]
    for a, b in grid:
        today = get(rows, routine, "today", a, b)
        ent = get(rows, routine, "entry", a, b)
        r = [ratio(today, ent),
             ratio(get(rows, routine, "today_avx2", a, b), get(rows, routine, "avx2", a, b)),
             ratio(get(rows, routine, "today_avx512", a, b), get(rows, routine, "avx512", a, b))]
        out.append(f"| {a} | {b} | {fmt_time(today and today['real_time'])} "
                   f"| {fmt_time(ent and ent['real_time'])} | "
                   + " | ".join(f"**{fmt(v)}×**" if i == 0 else f"{fmt(v)}×" for i, v in enumerate(r))
                   + " |")
    return out


def teststat_tables(ctx, rows):
    out = ["### teststat_ (n, p)", "",
           "| n | p | x in | reference | entry | speed-up | cycles/pair | madd/cycle | "
           "of bound | of documented bound | sse2 | avx2 | avx512 | BLAS route | BLAS / entry time "
           "| entry, 2 MiB pages |",
           "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for n, p in TESTSTAT_GRID:
        ref = get(rows, "teststat", "reference", n, p)
        ent = get(rows, "teststat", "entry", n, p)
        blas = get(rows, "teststat", "blas", n, p)
        huge = get(rows, "teststat", "entry_huge", n, p)
        paths = [fmt(counter(get(rows, "teststat", q, n, p), "of_bound")) for q in PATHS]
        out.append(
            f"| {n} | {p} | {ent.get('label', '') if ent else ''} | {fmt_time(ref and ref['real_time'])} "
            f"| {fmt_time(ent and ent['real_time'])} | {fmt(ratio(ref, ent), '.1f')}× "
            f"| {fmt(counter(ent, 'cyc/pair'), '.3g')} | {fmt(counter(ent, 'madd/cyc'))} "
            f"| **{fmt(counter(ent, 'of_bound'))}** | {fmt(counter(ent, 'of_doc_bound'))} "
            f"| {' | '.join(paths)} | {fmt_time(blas and blas['real_time'])} | {fmt(ratio(blas, ent), '.2f')}× "
            f"| {fmt(counter(huge, 'of_bound')) if huge else ''} |")
    out += ["", "Against today's module (the baseline build, same run; speed-up = its time / this "
            "build's):", ""] + today_table(rows, "teststat", TESTSTAT_GRID, ("n", "p"))
    return out + tiny_table(rows, "teststat", TESTSTAT_TINY, ("n", "p"),
                            "Tiny calls (time per call; the target is entry ≤ 1.3 × reference):")


def generx_tables(ctx, rows):
    out = ["### generx_ (m, q)", "",
           "| m | q | arrays in | reference | entry | speed-up | madd/cycle | of bound "
           "| of documented bound | bytes/cycle | sse2 | avx2 | avx512 |",
           "|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for m, q in GENERX_GRID:
        ref = get(rows, "generx", "reference", m, q)
        ent = get(rows, "generx", "entry", m, q)
        paths = [fmt(counter(get(rows, "generx", r, m, q), "of_bound")) for r in PATHS]
        out.append(
            f"| {m} | {q} | {ent.get('label', '') if ent else ''} "
            f"| {fmt_time(ref and ref['real_time'])} | {fmt_time(ent and ent['real_time'])} "
            f"| {fmt(ratio(ref, ent), '.1f')}× | {fmt(counter(ent, 'madd/cyc'))} "
            f"| **{fmt(counter(ent, 'of_bound'))}** | {fmt(counter(ent, 'of_doc_bound'))} "
            f"| {fmt(counter(ent, 'B/cyc'), '.1f')} "
            f"| {' | '.join(paths)} |")
    out += ["", "Against today's module (same run):", ""] + today_table(
        rows, "generx", GENERX_GRID, ("m", "q"))
    return out + tiny_table(rows, "generx", GENERX_TINY, ("m", "q"), "Tiny calls:")


def memory_table(rows):
    out = ["### What the memory system gives one core", "",
           "| stream | working set | bytes/cycle |", "|---|---|---|"]
    for name, b in sorted(rows.items()):
        if name.startswith("memory/"):
            kind, size = name.split("/")[1:3]
            size = int(size)
            label = (f"{size >> 20} MiB" if size >= 1 << 20 else f"{size >> 10} KiB") \
                if kind.startswith("read") else f"{size:.0e} elements × 3 arrays"
            out.append(f"| {kind} | {label} | {b.get('B/cyc', 0):.1f} |")
    return out


def plot(rows, path, machine):
    labels, speedup, fraction = [], [], []
    for n, p in TESTSTAT_GRID:
        ref = get(rows, "teststat", "reference", n, p)
        ent = get(rows, "teststat", "entry", n, p)
        labels.append(f"teststat\n{n}×{p}")
        speedup.append(ratio(get(rows, "teststat", "today", n, p), ent) or 0)
        fraction.append(counter(ent, "of_bound") or 0)
    for m, q in GENERX_GRID:
        ref = get(rows, "generx", "reference", m, q)
        ent = get(rows, "generx", "entry", m, q)
        labels.append(f"generx\n{m:.0e}×{q}".replace("e+0", "e"))
        speedup.append(ratio(get(rows, "generx", "today", m, q), ent) or 0)
        fraction.append(counter(ent, "of_bound") or 0)

    fig, (top, bottom) = plt.subplots(2, 1, figsize=(12, 7.5), sharex=True)
    xs = range(len(labels))
    colors = ["tab:blue"] * len(TESTSTAT_GRID) + ["tab:orange"] * len(GENERX_GRID)
    top.bar(xs, speedup, color=colors)
    top.axhline(1.0, color="black", linewidth=1)
    top.set_ylabel("speed-up over today's\nmodule, same run (×)")
    top.set_ylim(0, max(1.5, max(speedup) * 1.15))
    for x, v in zip(xs, speedup):
        top.text(x, v, f"{v:.2f}", ha="center", va="bottom", fontsize=8)
    bottom.bar(xs, fraction, color=colors)
    bottom.axhline(0.8, color="green", linestyle="--", linewidth=1, label="0.8")
    bottom.axhline(0.6, color="red", linestyle=":", linewidth=1, label="0.6")
    bottom.set_ylabel("fraction of the bound")
    bottom.set_ylim(0, max(1.05, max(fraction) * 1.1))
    for x, v in zip(xs, fraction):
        bottom.text(x, v, f"{v:.2f}", ha="center", va="bottom", fontsize=8)
    bottom.legend(loc="upper right", fontsize=8)
    bottom.set_xticks(list(xs))
    bottom.set_xticklabels(labels, fontsize=8)
    fig.suptitle(f"KOVRA through its exported entry points, one core (medians of 5): {machine}")
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def summary(ctx, rows):
    """Medians per benchmark and the run's context: what RESULTS.md keeps of a run."""
    keep = ("real_time", "of_bound", "of_doc_bound", "madd/cyc", "cyc/pair", "B/cyc", "GHz")
    return {"context": {k: v for k, v in ctx.items() if k not in ("caches", "load_avg")},
            "median": {name: {k: (round(b[k], 4) if isinstance(b[k], float) else b[k])
                              for k in keep if k in b} for name, b in sorted(rows.items())}}


def machine_name(ctx):
    return f"x86-64 family {ctx.get('cpu_family', '?')} model {ctx.get('cpu_model', '?')}"


def main():
    results, tables, png = sys.argv[1:4]
    ctx, rows = load(results)
    if len(sys.argv) > 4:
        with open(sys.argv[4], "w") as f:
            json.dump(summary(ctx, rows), f, indent=0, sort_keys=True)
            f.write("\n")
    lines = [f"Run {ctx.get('date', '')}; core clock at start {float(ctx.get('core_clock_ghz', 0)):.2f} GHz "
             f"(measured); entry points on: teststat_ {ctx.get('teststat_path')}, "
             f"generx_ {ctx.get('generx_path')}. Machine: {machine_name(ctx)}. "
             f"Add latency {float(ctx.get('add_latency_cycles', 0)):.2f} cycles; multiply-adds a cycle "
             f"{float(ctx.get('peak256_measured', 0)):.2f} (256-bit) and "
             f"{float(ctx.get('peak512_measured', 0)):.2f} (512-bit) measured, "
             f"{float(ctx.get('peak256_documented', 0)):.0f} and "
             f"{float(ctx.get('peak512_documented', 0)):.0f} documented "
             f"({ctx.get('peak_documented_source', '')}).", ""]
    lines += teststat_tables(ctx, rows) + [""] + generx_tables(ctx, rows) + [""] + memory_table(rows)
    with open(tables, "w") as f:
        f.write("\n".join(lines) + "\n")
    plot(rows, png, machine_name(ctx))


if __name__ == "__main__":
    main()
