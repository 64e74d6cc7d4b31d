"""The tables of bench/RESULTS.md from the drivers' JSON
output (Google Benchmark's), one subcommand per driver; every table starts
with the machine it was measured on, from the run's context (harness.cpp).

usage: /usr/bin/python3 bench/report.py module results.json tables.md speed.png [summary.json]
       /usr/bin/python3 bench/report.py work single.json [threads.json ...] > work.md
       /usr/bin/python3 bench/report.py threads new.json [before.json [SHAPE,SHAPE...]] > threads.md
       /usr/bin/python3 bench/report.py batch results.json [more.json ...] > batch.md

module (kovra_bench; also the default when the first argument is a file):
the median of the repetitions of every benchmark. The fractions of the bound
are the benchmark's own `of_bound` (the peak measured in the run) and
`of_doc_bound` (the documented peak) counters; speed-ups are median time over
median time: of the reference loop, or of the baseline build ("today"), over
the route; with a plot and the compact summary RESULTS.md keeps.

work (kovra_bench_work): the fastest repetition of each row (the host is
shared: the fastest is the run least disturbed by other load), and the
ratios the targets are set in.

threads (kovra_bench_work): the thread table, this build (the first file)
against another build of the routine (the second file, its work rows only)
and threaded dsyrk + the pair loop (the first file's blas rows).

batch (kovra_bench_batch): one batch call against the B teststat_ calls it
replaces; a benchmark in a later file replaces the same one in an earlier
file.
"""
import json
import re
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
    return (f"{ctx.get('cpu_name') or 'x86-64'} family {ctx.get('cpu_family', '?')} "
            f"model {ctx.get('cpu_model', '?')}")


def machine_line(ctx):
    """The machine and what the harness measured on it, for the top of a table."""
    return (f"Machine: {machine_name(ctx)}, caches (KiB) {ctx.get('l1d_l2_l3_kib', '?')}; "
            f"clock {float(ctx.get('core_clock_ghz', 0)):.2f} GHz at start; measured peak "
            f"{float(ctx.get('madd_per_cycle_peak_measured', 0)):.1f} madd/cycle without FMA "
            f"on the widest registers; OpenBLAS: {ctx.get('openblas') or 'not built'}.")


def module_report(args):
    results, tables, png = args[0:3]
    ctx, rows = load(results)
    if len(args) > 3:
        with open(args[3], "w") as f:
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



# ---------------------------------------------------------------------------
# kovra_bench_work

def fastest(paths):
    """The fastest repetition of every row over the files, and their context."""
    rows, context = {}, {}
    for path in paths:
        with open(path) as f:
            data = json.load(f)
        context.update(data["context"])
        for b in data["benchmarks"]:
            if b.get("run_type") != "iteration" or "error_occurred" in b:
                continue
            name = b["run_name"].replace("/real_time", "")
            if name not in rows or b["real_time"] < rows[name]["real_time"]:
                rows[name] = b
    return rows, context


def work_name(route, shape, b=1, t=1):
    return f"{route}/{shape}" + (f"/b{b}" if b > 1 else "") + f"/t{t}"


def ms(b):
    return f"{b['real_time']:.3g} ms" if b else "–"


def times(a, b):
    return f"{a['real_time'] / b['real_time']:.2f}×" if a and b else "–"


def work_report(args):
    rows, ctx = fastest(args)

    def get(route, shape, threads=1):
        return rows.get(f"{route}/{shape}/t{threads}")

    peak = float(ctx.get("madd_per_cycle_peak_measured", "0"))
    print(machine_line(ctx) + f" teststat_work_ path {ctx.get('work_path')}, "
          f"panel rows {ctx.get('work_panel_rows')}.\n")
    print("### One thread\n")
    print("| n | p | teststat_ | teststat_work_ | dsyrk + pairs | work / dsyrk time "
          "| speed-up over teststat_ | work madd/cycle | of peak |")
    print("|---|---|---|---|---|---|---|---|---|")
    for shape in ["200x10", "1000x100", "2000x500", "500x5000", "4000x50", "100x20000",
                  "1000x1000"]:
        t, w, blas = get("teststat", shape), get("work", shape), get("blas", shape)
        n, p = shape.split("x")
        mpc = w["madd_per_cycle"] if w else 0
        print(f"| {n} | {p} | {ms(t)} | {ms(w)} | {ms(blas)} | {times(w, blas)} | {times(t, w)} | "
              f"{mpc:.2f} | {mpc / peak if peak else 0:.2f} |")

    print("\n### Threads (teststat_work_ and OpenBLAS on the same cores)\n")
    print("| n | p | threads | teststat_work_ | over its one thread | dsyrk + pairs "
          "| work / dsyrk time |")
    print("|---|---|---|---|---|---|---|")
    for shape in ["2000x500", "1000x1000", "500x5000", "4000x50"]:
        one = get("work", shape)
        for t in (2, 4, 8):
            w, blas = get("work", shape, t), get("blas", shape, t)
            n, p = shape.split("x")
            print(f"| {n} | {p} | {t} | {ms(w)} | {times(one, w)} | {ms(blas)} | {times(w, blas)} |")

    print("\n### Many weight vectors, one thread\n")
    print("| n | p | b | teststat_batch_ | teststat_work_ | speed-up |")
    print("|---|---|---|---|---|---|")
    for shape in ["500x5000/b200", "2000x500/b200", "1000x1000/b200", "100x20000/b200",
                  "200x10/b1000"]:
        bt, w = get("batch", shape), get("work", shape)
        nxp, b = shape.split("/")
        n, p = nxp.split("x")
        print(f"| {n} | {p} | {b[1:]} | {ms(bt)} | {ms(w)} | {times(bt, w)} |")

    print("\n### The AVX2 paths, called directly, one thread\n")
    print("| n | p | teststat_ (avx2) | teststat_work_ (avx2) | speed-up |")
    print("|---|---|---|---|---|")
    for shape in ["2000x500", "500x5000"]:
        t, w = get("teststat_avx2", shape), get("work_avx2", shape)
        n, p = shape.split("x")
        print(f"| {n} | {p} | {ms(t)} | {ms(w)} | {times(t, w)} |")


def threads_report(args):
    new, ctx = fastest(args[:1])
    old, _ = fastest(args[1:2]) if len(args) > 1 else ({}, {})

    def time(rows, route, shape, b, t):
        row = rows.get(work_name(route, shape, b, t))
        return row["real_time"] if row else None

    def fmt3(v, unit=""):
        return "–" if v is None else f"{v:.3g}{unit}"

    def div(a, b):
        return None if a is None or b is None else a / b

    print(machine_line(ctx) + f" Path {ctx.get('work_path')}, "
          f"panel rows {ctx.get('work_panel_rows')}.\n")
    print("| n × p | b | threads | work ms | × its 1 thread | before ms | before / now "
          "| dsyrk + pairs ms | work / dsyrk |")
    print("|---|---|---|---|---|---|---|---|---|")
    shapes = args[2].split(",") if len(args) > 2 else [
        "2000x500", "1000x1000", "500x5000", "4000x50", "100x20000"]
    for shape in shapes:
        for b in (1, 200):
            one = time(new, "work", shape, b, 1)
            for t in (1, 2, 4, 8, 15):
                now = time(new, "work", shape, b, t)
                if now is None:
                    continue
                before = time(old, "work", shape, b, t)
                blas = time(new, "blas", shape, b, t)
                label = shape.replace("x", " × ")
                print(f"| {label} | {b} | {t} | {fmt3(now)} | {fmt3(div(one, now), '×')} | "
                      f"{fmt3(before)} | {fmt3(div(before, now), '×')} | {fmt3(blas)} | "
                      f"{fmt3(div(now, blas), '×')} |")


# ---------------------------------------------------------------------------
# kovra_bench_batch

BATCH_SHAPES = [(200, 10, 1000), (1000, 8, 1000), (1000, 100, 1000),
                (2000, 500, 200), (500, 5000, 200), (4000, 50, 200)]
BATCH_TARGETS = [6, 5, 45, 100, 200, 18]
ALL_PATHS = ["scalar", "sse2", "avx2", "avx512"]


def batch_rows(paths):
    out, ctx = {}, {}
    for path in paths:
        with open(path) as f:
            data = json.load(f)
        ctx.update(data.get("context", {}))
        for b in data["benchmarks"]:
            if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
                continue
            name = re.sub(r"/real_time(_median)?$", "", b.get("run_name", b["name"]))
            if not b.get("error_occurred"):
                out[name] = b
    return out, ctx


def in_ms(b):
    return b["real_time"] * {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]


def batch_report(args):
    r, ctx = batch_rows(args)
    print(machine_line(ctx) + "\n")
    print("| n | p | B | B teststat_ calls (ms) | one batch call (ms) | speed-up | target | "
          "of target | cyc/pair/rep | chains alone, cyc/pair/rep |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for s, ((n, p, b), target) in enumerate(zip(BATCH_SHAPES, BATCH_TARGETS)):
        single = r.get(f"BM_single_calls/shape:{s}")
        batch = r.get(f"BM_batch/shape:{s}/runner:-1")
        if not single or not batch:
            continue
        speedup = in_ms(single) / in_ms(batch)
        chains = r.get(f"BM_chains/n:{n}/B:{b}/lde:{b}/runner:-1")
        chain = f"{chains['cyc/pair_rep']:.3f}" if chains else "-"
        print(f"| {n} | {p} | {b} | {in_ms(single):.1f} | {in_ms(batch):.2f} | {speedup:.1f}x | "
              f"{target}x | {speedup / target:.2f} | {batch['cyc/pair_rep']:.3f} | {chain} |")
    print("\nEach path called directly, one batch call (ms):\n")
    print("| n | p | B | " + " | ".join(ALL_PATHS) + " |")
    print("|---|---|---|" + "---|" * len(ALL_PATHS))
    for s, (n, p, b) in enumerate(BATCH_SHAPES):
        cells = []
        for i, _ in enumerate(ALL_PATHS):
            run = r.get(f"BM_batch/shape:{s}/runner:{i}")
            cells.append(f"{in_ms(run):.2f}" if run else "-")
        print(f"| {n} | {p} | {b} | " + " | ".join(cells) + " |")
    print("\nThe chains alone (p = 0), cycles per pair and replicate:\n")
    print("| n | B | lde | e (MiB) | dispatched | avx2 |")
    print("|---|---|---|---|---|---|")
    rows = {}
    for name, b in r.items():
        m = re.match(r"BM_chains/n:(\d+)/B:(\d+)/lde:(\d+)/runner:(-?\d+)$", name)
        if m:
            n, rep, lde, runner = map(int, m.groups())
            rows.setdefault((n, rep, lde), {})[runner] = b
    for (n, rep, lde), cell in sorted(rows.items()):
        mib = cell[next(iter(cell))]["e_MiB"]

        def cyc(k):
            return f"{cell[k]['cyc/pair_rep']:.3f}" if k in cell else "-"
        print(f"| {n} | {rep} | {lde} | {mib:.1f} | {cyc(-1)} | {cyc(2)} |")


REPORTS = {"module": module_report, "work": work_report, "threads": threads_report,
           "batch": batch_report}


def main():
    args = sys.argv[1:]
    if args and args[0] in REPORTS:
        REPORTS[args[0]](args[1:])
    elif args and args[0].endswith(".json"):
        module_report(args)  # the form bench/run.sh used before the subcommands
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
