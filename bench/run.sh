#!/bin/sh
# Runs one driver's benchmarks pinned, with repetitions, and writes its
# tables (bench/report.py) to bench/out/ (not committed):
#   bench/run.sh [module] [flags]  kovra_bench on one core, medians of 5:
#       results.json (Google Benchmark's JSON), tables.md (the tables of
#       RESULTS.md), speed.png (the plot), summary.json (the compact summary
#       RESULTS.md keeps)
#   bench/run.sh work [flags]      kovra_bench_work: the single-thread rows on
#       one core, the threaded rows on KOVRA_BENCH_CORES, 7 repetitions each;
#       work-single.json, work-threads.json, work.md (fastest repetitions)
#   bench/run.sh batch [flags]     kovra_bench_batch on one core, one
#       repetition of at least 0.2 s: results-batch.json, batch.md
#   bench/run.sh flip              kovra_bench_flip on KOVRA_BENCH_CORES: flip.md
# The flags go to Google Benchmark, e.g. bench/run.sh --benchmark_filter=generx.
# Environment: KOVRA_BENCH_DIR (the drivers, default build/bench/bench),
#   KOVRA_BENCH or KOVRA_BENCH_WORK (one driver's binary), KOVRA_BENCH_CORE
#   (default 3), KOVRA_BENCH_CORES (default 4-11), KOVRA_BENCH_OUT (default
#   bench/out). For module: KOVRA_BASELINE_SRC, a checkout of an earlier
#   commit (e.g. made with `git archive`), built here from its own CMake
#   targets (bench/baseline/) and timed beside this build in the same run
#   (the "today" columns); unset, those columns stay empty.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
driver=module
case "${1:-}" in
  module|work|batch|flip) driver=$1; shift ;;
esac
dir=${KOVRA_BENCH_DIR:-$here/../build/bench/bench}
core=${KOVRA_BENCH_CORE:-3}
cores=${KOVRA_BENCH_CORES:-4-11}
out=${KOVRA_BENCH_OUT:-$here/out}
mkdir -p "$out"
case $driver in
  module) bin=${KOVRA_BENCH:-$dir/kovra_bench} ;;
  work) bin=${KOVRA_BENCH_WORK:-$dir/kovra_bench_work} ;;
  *) bin=$dir/kovra_bench_$driver ;;
esac
if [ ! -x "$bin" ]; then
  echo "no benchmark binary at $bin: run 'cmake --workflow --preset bench' first" >&2
  exit 1
fi
report() { /usr/bin/python3 "$here/report.py" "$@"; }

case $driver in
module)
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
  report module "$out/results.json" "$out/tables.md" "$out/speed.png" "$out/summary.json"
  echo "wrote $out/tables.md, $out/speed.png and $out/summary.json"
  ;;
work)
  # The host is shared: the report takes the fastest of 7 repetitions, the
  # run least disturbed by other load.
  flags="--benchmark_repetitions=7 --benchmark_enable_random_interleaving=true --benchmark_min_time=0.1 --benchmark_format=json"
  taskset -c "$core" "$bin" --benchmark_filter='/t1/' $flags "$@" > "$out/work-single.json"
  taskset -c "$cores" "$bin" --benchmark_filter='/t[248]/' $flags "$@" > "$out/work-threads.json"
  report work "$out/work-single.json" "$out/work-threads.json" > "$out/work.md"
  cat "$out/work.md"
  ;;
batch)
  taskset -c "$core" "$bin" --benchmark_min_time=0.2 \
    --benchmark_out="$out/results-batch.json" --benchmark_out_format=json "$@"
  report batch "$out/results-batch.json" > "$out/batch.md"
  cat "$out/batch.md"
  ;;
flip)
  taskset -c "$cores" "$bin" > "$out/flip.md"
  cat "$out/flip.md"
  ;;
esac
