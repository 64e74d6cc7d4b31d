"""The teststat_work_ tables of RESULTS.md from bench_work's JSON output:
the fastest repetition of each row, and the ratios the targets are set in."""
import json
import sys

rows = {}
context = {}
for path in sys.argv[1:]:
    data = json.load(open(path))
    context.update(data["context"])
    for b in data["benchmarks"]:
        if b.get("run_type") != "iteration" or "error_occurred" in b:
            continue
        name = b["run_name"].replace("/real_time", "")
        if name not in rows or b["real_time"] < rows[name]["real_time"]:
            rows[name] = b


def get(route, shape, threads=1):
    return rows.get(f"{route}/{shape}/t{threads}")


def ms(b):
    return f"{b['real_time']:.3g} ms" if b else "–"


def ratio(a, b):
    return f"{a['real_time'] / b['real_time']:.2f}×" if a and b else "–"


peak = float(context.get("madd_per_cycle_peak_measured", "0"))
print(f"Clock {context.get('core_clock_ghz')} GHz at start; measured peak "
      f"{peak:.1f} madd/cycle on zmm without FMA; OpenBLAS: {context.get('openblas')}; "
      f"teststat_work_ path {context.get('work_path')}, panel rows {context.get('work_panel_rows')}; "
      f"caches (KiB) {context.get('l1d_l2_l3_kib')}.\n")

print("### One thread\n")
print("| n | p | teststat_ | teststat_work_ | dsyrk + pairs | work / dsyrk time | speed-up over teststat_ | work madd/cycle | of peak |")
print("|---|---|---|---|---|---|---|---|---|")
for shape in ["200x10", "1000x100", "2000x500", "500x5000", "4000x50", "100x20000", "1000x1000"]:
    t, w, blas = get("teststat", shape), get("work", shape), get("blas", shape)
    n, p = shape.split("x")
    mpc = w["madd_per_cycle"] if w else 0
    print(f"| {n} | {p} | {ms(t)} | {ms(w)} | {ms(blas)} | {ratio(w, blas)} | {ratio(t, w)} | "
          f"{mpc:.2f} | {mpc / peak:.2f} |")

print("\n### Threads (teststat_work_ and OpenBLAS on the same cores)\n")
print("| n | p | threads | teststat_work_ | over its one thread | dsyrk + pairs | work / dsyrk time |")
print("|---|---|---|---|---|---|---|")
for shape in ["2000x500", "1000x1000", "500x5000", "4000x50"]:
    one = get("work", shape)
    for t in (2, 4, 8):
        w, blas = get("work", shape, t), get("blas", shape, t)
        n, p = shape.split("x")
        print(f"| {n} | {p} | {t} | {ms(w)} | {ratio(one, w)} | {ms(blas)} | {ratio(w, blas)} |")

print("\n### Many weight vectors, one thread\n")
print("| n | p | b | teststat_batch_ | teststat_work_ | speed-up |")
print("|---|---|---|---|---|---|")
for shape in ["500x5000/b200", "2000x500/b200", "1000x1000/b200", "100x20000/b200", "200x10/b1000"]:
    bt, w = get("batch", shape), get("work", shape)
    nxp, b = shape.split("/")
    n, p = nxp.split("x")
    print(f"| {n} | {p} | {b[1:]} | {ms(bt)} | {ms(w)} | {ratio(bt, w)} |")

print("\n### The AVX2 paths, called directly, one thread\n")
print("| n | p | teststat_ (avx2) | teststat_work_ (avx2) | speed-up |")
print("|---|---|---|---|---|")
for shape in ["2000x500", "500x5000"]:
    t, w = get("teststat_avx2", shape), get("work_avx2", shape)
    n, p = shape.split("x")
    print(f"| {n} | {p} | {ms(t)} | {ms(w)} | {ratio(t, w)} |")
