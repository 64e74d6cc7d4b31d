#!/bin/sh
# teststat_work_'s benchmark (bench_work.cpp): the single-thread rows pinned
# to one core, the threaded rows to eight, each with 7 repetitions
# interleaved at random; then the table of RESULTS.md from the fastest
# repetition of each row (the host is shared: the fastest is the run least
# disturbed by other load).
#   bench/out/work-single.json, bench/out/work-threads.json, bench/out/work.md
# Environment: KOVRA_BENCH_WORK (the binary), KOVRA_BENCH_CORE (default 3),
#   KOVRA_BENCH_CORES (default 4-11).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
bin=${KOVRA_BENCH_WORK:-$here/../build/bench/bench/kovra_bench_work}
out=$here/out
mkdir -p "$out"
flags="--benchmark_repetitions=7 --benchmark_enable_random_interleaving=true --benchmark_min_time=0.1 --benchmark_format=json"
taskset -c "${KOVRA_BENCH_CORE:-3}" "$bin" --benchmark_filter='/t1/' $flags > "$out/work-single.json"
taskset -c "${KOVRA_BENCH_CORES:-4-11}" "$bin" --benchmark_filter='/t[248]/' $flags > "$out/work-threads.json"
/usr/bin/python3 "$here/work_report.py" "$out/work-single.json" "$out/work-threads.json" > "$out/work.md"
cat "$out/work.md"
