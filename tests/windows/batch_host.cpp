// kovra_batch_win_host: a Windows program that loads KOVRA_BATCH.dll and
// KOVRA.dll by name, as a Windows host does, and checks that the batch
// routines resolve by name and by ordinals 1, 2 and 3 (and nothing else
// does), that they give the shared exact cases' bits, and that each
// replicate equals the KOVRA.dll teststat_ call with its weights
// (teststat_work_ and teststat_flip_ also on Windows threads; teststat_flip_'s
// weights e * s from philox.h's signs), that teststat_flip_ reproduces the
// committed sweep that Linux's paths give, and that under each
// floating-point environment the caller sets the threads compute in it too.
// Exit 0 when all pass.
#include <windows.h>

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "exact_cases.h"
#include "host_checks.h"
#include "support/fp_environments.h"
#include "philox.h"
#include "support/flip_sweep.h"
#include "support/sweep.h"

namespace {

using BatchFn = void (*)(const double*, const std::int32_t*, const std::int32_t*, const double*,
                         const std::int32_t*, const std::int32_t*, double*, double*);
using WorkFn = void (*)(const double*, const std::int32_t*, const std::int32_t*, const double*,
                        const std::int32_t*, const std::int32_t*, double*, const std::int32_t*,
                        double*, const std::int32_t*);

using kovra_win::as;
using kovra_win::fail;
using kovra_win::g_failures;

// A NaN with a recognisable payload. NaN compares unequal even to itself, so the checks look at
// its bits: an output slot that still holds exactly this pattern was not written.
constexpr std::uint64_t kSentinel = 0x7FF4DEADBEEF0001u;

using kovra_flip_sweep::FlipFn;

void check_lookups(HMODULE batch, BatchFn teststat_batch, WorkFn teststat_work,
                   FlipFn teststat_flip) {
  if (as<BatchFn>(GetProcAddress(batch, MAKEINTRESOURCEA(1))) != teststat_batch)
    fail("ordinal 1 is not teststat_batch_");
  if (as<WorkFn>(GetProcAddress(batch, MAKEINTRESOURCEA(2))) != teststat_work)
    fail("ordinal 2 is not teststat_work_");
  if (as<FlipFn>(GetProcAddress(batch, MAKEINTRESOURCEA(3))) != teststat_flip)
    fail("ordinal 3 is not teststat_flip_");
  for (WORD ordinal : {0, 4, 100})
    if (GetProcAddress(batch, MAKEINTRESOURCEA(ordinal)))
      fail("an ordinal other than 1, 2 and 3 resolves");
  for (const char* name : {"teststat_", "generx_", "teststat_batch", "TESTSTAT_BATCH_",
                           "teststat_work", "kovra_resolve_teststat_work",
                           "kovra_resolve_teststat_batch", "teststat_flip",
                           "kovra_philox4x64_10", "DllMain", "__cpu_model", ""})
    if (GetProcAddress(batch, name)) fail("a name that is not exported resolves", name);
}

// Each exact case's weights as three replicates, lde 5, padding a sentinel.
void check_exact_cases(BatchFn teststat_batch) {
  // lde is larger than the replicate count, so each row of e ends in two padding slots. A routine
  // that steps by the replicate count instead of lde picks up the NaN sentinel.
  constexpr std::int32_t kLde = 5, kReplicates = 3;
  for (const kovra_cases::TeststatCase& c : kovra_cases::kTeststatCases) {
    // A case may have n of zero or less; counting it as 1 keeps the size positive, since a
    // negative product would turn into a huge std::size_t.
    std::vector<double> e(static_cast<std::size_t>((c.n > 0 ? c.n : 1) * kLde),
                          std::bit_cast<double>(kSentinel));
    // Replicate j of row a lives at e[j + a * lde]: j = 2, a = 1 is slot 7, while slots 3, 4, 8
    // and 9 keep the sentinel.
    for (std::int32_t a = 0; a < c.n; ++a)
      for (std::int32_t j = 0; j < kReplicates; ++j) e[j + a * kLde] = c.e[a];
    double stat[kReplicates], work[kReplicates];
    teststat_batch(c.x, &c.n, &c.p, e.data(), &kLde, &kReplicates, stat, work);
    // The three replicates carry the same weights, so each must give the case's expected bits, not
    // just a value that compares equal.
    for (double s : stat)
      if (kovra_cases::bits(s) != c.expected) fail("teststat_batch_ exact case", c.name);
  }
  // No replicates: nothing written.
  const std::int32_t none = 0, n = 3, p = 1;
  double stat = std::bit_cast<double>(kSentinel);
  // The workspace is null, so with b = 0 the routine must leave work alone as well as stat.
  teststat_batch(kovra_cases::x123, &n, &p, kovra_cases::e111, &n, &none, &stat, nullptr);
  if (kovra_cases::bits(stat) != kSentinel) fail("b = 0 wrote stat");
}

// Shapes past every tile and block; each replicate against KOVRA.dll, from
// teststat_batch_ and from teststat_work_ with the workspace its query asks
// for, on one thread and on four.
void check_against_module(BatchFn teststat_batch, WorkFn teststat_work,
                          kovra_sweep::TeststatFn teststat) {
  // One generator feeds every shape in turn, so adding or reordering shapes changes the data of
  // those after it.
  kovra_test::Generator random(0xBA7C4);
  struct Shape { std::int32_t n, p, b, lde; };
  // Each shape keeps lde >= b, as the layout needs. Where they are equal, such as 64 and 64, the
  // rows have no padding; 37 and 40 leave three slots.
  for (const Shape s : {Shape{2, 1, 1, 1}, Shape{9, 3, 7, 8}, Shape{70, 50, 37, 40},
                        Shape{131, 5, 64, 64}, Shape{300, 2, 33, 36},
                        Shape{200, 40, 3, 3}}) {
    std::vector<double> x(static_cast<std::size_t>(s.n) * s.p), e(static_cast<std::size_t>(s.n) * s.lde);
    for (double& v : x) v = random.spread();
    // The padding gets ordinary numbers too, so a misread slot shows up as different bits rather
    // than as a NaN.
    for (double& v : e) v = random.spread();
    std::vector<double> stat(s.b), work(s.b), ej(s.n);
    // These results are the reference for both comparisons below: teststat_work_ at each thread
    // count, then the single calls.
    teststat_batch(x.data(), &s.n, &s.p, e.data(), &s.lde, &s.b, stat.data(), work.data());
    for (const std::int32_t threads : {1, 4}) {
      double optimum = 0;
      const std::int32_t query = -1;
      // lwork = -1 makes this a size query: the data and stat pointers are null, and the wanted
      // length comes back as a double in the first workspace slot.
      teststat_work(nullptr, &s.n, &s.p, nullptr, nullptr, &s.b, nullptr, &threads, &optimum, &query);
      const auto lwork = static_cast<std::int32_t>(optimum);
      // Scratch has at least one element, so its pointer is valid even if the query answers 0;
      // lwork itself is passed on unchanged.
      std::vector<double> work_stat(s.b), scratch(lwork > 0 ? lwork : 1);
      teststat_work(x.data(), &s.n, &s.p, e.data(), &s.lde, &s.b, work_stat.data(), &threads,
                    scratch.data(), &lwork);
      // Equality is by bits, so splitting the work over four threads may not change even the last
      // digit.
      for (std::int32_t j = 0; j < s.b; ++j)
        if (kovra_cases::bits(work_stat[j]) != kovra_cases::bits(stat[j]))
          fail("teststat_work_ differs from teststat_batch_");
    }
    for (std::int32_t j = 0; j < s.b; ++j) {
      // Gathers one replicate's weights into a contiguous vector for teststat_, stepping by lde:
      // with lde 8, replicate 6 of row 2 is e[22].
      for (std::int32_t a = 0; a < s.n; ++a) ej[a] = e[j + static_cast<std::size_t>(a) * s.lde];
      double single = 0;
      teststat(x.data(), &s.n, &s.p, ej.data(), &single);
      if (kovra_cases::bits(stat[j]) != kovra_cases::bits(single)) {
        char detail[96];
        std::snprintf(detail, sizeof detail, "n=%d p=%d b=%d replicate %d: 0x%016" PRIx64
                      ", teststat_ 0x%016" PRIx64, s.n, s.p, s.b, j,
                      kovra_cases::bits(stat[j]), kovra_cases::bits(single));
        fail("a replicate differs from its teststat_ call", detail);
      }
    }
  }
}

struct Routines {
  BatchFn teststat_batch;
  WorkFn teststat_work;
  kovra_sweep::TeststatFn teststat;
  FlipFn teststat_flip;
};
using kovra_test::FpSample;

void run_teststat_work(const Routines& r, const FpSample& s, std::int32_t threads, double* stat) {
  double optimum = 0;
  const std::int32_t query = -1;
  r.teststat_work(nullptr, &s.n, &s.p, nullptr, nullptr, &s.b, nullptr, &threads, &optimum, &query);
  const auto lwork = static_cast<std::int32_t>(optimum);
  std::vector<double> work(static_cast<std::size_t>(lwork));
  r.teststat_work(s.x.data(), &s.n, &s.p, s.e.data(), &s.b, &s.b, stat, &threads, work.data(),
                  &lwork);
}

void run_teststat_batch(const Routines& r, const FpSample& s, std::int32_t, double* stat) {
  std::vector<double> work(static_cast<std::size_t>(s.b));
  r.teststat_batch(s.x.data(), &s.n, &s.p, s.e.data(), &s.b, &s.b, stat, work.data());
}

double teststat_of_replicate(const Routines& r, const FpSample& s, std::int32_t j) {
  const std::vector<double> ej = kovra_test::replicate(s, j);
  double stat = 0;
  r.teststat(s.x.data(), &s.n, &s.p, ej.data(), &stat);
  return stat;
}

// teststat_flip_ on the sample's first weight vector, replicates 0 .. b - 1,
// with its queried workspace; and with none (lwork = 0: the caller's thread
// alone), whose bits the threads must give in every mode (outside the
// symmetric modes its replicates need not be teststat_'s on e * s).
void flip_call(const Routines& r, const FpSample& s, std::int32_t threads, bool workspace,
               double* stat) {
  const std::vector<double> e = kovra_test::replicate(s, 0);
  const std::uint64_t seed = 0x5EED;
  const std::int64_t first = 0;
  double optimum = 0;
  const std::int32_t query = -1;
  r.teststat_flip(nullptr, &s.n, &s.p, nullptr, &seed, &first, &s.b, nullptr, &threads,
                  &optimum, &query);
  const std::int32_t lwork = workspace ? static_cast<std::int32_t>(optimum) : 0;
  std::vector<double> work(static_cast<std::size_t>(lwork > 0 ? lwork : 1));
  r.teststat_flip(s.x.data(), &s.n, &s.p, e.data(), &seed, &first, &s.b, stat, &threads,
                  work.data(), &lwork);
}
void run_teststat_flip(const Routines& r, const FpSample& s, std::int32_t threads, double* stat) {
  flip_call(r, s, threads, true, stat);
}
double flip_on_the_callers_thread(const Routines& r, const FpSample& s, std::int32_t j) {
  std::vector<double> stat(static_cast<std::size_t>(s.b));
  flip_call(r, s, 1, false, stat.data());
  return stat[j];
}

// The routines that run threads (and teststat_batch_ beside them), each with
// what it must equal under the caller's environment. One line per routine.
struct ThreadedRoutine {
  const char* name;
  void (*run)(const Routines&, const FpSample&, std::int32_t threads, double* stat);
  double (*reference)(const Routines&, const FpSample&, std::int32_t j);
};
constexpr ThreadedRoutine kThreadedRoutines[] = {
    {"teststat_work_", run_teststat_work, teststat_of_replicate},
    {"teststat_batch_", run_teststat_batch, teststat_of_replicate},
    {"teststat_flip_", run_teststat_flip, flip_on_the_callers_thread},
};

// A Windows thread starts in round to nearest without flush-to-zero, whatever
// its creator set: threads = 1 .. 8 must still give the calling thread's bits.
// KOVRA.dll's teststat_ (the reference here) is held to hand-worked directed
// roundings first: one pair g = 1 + 2^-60 gives 1 - 2^-53 rounded upward.
void check_fp_environments(const Routines& r) {
  const double pair_x[] = {1.0, 1.0, 0x1p-30, 0x1p-30}, pair_e[] = {1.0, 1.0};
  const std::int32_t two = 2;
  const FpSample sample = kovra_test::fp_sample(1500, 40, 3, 0xF10A7);
  for (const kovra_test::FpEnvironment& env : kovra_test::kFpEnvironments) {
    if (!kovra_test::set_fp_environment(env)) {
      kovra_test::reset_fp_environment();
      fail("the environment could not be set", env.name);
      continue;
    }
    double pair_stat = 0;
    r.teststat(pair_x, &two, &two, pair_e, &pair_stat);
    const std::uint64_t pair_want = env.rounding == FE_UPWARD ? 0x3FEFFFFFFFFFFFFFu : 0x3FF0000000000000u;
    for (const ThreadedRoutine& routine : kThreadedRoutines) {
      std::vector<double> want(static_cast<std::size_t>(sample.b));
      for (std::int32_t j = 0; j < sample.b; ++j) want[j] = routine.reference(r, sample, j);
      for (std::int32_t threads = 1; threads <= 8; ++threads) {
        std::vector<double> got(static_cast<std::size_t>(sample.b));
        routine.run(r, sample, threads, got.data());
        for (std::int32_t j = 0; j < sample.b; ++j) {
          if (kovra_cases::bits(got[j]) == kovra_cases::bits(want[j])) continue;
          char detail[160];
          std::snprintf(detail, sizeof detail, "%s %s threads=%d replicate %d: 0x%016" PRIx64
                        ", teststat_ 0x%016" PRIx64, routine.name, env.name, threads, j,
                        kovra_cases::bits(got[j]), kovra_cases::bits(want[j]));
          fail("a thread ignored the caller's floating-point environment", detail);
        }
      }
    }
    const bool still_set = kovra_test::in_fp_environment(env);
    kovra_test::reset_fp_environment();
    if (!still_set) fail("a call changed the floating-point environment", env.name);
    if (kovra_cases::bits(pair_stat) != pair_want) fail("teststat_'s hand-worked rounding", env.name);
  }
}

// Each replicate of teststat_flip_ against the KOVRA.dll teststat_ call on
// its weights e * s, with the workspace its query asks for and none, on one
// thread and on four; then the committed sweep.
void check_flip(FlipFn teststat_flip, kovra_sweep::TeststatFn teststat) {
  kovra_test::Generator random(0xF11B4);
  struct Shape { std::int32_t n, p, b; };
  for (const Shape s : {Shape{2, 1, 1}, Shape{9, 3, 33}, Shape{70, 50, 37}, Shape{300, 2, 65}}) {
    std::vector<double> x(static_cast<std::size_t>(s.n) * s.p), e(s.n), signs(s.n), ej(s.n);
    for (double& v : x) v = random.spread();
    for (double& v : e) v = random.spread();
    const std::uint64_t seed = random.next();
    const auto first = static_cast<std::int64_t>(random.next() >> 2);
    for (const std::int32_t threads : {1, 4}) {
      double optimum = 0;
      const std::int32_t query = -1;
      teststat_flip(nullptr, &s.n, &s.p, nullptr, nullptr, nullptr, &s.b, nullptr, &threads,
                    &optimum, &query);
      for (const auto lwork : {static_cast<std::int32_t>(optimum), std::int32_t{0}}) {
        std::vector<double> stat(s.b), scratch(lwork > 0 ? lwork : 1);
        teststat_flip(x.data(), &s.n, &s.p, e.data(), &seed, &first, &s.b, stat.data(), &threads,
                      scratch.data(), &lwork);
        for (std::int32_t j = 0; j < s.b; ++j) {
          kovra_flip_signs(seed, static_cast<std::uint64_t>(first) + j, s.n, 1, signs.data());
          for (std::int32_t a = 0; a < s.n; ++a) ej[a] = signs[a] * e[a];
          double single = 0;
          teststat(x.data(), &s.n, &s.p, ej.data(), &single);
          if (kovra_cases::bits(stat[j]) != kovra_cases::bits(single)) {
            char detail[96];
            std::snprintf(detail, sizeof detail, "n=%d p=%d threads=%d lwork=%d replicate %d",
                          s.n, s.p, threads, lwork, j);
            fail("a teststat_flip_ replicate differs from its teststat_ call", detail);
          }
        }
      }
    }
  }
  if (kovra_sweep::digest(kovra_flip_sweep::run(teststat_flip)) != kovra_flip_sweep::kDigest)
    fail("teststat_flip_'s sweep differs from Linux's committed digest");
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  HMODULE batch = LoadLibraryA("KOVRA_BATCH.dll");
  HMODULE module = LoadLibraryA("KOVRA.dll");
  if (!batch || !module) {
    fail("LoadLibraryA of KOVRA_BATCH.dll and KOVRA.dll");
    return 1;
  }
  const auto teststat_batch = as<BatchFn>(GetProcAddress(batch, "teststat_batch_"));
  const auto teststat_work = as<WorkFn>(GetProcAddress(batch, "teststat_work_"));
  const auto teststat_flip = as<FlipFn>(GetProcAddress(batch, "teststat_flip_"));
  const auto teststat = as<kovra_sweep::TeststatFn>(GetProcAddress(module, "teststat_"));
  if (!teststat_batch || !teststat_work || !teststat_flip || !teststat) {
    fail("GetProcAddress of teststat_batch_, teststat_work_, teststat_flip_ and teststat_");
    return 1;
  }
  check_lookups(batch, teststat_batch, teststat_work, teststat_flip);
  check_exact_cases(teststat_batch);
  check_against_module(teststat_batch, teststat_work, teststat);
  check_fp_environments({teststat_batch, teststat_work, teststat, teststat_flip});
  check_flip(teststat_flip, teststat);
  FreeLibrary(batch);
  FreeLibrary(module);
  if (g_failures) {
    std::printf("kovra_batch_win_host: %d failure(s)\n", g_failures);
    return 1;
  }
  std::printf("kovra_batch_win_host: all checks passed\n");
  return 0;
}
