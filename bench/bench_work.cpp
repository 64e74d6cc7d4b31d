// teststat_work_ against what it replaces: the module's teststat_ (one
// weight vector), teststat_batch_ (many), and the BLAS route a user would
// otherwise take (OpenBLAS dsyrk for the Gram matrix, then the pair loop;
// not exact). Every routine's result is checked against teststat_'s bits
// before it is timed. Pin the process (taskset -c N) for the single-thread
// rows; the threaded rows run teststat_work_ and OpenBLAS on 2, 4, 8 threads.
//
// Counters: madd_per_cycle is the Gram's multiply-adds, n(n-1)/2 * p, per
// core cycle (the clock measured around each run); peak is the multiply-adds
// a cycle this core sustains on its widest registers without FMA, measured
// at start by the harness (harness.h).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "batch_kernels.h"
#include "harness.h"
#include "kernels.h"
#include "kovra_batch.h"
#include "work_kernels.h"
#include "work_profile.h"


namespace {

using kovra_bench::Buffer;

// x holds n * p values, e holds b weight vectors interleaved by row, and want holds the b
// statistics expected for them.
struct Inputs {
  std::int32_t n, p, b;
  Buffer x, e, want;
};

// Builds the data for a shape once and keeps it for the life of the process, since the library may
// enter bench several times for one row. The cache holds pointers, so its growth doesn't
// invalidate references already handed out.
Inputs& inputs(std::int32_t n, std::int32_t p, std::int32_t b) {
  static std::vector<Inputs*> cache;
  for (Inputs* in : cache)
    if (in->n == n && in->p == p && in->b == b) return *in;
  auto* in = new Inputs{n, p, b, Buffer(std::size_t(n) * p), Buffer(std::size_t(n) * b), Buffer(b)};
  kovra_bench::fill(in->x.get(), in->x.size, 0x5EED + n + p);
  kovra_bench::fill(in->e.get(), in->e.size, 0xE + b);
  std::vector<double> ej(n);
  for (std::int32_t j = 0; j < b; ++j) {
    // Weight vector j is strided by b in e, but the single-vector routine takes contiguous
    // weights, so it is gathered first. With b = 200, vector 3 has its row 2 value at index 3 + 2
    // * 200 = 403.
    for (std::int32_t a = 0; a < n; ++a) ej[a] = in->e.get()[j + std::int64_t{a} * b];
    in->want.get()[j] = kovra::teststat_dispatch(in->x.get(), n, p, ej.data());
  }
  cache.push_back(in);
  return *in;
}

// teststat_avx2 and work_avx2: the AVX2 paths called directly, for what an
// AVX2-only processor would run.
// work_kc: the dispatched path with another k block (threads = the block),
// for tuning.
enum class Route { teststat, batch, work, blas, teststat_avx2, work_avx2, work_kc };

#if defined(KOVRA_WORK_PROFILE)
// The profiled build's phases over a few more calls, as percentages of the
// threads' wall time (threads x the calls' time): every thread's sum, and
// the busiest and idlest thread's Gram plus chain time.
template <class Run>
void report_profile(benchmark::State& state, Run& run, std::int32_t threads) {
  namespace profile = kovra::work::profile;
  profile::Log& log = profile::log();
  std::memset(&log, 0, sizeof log);
  constexpr int kCalls = 10;
  const double start = profile::now();
  for (int i = 0; i < kCalls; ++i) run();
  const double wall = profile::now() - start;
  const int used = threads < 1 ? 1 : threads;
  const char* names[] = {"gram%", "pack%", "chain%", "lock%", "wait_chain%", "wait_slot%",
                         "start_join%"};
  double busiest = 0, idlest = 1e300;
  std::int64_t most_panels = 0, fewest_panels = INT64_MAX;
  for (int ph = 0; ph < profile::kPhases; ++ph) {
    double sum = 0;
    for (int t = 0; t < used; ++t) sum += log.seconds[t][ph];
    state.counters[names[ph]] = 100 * sum / (used * wall);
  }
  for (int t = 0; t < used; ++t) {
    const double busy = log.seconds[t][profile::gram] + log.seconds[t][profile::chain];
    busiest = busy > busiest ? busy : busiest;
    idlest = busy < idlest ? busy : idlest;
    most_panels = log.panels[t] > most_panels ? log.panels[t] : most_panels;
    fewest_panels = log.panels[t] < fewest_panels ? log.panels[t] : fewest_panels;
  }
  state.counters["busiest%"] = 100 * busiest / wall;
  state.counters["idlest%"] = 100 * idlest / wall;
  state.counters["panels_max"] = double(most_panels) / kCalls;
  state.counters["panels_min"] = double(fewest_panels) / kCalls;
  state.counters["panel_MiB"] = double(log.panel_doubles) * 8 / kCalls / (1 << 20);
}
#endif

void bench(benchmark::State& state, Route route, std::int32_t n, std::int32_t p, std::int32_t b,
           std::int32_t threads) {
  Inputs& in = inputs(n, p, b);
  Buffer stat(b), scratch(b);
  std::int32_t lwork = b;
  Buffer work;
  Buffer gram;
  const kovra::work::WorkIsa& avx2 = kovra::work::work_isa(kovra::Path::avx2);
  const std::int64_t avx2_rows =
      kovra::work::panel_rows_for_cache(avx2.tuning, kovra::detect_cache_sizes().l2);
  kovra::work::WorkIsa tuned =
      kovra::work::work_isa(kovra::batch::best_batch_path(kovra::detect_cpu_features()));
  std::int64_t tuned_rows = 0;
  if (route == Route::work_kc) {
    tuned.tuning.k_block = threads;
    threads = 1;
    tuned_rows = kovra::work::panel_rows_for_cache(tuned.tuning, kovra::detect_cache_sizes().l2);
    lwork = static_cast<std::int32_t>(kovra::work::work_optimum(tuned.tuning, tuned_rows, n, p, b, 1));
    work.resize(lwork > 0 ? lwork : 1);
    state.counters["panel_rows"] = double(tuned_rows);
  }
  if (route == Route::work_avx2) {
    lwork = static_cast<std::int32_t>(kovra::work::work_optimum(avx2.tuning, avx2_rows, n, p, b, threads));
    work.resize(lwork > 0 ? lwork : 1);
  }
  if (route == Route::work) {
    double optimum = 0;
    const std::int32_t query = -1;
    teststat_work_(nullptr, &n, &p, nullptr, nullptr, &b, nullptr, &threads, &optimum, &query);
    lwork = static_cast<std::int32_t>(optimum);
    work.resize(lwork > 0 ? lwork : 1);
    const kovra::work::WorkPlan info = kovra::work::plan_work(
        kovra::work::work_isa(kovra::batch::best_batch_path(kovra::detect_cpu_features())).tuning,
        kovra::work::dispatched_panel_rows(), n, p, b, threads, lwork);
    state.counters["panel_rows"] = double(info.rows);
    state.counters["threads_used"] = double(info.threads);
    state.counters["work_MiB"] = lwork * 8.0 / (1 << 20);
  }
  if (route == Route::blas) gram.resize(std::size_t(n) * n);
  kovra_bench::set_blas_threads(threads);
  auto run = [&] {
    switch (route) {
      case Route::teststat: stat.get()[0] = kovra::teststat_dispatch(in.x.get(), n, p, in.e.get()); break;
      case Route::batch:
        kovra::batch::teststat_batch_dispatch(in.x.get(), n, p, in.e.get(), b, b, stat.get(),
                                              scratch.get());
        break;
      case Route::work:
        teststat_work_(in.x.get(), &n, &p, in.e.get(), &b, &b, stat.get(), &threads, work.get(),
                       &lwork);
        break;
      case Route::teststat_avx2:
        stat.get()[0] = kovra::teststat_kernel(kovra::Path::avx2)(in.x.get(), n, p, in.e.get());
        break;
      case Route::work_avx2:
        kovra::work::teststat_work_with(avx2, avx2_rows, in.x.get(), n, p, in.e.get(), &b, b,
                                        stat.get(), threads, work.get(), lwork);
        break;
      case Route::work_kc:
        kovra::work::teststat_work_with(tuned, tuned_rows, in.x.get(), n, p, in.e.get(), &b, b,
                                        stat.get(), threads, work.get(), lwork);
        break;
      case Route::blas:
        kovra_bench::teststat_blas(in.x.get(), n, p, in.e.get(), b, gram.get(), stat.get(),
                                   scratch.get());
        break;
    }
  };
  run();
  // The BLAS route blocks and fuses: the same statistics, not the same bits.
  if (route == Route::blas
          ? !kovra_bench::check_close(state, stat.get(), in.want.get(), b, "teststat_'s")
          : !kovra_bench::check_bits(state, stat.get(), in.want.get(), b, "teststat_'s"))
    return;
  kovra_bench::ClockAround clock;
  for (auto _ : state) {
    run();
    benchmark::DoNotOptimize(stat.get()[0]);
  }
  const double hz = clock.hz();
#if defined(KOVRA_WORK_PROFILE)
  if (route == Route::work)
    report_profile(state, run, static_cast<std::int32_t>(state.counters["threads_used"].value));
#endif
  const double madds = double(n) * (n - 1) / 2 * p;
  state.counters["madd_per_cycle"] =
      benchmark::Counter(madds / hz, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak"] = kovra_bench::machine().widest_peak();
}

struct Shape {
  std::int32_t n, p;
};
constexpr Shape kSingle[] = {{200, 10},   {1000, 100},  {2000, 500}, {500, 5000},
                             {4000, 50},  {100, 20000}, {1000, 1000}};
constexpr Shape kThreaded[] = {{2000, 500}, {1000, 1000}, {500, 5000},
                               {4000, 50},  {100, 20000}};
// Threads: 1 is the single-thread rows; 15 is every core of the machine
// the table was measured on.
constexpr std::int32_t kThreadCounts[] = {2, 4, 8, 15};
struct BatchShape {
  std::int32_t n, p, b;
};
constexpr BatchShape kBatch[] = {
    {500, 5000, 200}, {2000, 500, 200}, {1000, 1000, 200}, {4000, 50, 200},
    {100, 20000, 200}, {200, 10, 1000}};

std::string name(const char* route, std::int32_t n, std::int32_t p, std::int32_t b,
                 std::int32_t threads) {
  // Gives names such as work/2000x500/t4 or batch/500x5000/b200/t1; the b part is left out for a
  // single weight vector.
  return std::string(route) + "/" + std::to_string(n) + "x" + std::to_string(p) +
         (b > 1 ? "/b" + std::to_string(b) : "") + "/t" + std::to_string(threads);
}

void register_all() {
  auto add = [](const char* label, Route route, std::int32_t n, std::int32_t p, std::int32_t b,
                std::int32_t t) {
    benchmark::RegisterBenchmark(name(label, n, p, b, t).c_str(), bench, route, n, p, b, t)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  };
  for (const Shape s : kSingle) {
    add("teststat", Route::teststat, s.n, s.p, 1, 1);
    add("work", Route::work, s.n, s.p, 1, 1);
    if (kovra_bench::kHaveBlas) add("blas", Route::blas, s.n, s.p, 1, 1);
  }
  for (const Shape s : kThreaded)
    for (std::int32_t b : {1, 200})
      for (std::int32_t t : kThreadCounts) {
        add("work", Route::work, s.n, s.p, b, t);
        if (kovra_bench::kHaveBlas) add("blas", Route::blas, s.n, s.p, b, t);
      }
  for (const Shape s : {Shape{2000, 500}, Shape{500, 5000}}) {
    add("teststat_avx2", Route::teststat_avx2, s.n, s.p, 1, 1);
    add("work_avx2", Route::work_avx2, s.n, s.p, 1, 1);
  }
  for (const Shape s : {Shape{2000, 500}, Shape{500, 5000}, Shape{1000, 1000}, Shape{100, 20000}})
    for (std::int32_t kc : {48, 64, 96, 128, 192, 256, 384})
      add("work_kc", Route::work_kc, s.n, s.p, 1, kc);
  for (const BatchShape s : kBatch) {
    add("batch", Route::batch, s.n, s.p, s.b, 1);
    add("work", Route::work, s.n, s.p, s.b, 1);
    if (kovra_bench::kHaveBlas) add("blas", Route::blas, s.n, s.p, s.b, 1);
  }
}

// The route's own facts for the report: its path and panel rows.
void work_context() {
  const kovra::CpuFeatures cpu = kovra::detect_cpu_features();
  benchmark::AddCustomContext("work_path", kovra::path_name(kovra::batch::best_batch_path(cpu)));
  benchmark::AddCustomContext("work_panel_rows",
                              std::to_string(kovra::work::dispatched_panel_rows()));
}

}  // namespace

int main(int argc, char** argv) {
  return kovra_bench::run_benchmarks(argc, argv, register_all, work_context);
}
