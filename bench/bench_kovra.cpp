// The module's driver: the speed of teststat_ and generx_ through the
// exported entry points (the built module, loaded with dlopen as a host loads
// it), every code path by name, the scalar reference loops, and for teststat_
// the BLAS route a user would otherwise take. Every benchmark first checks
// its result bits against the reference and fails the run if they differ.
//
// Counters (Google Benchmark's, per shape):
//   madd/cyc  multiply-adds per clock cycle
//   cyc/pair  cycles per pair of rows (teststat_)
//   of_bound  the lower bound on cycles for the shape divided by the cycles
//             taken (1 = at the bound)
//   B/cyc     bytes of the arrays per cycle (generx_ and the memory streams)
// The bounds take the machine's add latency and peak rates from the harness
// (harness.h) and the rates of the memory levels from the read probes here.
// With KOVRA_BASELINE set to a build of an earlier commit (bench/run.sh),
// the "today" benchmarks time it in the same process.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "kernels.h"

namespace {

using kovra::Path;
using kovra_bench::Buffer;
using kovra_bench::check_bits;
using kovra_bench::fail;
using kovra_bench::machine;
using kovra_bench::same_bits;
using kovra_bench::ClockAround;
using kovra_bench::fill;
using kovra_bench::CacheLevel;
using kovra_bench::kDramProbe;
using kovra_bench::kL2Probe;
using kovra_bench::kL3Probe;
using kovra_bench::level_for;
using kovra_bench::read_kernels;
using kovra_bench::ReadKernel;

// ---------------------------------------------------------------------------
// Machine model

// The peak of a path, from the peaks of 256-bit and 512-bit registers.
double path_peak(Path path, double peak256, double peak512) {
  switch (path) {
    case Path::avx512: return peak512;
    case Path::avx2: return peak256;
    case Path::sse2: return peak256 / 2;
    default: return peak256 / 4;
  }
}
double measured_peak(Path path) { return path_peak(path, machine().peak256, machine().peak512); }
double documented_peak(Path path) { return path_peak(path, machine().doc256, machine().doc512); }


// out = base + z: the memory traffic of generx_ with a window of one.
__attribute__((target("avx2"), noinline)) void add_stream(const double* z, const double* base,
                                                         std::size_t count, double* out) {
  for (std::size_t i = 0; i < count; ++i) out[i] = base[i] + z[i];
}

// Rates over the benchmark's wall time: value * iterations / seconds, at a
// clock of hz.
benchmark::Counter per_cycle(double per_call, double hz) {
  return benchmark::Counter(per_call / hz, benchmark::Counter::kIsIterationInvariantRate);
}
benchmark::Counter cycles_per(double per_call, double hz) {
  return benchmark::Counter(per_call / hz, benchmark::Counter::kIsIterationInvariantRate |
                                               benchmark::Counter::kInvert);
}

// ---------------------------------------------------------------------------
// The module's exported entry points, as a host reaches them.

using TeststatEntry = void (*)(const double*, const std::int32_t*, const std::int32_t*,
                               const double*, double*);
using GenerxEntry = void (*)(const double*, const double*, const double*, const std::int32_t*,
                             const std::int32_t*, double*);

struct Module {
  TeststatEntry teststat = nullptr;
  GenerxEntry generx = nullptr;
  Module() {
    void* handle = dlopen(KOVRA_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      std::fprintf(stderr, "cannot load %s: %s\n", KOVRA_MODULE_PATH, dlerror());
      std::exit(2);
    }
    teststat = reinterpret_cast<TeststatEntry>(dlsym(handle, "teststat_"));
    generx = reinterpret_cast<GenerxEntry>(dlsym(handle, "generx_"));
    if (teststat == nullptr || generx == nullptr) {
      std::fprintf(stderr, "%s lacks teststat_ or generx_\n", KOVRA_MODULE_PATH);
      std::exit(2);
    }
  }
};
const Module& module() {
  static const Module m;
  return m;
}

// An earlier build of the module (bench/baseline_module.cpp), when
// KOVRA_BASELINE names it: its entry points and its kernels by path.
struct Baseline {
  TeststatEntry teststat = nullptr;
  GenerxEntry generx = nullptr;
  kovra::TeststatKernel (*teststat_kernel)(const char* path) = nullptr;
  kovra::GenerxKernel (*generx_kernel)(const char* path) = nullptr;
};
const Baseline* baseline() {
  static const Baseline* loaded = []() -> const Baseline* {
    const char* path = std::getenv("KOVRA_BASELINE");
    if (path == nullptr || *path == 0) return nullptr;
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      std::fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
      std::exit(2);
    }
    auto* b = new Baseline;
    b->teststat = reinterpret_cast<TeststatEntry>(dlsym(handle, "teststat_"));
    b->generx = reinterpret_cast<GenerxEntry>(dlsym(handle, "generx_"));
    b->teststat_kernel =
        reinterpret_cast<kovra::TeststatKernel (*)(const char*)>(dlsym(handle, "kovra_baseline_teststat"));
    b->generx_kernel =
        reinterpret_cast<kovra::GenerxKernel (*)(const char*)>(dlsym(handle, "kovra_baseline_generx"));
    if (!b->teststat || !b->generx || !b->teststat_kernel || !b->generx_kernel) {
      std::fprintf(stderr, "%s is not a baseline module (bench/baseline_module.cpp)\n", path);
      std::exit(2);
    }
    if (reinterpret_cast<void*>(b->teststat) == reinterpret_cast<void*>(module().teststat)) {
      std::fprintf(stderr, "%s resolved to this build's module\n", path);
      std::exit(2);
    }
    return b;
  }();
  return loaded;
}

// ---------------------------------------------------------------------------
// teststat_

// entry_huge: the entry point with x in 2 MiB pages (transparent huge pages
// asked for with madvise), to show what the page crossings of a long column
// stride cost with the usual 4 KiB pages.
// today, today_path: the entry point and the paths of the baseline build.
enum class Route { entry, entry_huge, path, blas, today, today_path };

bool skip_unsupported(benchmark::State& state, Route route, Path path) {
  if ((route == Route::today || route == Route::today_path) && baseline() == nullptr) {
    state.SkipWithError("no baseline build (KOVRA_BASELINE)");
    return true;
  }
  if (route != Route::path && route != Route::today_path) return false;
  if (kovra::path_supported(path, kovra::detect_cpu_features())) return false;
  state.SkipWithError((std::string(kovra::path_name(path)) + " not supported by this CPU").c_str());
  return true;
}

struct TeststatInput {
  Buffer x, e;
  double reference = 0;
};

// Inputs and the reference result per shape, made once: the reference for
// the largest shapes takes about a second.
const TeststatInput& teststat_input(std::int32_t n, std::int32_t p) {
  static std::map<std::pair<int, int>, std::unique_ptr<TeststatInput>> cache;
  auto& slot = cache[{n, p}];
  if (!slot) {
    slot = std::make_unique<TeststatInput>();
    slot->x.resize(std::size_t(n) * p);
    slot->e.resize(n);
    fill(slot->x.get(), slot->x.size, 1000 + n * 31 + p);
    fill(slot->e.get(), slot->e.size, 2000 + n);
    slot->reference = kovra::teststat_reference(slot->x.get(), n, p, slot->e.get());
  }
  return *slot;
}

// The cache class the module's resolver picks on this processor.
int this_cpu_l2_class() {
  static const int cls = kovra::tuning::l2_class(kovra::detect_cache_sizes().l2);
  return cls;
}

// Rows b a block of teststat_ covers, per path and regime, and the doubles
// the long blocks align their first row to (src/tuning.h).
struct BlockShape {
  int rows, align;
};
template <class T>
BlockShape block_of(bool stream) {
  return stream ? BlockShape{T::kStreamUnroll * T::kLanes, T::kStreamAlign}
                : BlockShape{T::kChainUnroll * T::kLanes, 0};
}
BlockShape teststat_block(Path path, std::int32_t p) {
  const bool stream = p >= kovra::tuning::kStreamColumns;
  switch (path) {
    case Path::avx512: return block_of<kovra::tuning::Avx512>(stream);
    case Path::avx2: return block_of<kovra::tuning::Avx2>(stream);
    case Path::sse2: return block_of<kovra::tuning::Sse2>(stream);
    default: return {1, 0};
  }
}

// The bytes a pair costs in the lines of rows b: each column of a block brings
// in every cache line its rows span (one more than rows/8 when the block
// starts mid-line); the column stride moves the start within the line from
// column to column, so the count is averaged over eight columns, and over the
// eight starts when the block is not aligned. Row a's line in each column
// comes on top, one per column of a block (see teststat_memory_cycles).
double teststat_block_bytes_per_pair(Path path, std::int32_t n, std::int32_t p) {
  const BlockShape block = teststat_block(path, p);
  double lines = 0;
  int cases = 0;
  for (int start = 0; start < 8; ++start) {
    if (block.align == 8 && start != 0) break;
    for (int k = 0; k < 8; ++k) {
      const int offset = static_cast<int>((start + std::int64_t{k} * n) % 8);
      lines += (offset + block.rows + 7) / 8;
      ++cases;
    }
  }
  return 64.0 * (lines / cases) * p / block.rows;
}

// The cycles the loads of x need at least, row a by row a. The pairs go a
// ascending and, within a row, b ascending, and teststat_ keeps nothing but
// registers, so row a sweeps all of rows a+1 .. n-1 before row a+1 comes back
// to the same blocks: a block is reused only after the whole rest of x has
// passed. Row a's r = n-1-a pairs therefore read the blocks' lines from the
// level that holds those r rows (every column of them), not from the level
// that would hold one pass of a block: with LRU the lines the next row needs
// first are the ones evicted first. So 2000x500 (8 MB) streams from L3 until
// its last 262 rows a, and 4000x50 (1.6 MB) for a third of its rows. Row a's
// own p lines are read again by every block of the row and come from the
// level that holds p lines; the two streams overlap, so the bound is the
// larger of the two.
double teststat_memory_cycles(Path path, std::int32_t n, std::int32_t p) {
  const double block_bytes = teststat_block_bytes_per_pair(path, n, p);
  const double row_a_bytes = 64.0 * p / teststat_block(path, p).rows;
  const CacheLevel row_a_level = level_for(std::size_t{64} * p);
  double block_cycles = 0;
  double row_a_cycles = 0;
  for (std::int64_t r = 1; r < n; ++r) {
    const CacheLevel level = level_for(static_cast<std::size_t>(r) * p * 8);
    if (level.bytes_per_cycle <= 0 || row_a_level.bytes_per_cycle <= 0) return 0;
    block_cycles += r * block_bytes / level.bytes_per_cycle;
    row_a_cycles += r * row_a_bytes / row_a_level.bytes_per_cycle;
  }
  return std::max(block_cycles, row_a_cycles);
}

void bench_teststat(benchmark::State& state, Route route, Path path, std::int32_t n,
                    std::int32_t p) {
  if (skip_unsupported(state, route, path)) return;
  const TeststatInput& in = teststat_input(n, p);
  const double* x = in.x.get();
  const double* e = in.e.get();
  const double pairs = 0.5 * n * (n - 1.0);
  double stat = 0;
  ClockAround clock;

  std::unique_ptr<double[], void (*)(void*)> huge{nullptr, std::free};
  if (route == Route::entry_huge) {
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    const std::size_t bytes = (std::size_t(n) * p * 8 + kHugePage - 1) / kHugePage * kHugePage;
    huge.reset(static_cast<double*>(std::aligned_alloc(kHugePage, bytes)));
    if (madvise(huge.get(), bytes, MADV_HUGEPAGE) != 0) {
      state.SkipWithError("madvise(MADV_HUGEPAGE) refused: no transparent huge pages here");
      return;
    }
    std::memcpy(huge.get(), x, std::size_t(n) * p * 8);
    x = huge.get();
  }

  if (route == Route::entry || route == Route::entry_huge || route == Route::today) {
    const TeststatEntry entry = route == Route::today ? baseline()->teststat : module().teststat;
    entry(x, &n, &p, e, &stat);
    if (!check_bits(state, &stat, &in.reference, 1, "the reference")) return;
    for (auto _ : state) {
      entry(x, &n, &p, e, &stat);
      benchmark::DoNotOptimize(stat);
    }
  } else if (route == Route::path || route == Route::today_path) {
    const kovra::TeststatKernel kernel =
        route == Route::path ? kovra::teststat_kernel(path, this_cpu_l2_class())
                             : baseline()->teststat_kernel(kovra::path_name(path));
    if (kernel == nullptr) return fail(state, "the baseline has no such path");
    stat = kernel(x, n, p, e);
    if (!check_bits(state, &stat, &in.reference, 1, "the reference")) return;
    for (auto _ : state) {
      stat = kernel(x, n, p, e);
      benchmark::DoNotOptimize(stat);
    }
  } else {
    static Buffer gram;
    if (gram.size < std::size_t(n) * n) gram.resize(std::size_t(n) * n);
    double den = 0;
    kovra_bench::teststat_blas(x, n, p, e, 1, gram.get(), &stat, &den);
    // Not the same bits, but it must be the same statistic.
    if (!kovra_bench::check_close(state, &stat, &in.reference, 1, "the reference")) return;
    for (auto _ : state) {
      kovra_bench::teststat_blas(x, n, p, e, 1, gram.get(), &stat, &den);
      benchmark::DoNotOptimize(stat);
    }
  }

  const double hz = clock.hz();
  const double madds = pairs * p;
  const Path runs = kovra::best_teststat_path(kovra::detect_cpu_features());
  const double memory_cycles = teststat_memory_cycles(runs, n, p);
  auto bound = [&](double peak) {
    if (memory_cycles <= 0 || peak <= 0) return 0.0;
    return std::max({pairs * machine().add_latency, pairs * p / peak, memory_cycles});
  };
  state.counters["madd/cyc"] = per_cycle(madds, hz);
  state.counters["cyc/pair"] = cycles_per(pairs, hz);
  if (bound(measured_peak(runs)) > 0)
    state.counters["of_bound"] = per_cycle(bound(measured_peak(runs)), hz);
  if (bound(documented_peak(runs)) > 0)
    state.counters["of_doc_bound"] = per_cycle(bound(documented_peak(runs)), hz);
  state.counters["GHz"] = hz * 1e-9;
  state.SetLabel(level_for(std::size_t(n) * p * 8).name);
}

// ---------------------------------------------------------------------------
// generx_

struct GenerxInput {
  Buffer z, w, base, reference;
};

const GenerxInput& generx_input(std::int32_t m, std::int32_t q) {
  static std::map<std::pair<int, int>, std::unique_ptr<GenerxInput>> cache;
  auto& slot = cache[{m, q}];
  if (!slot) {
    slot = std::make_unique<GenerxInput>();
    const std::size_t zn = std::size_t(m) + std::max(q, 1) - 1;
    slot->z.resize(zn);
    slot->w.resize(std::max(q, 1));
    slot->base.resize(m);
    slot->reference.resize(m);
    fill(slot->z.get(), zn, 3000 + m + q);
    fill(slot->w.get(), slot->w.size, 4000 + q);
    fill(slot->base.get(), m, 5000 + m);
    kovra::generx_reference(slot->z.get(), slot->w.get(), slot->base.get(), m, q,
                            slot->reference.get());
  }
  return *slot;
}

void bench_generx(benchmark::State& state, Route route, Path path, std::int32_t m,
                  std::int32_t q) {
  if (skip_unsupported(state, route, path)) return;
  const GenerxInput& in = generx_input(m, q);
  const double* z = in.z.get();
  const double* w = in.w.get();
  const double* base = in.base.get();
  Buffer out(m);
  ClockAround clock;

  if (route == Route::entry || route == Route::today) {
    const GenerxEntry entry = route == Route::today ? baseline()->generx : module().generx;
    entry(z, w, base, &m, &q, out.get());
    if (!check_bits(state, out.get(), in.reference.get(), m, "the reference")) return;
    for (auto _ : state) {
      entry(z, w, base, &m, &q, out.get());
      benchmark::ClobberMemory();
    }
  } else {
    const kovra::GenerxKernel kernel = route == Route::path
                                           ? kovra::generx_kernel(path)
                                           : baseline()->generx_kernel(kovra::path_name(path));
    if (kernel == nullptr) return fail(state, "the baseline has no such path");
    kernel(z, w, base, m, q, out.get());
    if (!check_bits(state, out.get(), in.reference.get(), m, "the reference")) return;
    for (auto _ : state) {
      kernel(z, w, base, m, q, out.get());
      benchmark::ClobberMemory();
    }
  }

  const double madds = double(m) * q;
  // What must cross the memory system when the arrays do not fit in cache:
  // z and base once; out once when it is streamed, twice with plain stores
  // (read for ownership, then written back).
  const bool streamed = kovra::tuning::generx_streams(m, q);
  const double bytes = 8.0 * ((m + q - 1.0) + m + (streamed ? 1 : 2) * m);
  const CacheLevel level = level_for(std::size_t(8) * (2 * std::size_t(m) + m + q));
  const Path runs = kovra::generx_call_path(kovra::detect_cpu_features(), m, q);
  auto bound = [&](double peak) {
    if (level.bytes_per_cycle <= 0 || peak <= 0) return 0.0;
    return std::max(madds / peak, bytes / level.bytes_per_cycle);
  };
  const double hz = clock.hz();
  state.counters["madd/cyc"] = per_cycle(madds, hz);
  if (bound(measured_peak(runs)) > 0)
    state.counters["of_bound"] = per_cycle(bound(measured_peak(runs)), hz);
  if (bound(documented_peak(runs)) > 0)
    state.counters["of_doc_bound"] = per_cycle(bound(documented_peak(runs)), hz);
  state.counters["B/cyc"] = per_cycle(8.0 * (2.0 * m + m + q - 1.0), hz);
  state.counters["GHz"] = hz * 1e-9;
  state.SetLabel(level.name);
}

// ---------------------------------------------------------------------------
// What the memory system gives one core: a plain read, and out = base + z.

void bench_read(benchmark::State& state, ReadKernel read, std::size_t bytes) {
  Buffer v(bytes / 8);
  fill(v.get(), v.size, 9);
  ClockAround clock;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(read(v.get(), v.size));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double hz = clock.hz();
  state.counters["B/cyc"] = per_cycle(double(bytes), hz);
  // The best of the repetitions and of the kernels: a bound is what the
  // level can deliver.
  kovra_bench::raise_read_rate(bytes, double(bytes) * state.iterations() / (seconds * hz));
}

void bench_add(benchmark::State& state, std::size_t count) {
  Buffer z(count), base(count), out(count);
  fill(z.get(), count, 10);
  fill(base.get(), count, 11);
  ClockAround clock;
  for (auto _ : state) {
    add_stream(z.get(), base.get(), count, out.get());
    benchmark::ClobberMemory();
  }
  state.counters["B/cyc"] = per_cycle(24.0 * count, clock.hz());
}

// ---------------------------------------------------------------------------

struct Variant {
  const char* name;
  Route route;
  Path path;
};

constexpr Variant kVariants[] = {
    {"entry", Route::entry, Path::scalar},        {"reference", Route::path, Path::scalar},
    {"sse2", Route::path, Path::sse2},            {"avx2", Route::path, Path::avx2},
    {"avx512", Route::path, Path::avx512},
    {"today", Route::today, Path::scalar},
    {"today_avx2", Route::today_path, Path::avx2}, {"today_avx512", Route::today_path, Path::avx512},
};

void register_all() {
  // What one core gets from each level, for comparison (the bounds use the
  // rates measured in main, before any benchmark).
  for (const auto& [kind, read] : read_kernels())
    for (std::size_t bytes : {std::size_t{16} << 10, kL2Probe, kL3Probe, kDramProbe})
      benchmark::RegisterBenchmark(("memory/" + kind + "/" + std::to_string(bytes)).c_str(),
                                   bench_read, read, bytes)
          ->UseRealTime();
  for (std::size_t count : {1000000, 10000000})
    benchmark::RegisterBenchmark(("memory/add/" + std::to_string(count)).c_str(), bench_add,
                                 count)
        ->UseRealTime();

  const std::pair<int, int> teststat_grid[] = {{200, 10},  {1000, 1},  {1000, 8},
                                               {1000, 100}, {2000, 500}, {4000, 50},
                                               {500, 5000}, {10000, 2}};
  const std::pair<int, int> teststat_tiny[] = {{2, 1}, {2, 2}, {3, 1}, {3, 2}, {8, 1}, {8, 2}};
  const std::pair<int, int> generx_grid[] = {
      {1000000, 1}, {1000000, 4}, {1000000, 64}, {100000, 1000}, {10000000, 16}};
  const std::pair<int, int> generx_tiny[] = {{1, 1}, {1, 2}, {3, 1}, {3, 2}, {8, 1}, {8, 2}};

  auto name = [](const char* routine, const char* variant, int a, int b) {
    return std::string(routine) + "/" + variant + "/" + std::to_string(a) + "/" +
           std::to_string(b);
  };
  for (auto [n, p] : teststat_grid) {
    for (const Variant& v : kVariants)
      benchmark::RegisterBenchmark(name("teststat", v.name, n, p).c_str(), bench_teststat,
                                   v.route, v.path, n, p)
          ->UseRealTime();
    if (std::size_t(n) * p * 8 > (std::size_t{1} << 20))
      benchmark::RegisterBenchmark(name("teststat", "entry_huge", n, p).c_str(), bench_teststat,
                                   Route::entry_huge, Path::scalar, n, p)
          ->UseRealTime();
    if (kovra_bench::kHaveBlas)
      benchmark::RegisterBenchmark(name("teststat", "blas", n, p).c_str(), bench_teststat,
                                   Route::blas, Path::scalar, n, p)
          ->UseRealTime();
  }
  for (auto [n, p] : teststat_tiny)
    for (const Variant& v : kVariants)
      benchmark::RegisterBenchmark(name("teststat", v.name, n, p).c_str(), bench_teststat,
                                   v.route, v.path, n, p)
          ->UseRealTime();
  for (auto [m, q] : generx_grid)
    for (const Variant& v : kVariants)
      benchmark::RegisterBenchmark(name("generx", v.name, m, q).c_str(), bench_generx, v.route,
                                   v.path, m, q)
          ->UseRealTime();
  for (auto [m, q] : generx_tiny)
    for (const Variant& v : kVariants)
      benchmark::RegisterBenchmark(name("generx", v.name, m, q).c_str(), bench_generx, v.route,
                                   v.path, m, q)
          ->UseRealTime();

}

// The module's own facts for the report: the baseline and the paths the
// entry points run; and the rates of L2, L3 and memory that the bounds use,
// measured before any benchmark runs (the benchmarks run interleaved, in
// random order).
void module_context() {
  const kovra::CpuFeatures cpu = kovra::detect_cpu_features();
  benchmark::AddCustomContext("baseline", baseline() ? std::getenv("KOVRA_BASELINE") : "");
  benchmark::AddCustomContext("teststat_path",
                              kovra::path_name(kovra::best_teststat_path(cpu)));
  const char* generx_runs = kovra::best_generx_kernel(cpu) == kovra::full_width::generx
                                ? "full_width"
                                : kovra::path_name(kovra::best_generx_path(cpu));
  benchmark::AddCustomContext("generx_path", generx_runs);
  std::fprintf(stderr, "entry points run teststat_ on %s, generx_ on %s\n",
               kovra::path_name(kovra::best_teststat_path(cpu)), generx_runs);
  kovra_bench::measure_read_rates();
}

}  // namespace

int main(int argc, char** argv) {
  return kovra_bench::run_benchmarks(argc, argv, register_all, module_context);
}
