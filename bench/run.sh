#!/bin/sh
# Runs the benchmarks on one core with repetitions and writes the results:
#   bench/out/results.json  Google Benchmark's JSON (medians, means, spreads)
#   bench/out/tables.md     the tables of RESULTS.md
#   bench/out/speed.png     the plot
#   bench/out/summary.json  the compact summary of the run that RESULTS.md keeps
# Usage: bench/run.sh [extra Google Benchmark flags, e.g. --benchmark_filter=generx]
# Environment: KOVRA_BENCH (the binary), KOVRA_BENCH_CORE (default 3),
#   KOVRA_BASELINE_SRC: a checkout of an earlier commit (e.g. made with
#   `git archive`), built here from its own CMake targets (bench/baseline/)
#   and timed beside this build in the same run (the "today" columns); unset,
#   those columns stay empty. KOVRA_BENCH_OUT: where the results go (default
#   bench/out).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
bin=${KOVRA_BENCH:-$here/../build/bench/bench/kovra_bench}
core=${KOVRA_BENCH_CORE:-3}
out=${KOVRA_BENCH_OUT:-$here/out}
mkdir -p "$out"

if [ ! -x "$bin" ]; then
  echo "no benchmark binary at $bin: run 'cmake --workflow --preset bench' first" >&2
  exit 1
fi

if [ -n "${KOVRA_BASELINE_SRC:-}" ]; then
  src=$(cd "$KOVRA_BASELINE_SRC" && pwd)
  cmake -S "$here/baseline" -B "$out/baseline-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DKOVRA_BASELINE_SRC="$src" >/dev/null
  cmake --build "$out/baseline-build" --target kovra_baseline >/dev/null
  KOVRA_BASELINE=$out/baseline-build/libkovra_baseline.so
  export KOVRA_BASELINE
fi

# One core, so that the numbers are those of one thread and are not moved
# between cores mid-run; medians of 5 repetitions, interleaved at random
# across benchmarks so that a slow phase of the shared host falls on the
# baseline and on this build alike.
taskset -c "$core" "$bin" \
  --benchmark_repetitions=5 \
  --benchmark_min_time=0.1 \
  --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true \
  --benchmark_out="$out/results.json" \
  --benchmark_out_format=json \
  "$@"

/usr/bin/python3 "$here/report.py" "$out/results.json" "$out/tables.md" "$out/speed.png" \
  "$out/summary.json"
echo "wrote $out/tables.md, $out/speed.png and $out/summary.json"
