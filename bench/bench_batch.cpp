// Speed of teststat_batch_: one batch call against the B teststat_ calls it
// replaces, in the same run, at the bootstrap shapes (n, p, B) below; every
// path of the batch routine by name; and the replicate chains alone (p = 0:
// every g is +0.0 and nothing of x is read) over layouts of e that stress the
// caches. Each benchmark first checks its bits against the single calls and
// fails the run if they differ.
//
// Counters:
//   cyc/pair_rep  cycles per pair and replicate (the chains' cost for p = 0)
//   e_MiB         the size of the weights
// Cycles are time times the core clock, measured by a chain of dependent
// integer additions (one cycle each on every x86-64 core) before and after
// each timed loop: this virtual machine has no performance counters and its
// clock follows the host's load.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "batch_kernels.h"
#include "harness.h"
#include "kernels.h"
#include "kovra.h"
#include "kovra_batch.h"

namespace {

using kovra::Path;
using kovra_bench::Buffer;
using kovra_bench::ClockAround;
using kovra_bench::fill;

// One bootstrap's inputs: x, the weights interleaved (e[j + a*lde]) for the
// batch call and as B separate vectors for the single calls, and the single
// calls' results.
struct Problem {
  std::int32_t n, p, b, lde;
  Buffer x, e, singles, want;
  Problem(std::int32_t n_, std::int32_t p_, std::int32_t b_, std::int32_t lde_)
      : n(n_), p(p_), b(b_), lde(lde_),
        x(std::size_t(n_) * (p_ > 0 ? p_ : 0)), e(std::size_t(n_) * lde_),
        singles(std::size_t(n_) * b_), want(b_) {
    fill(x.get(), std::size_t(n) * (p > 0 ? p : 0), 1 + n + p);
    fill(e.get(), std::size_t(n) * lde, 7 + b);
    for (std::int32_t j = 0; j < b; ++j)
      for (std::int32_t a = 0; a < n; ++a)
        singles.get()[std::size_t(j) * n + a] = e.get()[j + std::size_t(a) * lde];
    for (std::int32_t j = 0; j < b; ++j)
      teststat_(x.get(), &n, &p, singles.get() + std::size_t(j) * n, want.get() + j);
  }
  double pairs() const { return 0.5 * n * (n - 1.0); }
};

Problem& problem(std::int32_t n, std::int32_t p, std::int32_t b, std::int32_t lde) {
  static std::map<std::tuple<int, int, int, int>, std::unique_ptr<Problem>> cache;
  auto& slot = cache[{n, p, b, lde}];
  if (!slot) slot = std::make_unique<Problem>(n, p, b, lde);
  return *slot;
}

// The bootstrap shapes (n, p, B) and the speed-ups the prototype reached.
struct Shape {
  std::int32_t n, p, b;
};
constexpr Shape kShapes[] = {{200, 10, 1000}, {1000, 8, 1000}, {1000, 100, 1000},
                             {2000, 500, 200}, {500, 5000, 200}, {4000, 50, 200}};

// Runner -1 is the exported teststat_batch_; 0 .. count-1 the paths by name.
void run_batch(int runner, Problem& pr, double* stat, double* work) {
  if (runner < 0)
    teststat_batch_(pr.x.get(), &pr.n, &pr.p, pr.e.get(), &pr.lde, &pr.b, stat, work);
  else
    kovra::batch::batch_kernel(static_cast<Path>(runner))(pr.x.get(), pr.n, pr.p, pr.e.get(),
                                                          pr.lde, pr.b, stat, work);
}

void time_batch(benchmark::State& state, Problem& pr, int runner) {
  if (runner >= 0 && !kovra::path_supported(static_cast<Path>(runner), kovra::detect_cpu_features())) {
    state.SkipWithError("path not supported by this CPU");
    return;
  }
  std::vector<double> stat(pr.b), work(pr.b);
  run_batch(runner, pr, stat.data(), work.data());
  if (!kovra_bench::check_bits(state, stat.data(), pr.want.get(), pr.b, "the single calls")) return;
  const ClockAround clock;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    run_batch(runner, pr, stat.data(), work.data());
    benchmark::DoNotOptimize(stat.data());
    benchmark::ClobberMemory();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cycles = seconds * clock.hz() / state.iterations();
  state.counters["cyc/pair_rep"] = cycles / (pr.pairs() * pr.b);
  state.counters["GHz"] = clock.hz() * 1e-9;
  state.counters["e_MiB"] = double(pr.n) * pr.lde * 8 / (1 << 20);
}

// One batch call (the exported routine or a path), args: shape, runner.
void BM_batch(benchmark::State& state) {
  const Shape& s = kShapes[state.range(0)];
  time_batch(state, problem(s.n, s.p, s.b, s.b), static_cast<int>(state.range(1)));
}

// The B teststat_ calls a batch call replaces, each with its own contiguous
// weight vector, as a user without the batch routine makes them.
void BM_single_calls(benchmark::State& state) {
  const Shape& s = kShapes[state.range(0)];
  Problem& pr = problem(s.n, s.p, s.b, s.b);
  std::vector<double> stat(pr.b);
  for (auto _ : state) {
    for (std::int32_t j = 0; j < pr.b; ++j)
      teststat_(pr.x.get(), &pr.n, &pr.p, pr.singles.get() + std::size_t(j) * pr.n, &stat[j]);
    benchmark::DoNotOptimize(stat.data());
    benchmark::ClobberMemory();
  }
  kovra_bench::check_bits(state, stat.data(), pr.want.get(), pr.b, "the single calls' first run");
}

// The chains alone (p = 0), args: n, B, lde, runner: e inside L2, inside L3
// and beyond it, each with a power-of-two lde (every row's weights in the
// same L1 sets) and a padded one.
void BM_chains(benchmark::State& state) {
  time_batch(state,
             problem(static_cast<std::int32_t>(state.range(0)), 0,
                     static_cast<std::int32_t>(state.range(1)), static_cast<std::int32_t>(state.range(2))),
             static_cast<int>(state.range(3)));
}

void bootstrap_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"shape", "runner"});
  for (int s = 0; s < static_cast<int>(std::size(kShapes)); ++s) b->Args({s, -1});
  for (int path = 0; path < static_cast<int>(Path::count); ++path)
    for (int s = 0; s < static_cast<int>(std::size(kShapes)); ++s) b->Args({s, path});
}
void single_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"shape"});
  for (int s = 0; s < static_cast<int>(std::size(kShapes)); ++s) b->Args({s});
}
void chain_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"n", "B", "lde", "runner"});
  // The chain part of each bootstrap shape.
  for (const Shape& s : kShapes) b->Args({s.n, s.b, s.b, -1});
  for (const auto& [n, rep] : {std::pair{200, 512}, std::pair{1000, 1024}, std::pair{3000, 2048}})
    for (int lde : {rep, rep + 8})
      for (int runner : {-1, static_cast<int>(Path::avx2)}) b->Args({n, rep, lde, runner});
}

BENCHMARK(BM_batch)->Apply(bootstrap_args)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_single_calls)->Apply(single_args)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_chains)->Apply(chain_args)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The benchmarks register themselves (BENCHMARK above).
  return kovra_bench::run_benchmarks(argc, argv, [] {});
}
