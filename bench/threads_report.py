"""teststat_work_'s thread table of RESULTS.md from bench_work's JSON output:
this build (the first file) against another build of the routine (the
second file, its work rows only) and threaded dsyrk + the pair loop (the
first file's blas rows), the fastest repetition of each row."""
import json
import sys


def fastest(path):
    rows, context = {}, {}
    data = json.load(open(path))
    context.update(data["context"])
    for b in data["benchmarks"]:
        if b.get("run_type") != "iteration" or "error_occurred" in b:
            continue
        name = b["run_name"].replace("/real_time", "")
        if name not in rows or b["real_time"] < rows[name]["real_time"]:
            rows[name] = b
    return rows, context


new, context = fastest(sys.argv[1])
old, _ = fastest(sys.argv[2]) if len(sys.argv) > 2 else ({}, {})


def name(route, shape, b, t):
    return f"{route}/{shape}" + (f"/b{b}" if b > 1 else "") + f"/t{t}"


def time(rows, route, shape, b, t):
    row = rows.get(name(route, shape, b, t))
    return row["real_time"] if row else None


def fmt(v, unit=""):
    return "–" if v is None else f"{v:.3g}{unit}"


def div(a, b):
    return None if a is None or b is None else a / b


print(f"CPU family {context.get('cpu_family')} model {context.get('cpu_model')}, "
      f"clock {context.get('core_clock_ghz')} GHz at start, path {context.get('work_path')}, "
      f"panel rows {context.get('work_panel_rows')}, caches (KiB) {context.get('l1d_l2_l3_kib')}; "
      f"OpenBLAS: {context.get('openblas')}.\n")
print("| n × p | b | threads | work ms | × its 1 thread | before ms | before / now "
      "| dsyrk + pairs ms | work / dsyrk |")
print("|---|---|---|---|---|---|---|---|---|")
shapes = sys.argv[3].split(",") if len(sys.argv) > 3 else [
    "2000x500", "1000x1000", "500x5000", "4000x50", "100x20000"]
threads = [1, 2, 4, 8, 15]
for shape in shapes:
    for b in (1, 200):
        one = time(new, "work", shape, b, 1)
        for t in threads:
            now = time(new, "work", shape, b, t)
            if now is None:
                continue
            before = time(old, "work", shape, b, t)
            blas = time(new, "blas", shape, b, t)
            label = shape.replace("x", " × ")
            print(f"| {label} | {b} | {t} | {fmt(now)} | {fmt(div(one, now), '×')} | "
                  f"{fmt(before)} | {fmt(div(before, now), '×')} | {fmt(blas)} | "
                  f"{fmt(div(now, blas), '×')} |")
