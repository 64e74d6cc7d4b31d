#!/bin/sh
# Runs the benchmarks on one core with repetitions and writes the results:
#   bench/out/results.json  Google Benchmark's JSON (medians, means, spreads)
#   bench/out/tables.md     the tables of RESULTS.md
#   bench/out/speed.png     the plot
# Usage: bench/run.sh [extra Google Benchmark flags, e.g. --benchmark_filter=generx]
# Environment: KOVRA_BENCH (the binary), KOVRA_BENCH_CORE (default 3).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
bin=${KOVRA_BENCH:-$here/../build/bench/bench/kovra_bench}
core=${KOVRA_BENCH_CORE:-3}
out=$here/out
mkdir -p "$out"

if [ ! -x "$bin" ]; then
  echo "no benchmark binary at $bin: run 'cmake --workflow --preset bench' first" >&2
  exit 1
fi

# One core, so that the numbers are those of one thread and are not moved
# between cores mid-run; medians of 5 repetitions.
taskset -c "$core" "$bin" \
  --benchmark_repetitions=5 \
  --benchmark_min_time=0.1 \
  --benchmark_report_aggregates_only=true \
  --benchmark_out="$out/results.json" \
  --benchmark_out_format=json \
  "$@"

/usr/bin/python3 "$here/report.py" "$out/results.json" "$out/tables.md" "$out/speed.png"
echo "wrote $out/tables.md and $out/speed.png"
