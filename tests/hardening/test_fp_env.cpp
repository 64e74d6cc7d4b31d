// The caller's floating-point environment: loading the module leaves MXCSR
// alone (no flush-to-zero, no denormals-are-zero), subnormals are computed,
// every path follows the caller's rounding mode exactly as the reference does,
// and a call leaves the rounding mode as it was and the exception flags as
// its own arithmetic left them. The same for every path of teststat_batch_,
// against single calls of the reference under the same mode. Built with
// -frounding-math, so that this file's own arithmetic is not folded as if it
// always rounded to nearest.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cfenv>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "batch_runners.h"
#include "hardening.h"
#include "kovra_batch.h"
#include "support/each_path.h"
#include "support/fp_environments.h"
#include "work_kernels.h"

namespace {

using namespace kovra_hardening;

using kovra_test::kMxcsrDaz;
using kovra_test::kMxcsrFtz;
constexpr unsigned kMxcsrFlags = 0x3Fu;   // sticky exception flags

using TeststatFn = void (*)(const double*, const std::int32_t*, const std::int32_t*,
                            const double*, double*);
using GenerxFn = void (*)(const double*, const double*, const double*, const std::int32_t*,
                          const std::int32_t*, double*);

std::uint16_t x87_control_word() {
  std::uint16_t cw;
  __asm__ volatile("fnstcw %0" : "=m"(cw));
  return cw;
}

// The shipped module, loaded by path as a host loads it.
class Module {
 public:
  explicit operator bool() const { return static_cast<bool>(library_); }
  TeststatFn teststat() const { return library_.symbol<TeststatFn>("teststat_"); }
  GenerxFn generx() const { return library_.symbol<GenerxFn>("generx_"); }

 private:
  kovra_test::Loaded library_{KOVRA_MODULE_PATH};
};

// --- Loading ---------------------------------------------------------------

// Each gtest case runs in its own process under ctest, so this load is the
// module's first in the process; it is checked from the default MXCSR and
// from a deliberately unusual one (round up, inexact and underflow flags set).
TEST(FpEnvironment, LoadingLeavesMxcsrAndX87ControlAsTheyWere) {
  ASSERT_EQ(dlopen(KOVRA_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr)
      << "the module is already loaded: this check needs a fresh process";
  const unsigned original = _mm_getcsr();
  for (unsigned before : {original, (original & ~0x6000u) | 0x4000u | 0x30u}) {
    _mm_setcsr(before);
    const std::uint16_t cw = x87_control_word();
    {
      Module module;
      ASSERT_TRUE(module) << dlerror();
      const unsigned after = _mm_getcsr();
      EXPECT_EQ(after, before) << std::hex << "MXCSR " << before << " became " << after;
      EXPECT_EQ(after & (kMxcsrFtz | kMxcsrDaz), before & (kMxcsrFtz | kMxcsrDaz));
      EXPECT_EQ(x87_control_word(), cw);
    }
    EXPECT_EQ(_mm_getcsr(), before) << "after unloading";
  }
  _mm_setcsr(original);
  EXPECT_EQ(original & (kMxcsrFtz | kMxcsrDaz), 0u) << "the test process itself flushes";
}

// --- Runners ---------------------------------------------------------------

// Runners 0 .. Path::count - 1 are the kernels linked from kovra_objects; the
// last is the shipped module's exported routines.
struct Case {
  std::int32_t n, p;  // teststat_
  std::int32_t m, q;  // generx_
};

struct Inputs {
  std::vector<double> x, e, z, w, base;
};

class Paths : public kovra_test::EachRunnerTest {
 protected:
  void SetUp() override {
    kovra_test::EachRunnerTest::SetUp();
    if (IsSkipped()) return;
    if (GetParam() == kExported) {
      module_ = std::make_unique<Module>();
      ASSERT_TRUE(*module_) << dlerror();
    }
  }

  double teststat(const Inputs& in, std::int32_t n, std::int32_t p) const {
    if (GetParam() != kExported)
      return kovra::teststat_kernel(static_cast<kovra::Path>(GetParam()))(in.x.data(), n, p,
                                                                           in.e.data());
    double stat;
    module_->teststat()(in.x.data(), &n, &p, in.e.data(), &stat);
    return stat;
  }
  std::vector<double> generx(const Inputs& in, std::int32_t m, std::int32_t q) const {
    std::vector<double> out(static_cast<std::size_t>(m));
    if (GetParam() != kExported)
      kovra::generx_kernel(static_cast<kovra::Path>(GetParam()))(in.z.data(), in.w.data(),
                                                                 in.base.data(), m, q, out.data());
    else
      module_->generx()(in.z.data(), in.w.data(), in.base.data(), &m, &q, out.data());
    return out;
  }

  std::unique_ptr<Module> module_;
};

INSTANTIATE_TEST_SUITE_P(Each, Paths, kovra_test::each_runner(), kovra_test::ParamName());

struct Mode {
  int mode;
  const char* name;
};
constexpr Mode kModes[] = {
    {FE_TONEAREST, "to_nearest"},
    {FE_UPWARD, "upward"},
    {FE_DOWNWARD, "downward"},
    {FE_TOWARDZERO, "toward_zero"},
};

// Shapes with vector blocks and tails on every lane count.
constexpr Case kShapes[] = {
    {2, 1, 1, 1}, {3, 5, 3, 2}, {9, 7, 9, 5}, {17, 3, 17, 3}, {50, 4, 50, 7}, {57, 9, 100, 13},
};

// Inputs whose products and sums round: 53-bit mantissas over a wide range of
// exponents, both signs.
Inputs rounding_inputs(const Case& c, std::uint64_t seed) {
  Bits64 gen(seed);
  Inputs in;
  in.x = gen.finite_values(std::int64_t{c.n} * c.p, -30, 30);
  in.e = gen.finite_values(c.n, -10, 10);
  in.z = gen.finite_values(std::int64_t{c.m} + c.q - 1, -30, 30);
  in.w = gen.finite_values(c.q, -10, 10);
  in.base = gen.finite_values(c.m, -30, 30);
  return in;
}

// --- Rounding modes ----------------------------------------------------------

// Under each mode the caller sets, each path gives the reference's bits under
// that same mode, and leaves the mode set.
TEST_P(Paths, FollowTheCallersRoundingModeLikeTheReference) {
  for (const Mode& mode : kModes) {
    for (const Case& c : kShapes) {
      SCOPED_TRACE(testing::Message() << mode.name << " n=" << c.n << " p=" << c.p
                                      << " m=" << c.m << " q=" << c.q);
      const Inputs in = rounding_inputs(c, 0xF00D + c.n * 131 + c.m);
      std::vector<double> want(static_cast<std::size_t>(c.m));
      ASSERT_EQ(std::fesetround(mode.mode), 0);
      const double want_stat = kovra::teststat_reference(in.x.data(), c.n, c.p, in.e.data());
      kovra::generx_reference(in.z.data(), in.w.data(), in.base.data(), c.m, c.q, want.data());
      const double got_stat = teststat(in, c.n, c.p);
      EXPECT_EQ(std::fegetround(), mode.mode) << "teststat changed the rounding mode";
      const std::vector<double> got = generx(in, c.m, c.q);
      EXPECT_EQ(std::fegetround(), mode.mode) << "generx changed the rounding mode";
      std::fesetround(FE_TONEAREST);
      EXPECT_EQ(bits(got_stat), bits(want_stat));
      EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(double)), 0);
    }
  }
}

// Hand-worked directed roundings: a path (or a reference) that ignored the
// caller's mode, or was folded as if it always rounded to nearest, gives the
// round-to-nearest value here instead.
TEST_P(Paths, DirectedRoundingGivesTheHandWorkedBits) {
  constexpr double kUlp = 0x1p-52;
  struct Expect {
    int mode;
    double generx_up;    // 1 + w z with w z = 2^-60 (below half an ulp of 1)
    double generx_down;  // -1 + w z with w z = -2^-60
    double teststat;     // g = 1 + 2^-60 for the single pair
  };
  // Rounded up, g = 1 + u; (g g) = 1 + 3u; sqrt of it rounded up is 1 + 2u;
  // and (1 + u) / (1 + 2u) = 1 - u + 2u^2 - ... rounds up to 1 - u/2.
  const Expect table[] = {
      {FE_TONEAREST, 1.0, -1.0, 1.0},
      {FE_UPWARD, 1.0 + kUlp, -1.0, 1.0 - kUlp / 2},
      {FE_DOWNWARD, 1.0, -1.0 - kUlp, 1.0},
      {FE_TOWARDZERO, 1.0, -1.0, 1.0},
  };
  Inputs up, down, pair;
  up.z = {0x1p-30};
  up.w = {0x1p-30};
  up.base = {1.0};
  down.z = {0x1p-30};
  down.w = {-0x1p-30};
  down.base = {-1.0};
  pair.x = {1.0, 1.0, 0x1p-30, 0x1p-30};  // rows (1, 2^-30) and (1, 2^-30)
  pair.e = {1.0, 1.0};
  for (const Expect& t : table) {
    ASSERT_EQ(std::fesetround(t.mode), 0);
    const double got_up = generx(up, 1, 1)[0];
    const double got_down = generx(down, 1, 1)[0];
    const double got_stat = teststat(pair, 2, 2);
    std::fesetround(FE_TONEAREST);
    EXPECT_EQ(bits(got_up), bits(t.generx_up)) << "mode " << t.mode;
    EXPECT_EQ(bits(got_down), bits(t.generx_down)) << "mode " << t.mode;
    EXPECT_EQ(bits(got_stat), bits(t.teststat)) << "mode " << t.mode;
  }
}

// --- Exception flags ---------------------------------------------------------

// Inputs with known exceptions. Exact small integers raise nothing; the rest
// raise what IEEE arithmetic raises on them, which the reference shows.
struct FlagCase {
  const char* name;
  Inputs in;
  std::int32_t n, p, m, q;
};

std::vector<FlagCase> flag_cases() {
  std::vector<FlagCase> cases;
  // Rows (1, 2), (2, 1), (0, 0) with e = (1, -1, 1): g = 4, 0, 0, num = -4,
  // den = 16, stat = -1, every step exact.
  Inputs exact;
  exact.x = {1, 2, 0, 2, 1, 0};
  exact.e = {1, -1, 1};
  exact.z = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  exact.w = {1, -1, 2};
  exact.base = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  cases.push_back({"exact", exact, 3, 2, 10, 3});

  Case shape{17, 5, 33, 7};
  cases.push_back({"inexact", rounding_inputs(shape, 0xF1A6), shape.n, shape.p, shape.m, shape.q});

  Inputs overflow = exact;
  for (double& v : overflow.x) v *= 0x1p600;
  for (double& v : overflow.z) v *= 0x1p1000;
  for (double& v : overflow.w) v *= 0x1p100;
  cases.push_back({"overflow", overflow, 3, 2, 10, 3});

  Inputs underflow = exact;
  for (double& v : underflow.x) v *= 0x1p-540;
  for (double& v : underflow.z) v *= 0x1p-1000;
  for (double& v : underflow.w) v *= 0x1p-70;
  for (double& v : underflow.base) v = 0;
  cases.push_back({"underflow", underflow, 3, 2, 10, 3});

  // p = 0: 0 / 0 is invalid; so is infinity minus infinity in each window.
  Inputs invalid = exact;
  invalid.w = {__builtin_inf(), 0, -__builtin_inf()};
  cases.push_back({"invalid", invalid, 3, 0, 10, 3});
  return cases;
}

int raised_by(auto&& call) {
  std::feclearexcept(FE_ALL_EXCEPT);
  call();
  return std::fetestexcept(FE_ALL_EXCEPT);
}

TEST_P(Paths, RaiseTheFlagsOfTheirArithmeticOnlyAndClearNone) {
  for (const FlagCase& c : flag_cases()) {
    SCOPED_TRACE(c.name);
    std::vector<double> scratch(static_cast<std::size_t>(c.m));
    const int want_t = raised_by([&] {
      kovra::teststat_reference(c.in.x.data(), c.n, c.p, c.in.e.data());
    });
    const int want_g = raised_by([&] {
      kovra::generx_reference(c.in.z.data(), c.in.w.data(), c.in.base.data(), c.m, c.q,
                              scratch.data());
    });
    if (std::strcmp(c.name, "exact") == 0) {
      EXPECT_EQ(want_t, 0);
      EXPECT_EQ(want_g, 0);
    }
    EXPECT_EQ(raised_by([&] { teststat(c.in, c.n, c.p); }), want_t) << "teststat";
    EXPECT_EQ(raised_by([&] { generx(c.in, c.m, c.q); }), want_g) << "generx";

    // Flags the caller already had stay raised.
    std::feclearexcept(FE_ALL_EXCEPT);
    std::feraiseexcept(FE_ALL_EXCEPT);
    teststat(c.in, c.n, c.p);
    generx(c.in, c.m, c.q);
    EXPECT_EQ(std::fetestexcept(FE_ALL_EXCEPT), FE_ALL_EXCEPT) << "a flag was cleared";
    std::feclearexcept(FE_ALL_EXCEPT);
  }
}

// --- Subnormals --------------------------------------------------------------

// Subnormal inputs and results are computed, not flushed: hand-worked values
// that flush-to-zero or denormals-are-zero would turn into zero or NaN, and a
// sweep of subnormal data against the reference.
TEST_P(Paths, SubnormalsAreComputedNotFlushed) {
  constexpr double kMin = 0x1p-1074;  // the smallest subnormal
  Inputs in;
  // generx: 0 + 0.5 * 2^-1073 = 2^-1074 and 2^-1074 + 0.5 * 2^-1073 = 2^-1073,
  // subnormal results from subnormal inputs.
  in.z = {0x1p-1073, 0x1p-1073};
  in.w = {0.5};
  in.base = {0.0, kMin};
  const std::vector<double> out = generx(in, 2, 1);
  EXPECT_EQ(bits(out[0]), bits(kMin));
  EXPECT_EQ(bits(out[1]), bits(0x1p-1073));
  // teststat: rows x_1 = (2^-1074), x_2 = (2^1000): g = 2^-74, num = 2^-74,
  // den = 2^-148, stat = 1. With the subnormal read as zero it is NaN.
  in.x = {kMin, 0x1p1000};
  in.e = {1.0, 1.0};
  EXPECT_EQ(bits(teststat(in, 2, 1)), bits(1.0));

  // The sweep: in teststat_ rows alternate between subnormals and values near
  // 2^500, so most products are normal and every one depends on a subnormal
  // input; in generx_ z and base are subnormal and so are most outputs.
  Bits64 gen(0x5AB);
  const auto subnormal = [&gen] {
    return std::bit_cast<double>(bits(gen.finite(-1022, -1022)) & 0x800FFFFFFFFFFFFFu);
  };
  for (const Case& c : kShapes) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " p=" << c.p << " m=" << c.m
                                    << " q=" << c.q);
    Inputs sub;
    for (std::int64_t i = 0; i < std::int64_t{c.n} * c.p; ++i)
      sub.x.push_back(i % c.n % 2 == 0 ? subnormal() : gen.finite(480, 520));
    sub.e = gen.finite_values(c.n, -2, 2);
    for (std::int64_t i = 0; i < std::int64_t{c.m} + c.q - 1; ++i) sub.z.push_back(subnormal());
    sub.w = gen.finite_values(c.q, -3, 0);
    for (std::int32_t i = 0; i < c.m; ++i) sub.base.push_back(subnormal());
    std::vector<double> want(static_cast<std::size_t>(c.m));
    kovra::generx_reference(sub.z.data(), sub.w.data(), sub.base.data(), c.m, c.q, want.data());
    const std::vector<double> got = generx(sub, c.m, c.q);
    EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(double)), 0);
    EXPECT_EQ(bits(teststat(sub, c.n, c.p)),
              bits(kovra::teststat_reference(sub.x.data(), c.n, c.p, sub.e.data())));
  }
}

// --- teststat_batch_ ---------------------------------------------------------

class BatchPaths : public kovra_test::EachRunnerTest {
 protected:
  // Replicate j's weights are column j of an n-by-lde array; stat and work
  // are the routine's own outputs.
  std::vector<double> run(const std::vector<double>& x, std::int32_t n, std::int32_t p,
                          const std::vector<double>& e, std::int64_t lde, std::int32_t b) const {
    std::vector<double> stat(static_cast<std::size_t>(b)), work(static_cast<std::size_t>(b));
    kovra_batch_test::runner(GetParam())(x.data(), n, p, e.data(), lde, b, stat.data(),
                                         work.data());
    return stat;
  }
};

INSTANTIATE_TEST_SUITE_P(Each, BatchPaths, kovra_test::each_runner(), kovra_test::ParamName());

struct BatchShape {
  std::int32_t n, p, b;
  std::int64_t lde;
};
// Lane tails and replicate tiles with remainders, short and long columns.
constexpr BatchShape kBatchShapes[] = {{2, 1, 1, 1}, {9, 7, 5, 8}, {57, 50, 13, 16}, {130, 3, 33, 40}};

// Weights from the rounding inputs' generator, replicate j in column j.
std::vector<double> batch_weights(Bits64& gen, const BatchShape& s) {
  std::vector<double> e(static_cast<std::size_t>(s.n * s.lde), 0.0);
  for (std::int32_t a = 0; a < s.n; ++a)
    for (std::int32_t j = 0; j < s.b; ++j) e[j + a * s.lde] = gen.finite(-10, 10);
  return e;
}

// Each replicate, under each mode the caller sets, has the bits of a single
// call of the reference under that mode, and the mode stays set.
TEST_P(BatchPaths, FollowTheCallersRoundingModeLikeSingleCalls) {
  for (const Mode& mode : kModes) {
    for (const BatchShape& s : kBatchShapes) {
      SCOPED_TRACE(testing::Message() << mode.name << " n=" << s.n << " p=" << s.p
                                      << " b=" << s.b);
      Bits64 gen(0xBA7E + s.n * 131 + s.b);
      const std::vector<double> x = gen.finite_values(std::int64_t{s.n} * s.p, -30, 30);
      const std::vector<double> e = batch_weights(gen, s);
      ASSERT_EQ(std::fesetround(mode.mode), 0);
      std::vector<double> want;
      for (std::int32_t j = 0; j < s.b; ++j) {
        const auto ej = kovra_batch_test::replicate_weights(e, s.n, s.lde, j);
        want.push_back(kovra::teststat_reference(x.data(), s.n, s.p, ej.data()));
      }
      const std::vector<double> got = run(x, s.n, s.p, e, s.lde, s.b);
      EXPECT_EQ(std::fegetround(), mode.mode) << "teststat_batch changed the rounding mode";
      std::fesetround(FE_TONEAREST);
      for (std::int32_t j = 0; j < s.b; ++j)
        ASSERT_EQ(bits(got[j]), bits(want[j])) << "replicate " << j;
    }
  }
}

// Subnormal weights and products are computed, not flushed, and a call on
// exact data raises no flag and clears none the caller had.
TEST_P(BatchPaths, SubnormalsAreComputedAndFlagsAreLeftAlone) {
  // Rows x_1 = (2^-1074), x_2 = (2^1000) with weights (1, 1): g = 2^-74 and
  // stat = 1; with the subnormal read as zero it is NaN.
  EXPECT_EQ(bits(run({0x1p-1074, 0x1p1000}, 2, 1, {1.0, 1.0}, 1, 1)[0]), bits(1.0));
  // Rows (2^255), (2^256), so g = 2^511, and a second replicate with a
  // subnormal weight, (2^-1074, 2^60): num = 2^-503; den's running product
  // passes 2^1022, 2^-52, 2^8, then the subnormal 2^-1066, and ends at
  // 2^-1006, so stat = 1. Flushing 2^-1066 to zero would give infinity.
  const std::vector<double> wide = run({0x1p255, 0x1p256}, 2, 1, {1.0, 0x1p-1074, 1.0, 0x1p60}, 2, 2);
  EXPECT_EQ(bits(wide[0]), bits(1.0));
  EXPECT_EQ(bits(wide[1]), bits(1.0));

  // Rows (1, 2), (2, 1), (0, 0), replicates (1, -1, 1) and (2, 2, 2):
  // every step exact.
  const std::vector<double> exact_x = {1, 2, 0, 2, 1, 0};
  const std::vector<double> exact_e = {1, 2, -1, 2, 1, 2};
  std::feclearexcept(FE_ALL_EXCEPT);
  const std::vector<double> exact = run(exact_x, 3, 2, exact_e, 2, 2);
  EXPECT_EQ(std::fetestexcept(FE_ALL_EXCEPT), 0) << "exact data raised a flag";
  EXPECT_EQ(bits(exact[0]), bits(-1.0));
  EXPECT_EQ(bits(exact[1]), bits(1.0));
  std::feraiseexcept(FE_ALL_EXCEPT);
  run(exact_x, 3, 2, exact_e, 2, 2);
  EXPECT_EQ(std::fetestexcept(FE_ALL_EXCEPT), FE_ALL_EXCEPT) << "a flag was cleared";
  std::feclearexcept(FE_ALL_EXCEPT);
}

// --- Threads ---------------------------------------------------------------

// The routines that start threads, each with what it must equal: b calls of
// teststat_ under the caller's environment. One line per routine.
using kovra_test::FpSample;
struct ThreadedRoutine {
  const char* name;
  void (*run)(const FpSample&, std::int32_t threads, double* stat);
  // Every replicate's bits, computed in the calling thread.
  std::vector<double> (*reference)(const FpSample&);
  std::int32_t most_threads;  // 1: the routine starts no thread
};

void run_teststat_work(const FpSample& s, std::int32_t threads, double* stat) {
  double optimum = 0;
  const std::int32_t query = -1;
  teststat_work_(nullptr, &s.n, &s.p, nullptr, nullptr, &s.b, nullptr, &threads, &optimum, &query);
  const auto lwork = static_cast<std::int32_t>(optimum);
  std::vector<double> work(static_cast<std::size_t>(lwork));
  teststat_work_(s.x.data(), &s.n, &s.p, s.e.data(), &s.b, &s.b, stat, &threads, work.data(),
                 &lwork);
}

// No threads of its own: one call.
void run_teststat_batch(const FpSample& s, std::int32_t, double* stat) {
  std::vector<double> work(static_cast<std::size_t>(s.b));
  teststat_batch_(s.x.data(), &s.n, &s.p, s.e.data(), &s.b, &s.b, stat, work.data());
}

std::vector<double> teststat_of_each_replicate(const FpSample& s) {
  std::vector<double> stat(static_cast<std::size_t>(s.b));
  for (std::int32_t j = 0; j < s.b; ++j)
    stat[j] = kovra::teststat_reference(s.x.data(), s.n, s.p, kovra_test::replicate(s, j).data());
  return stat;
}

// teststat_flip_ on the sample's first weight vector, replicates 0 .. b - 1,
// with its queried workspace; and the same call with none (lwork = 0: one
// thread, the caller's), whose bits the threads must give in every mode.
// (Outside the symmetric modes its replicates need not be teststat_'s on
// e * s, so the caller's own thread is the reference here.)
constexpr std::uint64_t kFlipSeed = 0x5EED;
void flip_call(const FpSample& s, std::int32_t threads, bool workspace, double* stat) {
  const std::vector<double> e = kovra_test::replicate(s, 0);
  const std::int64_t first = 0;
  double optimum = 0;
  const std::int32_t query = -1;
  teststat_flip_(nullptr, &s.n, &s.p, nullptr, &kFlipSeed, &first, &s.b, nullptr, &threads,
                 &optimum, &query);
  const std::int32_t lwork = workspace ? static_cast<std::int32_t>(optimum) : 0;
  std::vector<double> work(static_cast<std::size_t>(lwork > 0 ? lwork : 1));
  teststat_flip_(s.x.data(), &s.n, &s.p, e.data(), &kFlipSeed, &first, &s.b, stat, &threads,
                 work.data(), &lwork);
}
void run_teststat_flip(const FpSample& s, std::int32_t threads, double* stat) {
  flip_call(s, threads, true, stat);
}
std::vector<double> flip_on_the_callers_thread(const FpSample& s) {
  std::vector<double> stat(static_cast<std::size_t>(s.b));
  flip_call(s, 1, false, stat.data());
  return stat;
}

constexpr ThreadedRoutine kThreadedRoutines[] = {
    {"teststat_work_", run_teststat_work, teststat_of_each_replicate, 8},
    {"teststat_batch_", run_teststat_batch, teststat_of_each_replicate, 1},
    {"teststat_flip_", run_teststat_flip, flip_on_the_callers_thread, 8},
};

// Under every rounding mode, and with flush-to-zero and denormals-are-zero,
// threads = 1 .. 8 (one call where the routine starts none) give the bits
// the routine's reference gives in the calling thread, and leave the
// environment set. POSIX threads inherit it anyway; the Windows host runs
// the same table where they do not.
TEST(ThreadedRoutines, ComputeInTheCallersFloatingPointEnvironment) {
  // Tall enough that eight threads each get panels (the plan says so below).
  const FpSample sample = kovra_test::fp_sample(1500, 40, 3, 0xF10A7);
  const auto& tuning = kovra::work::work_isa(kovra::batch::best_batch_path(kovra::detect_cpu_features())).tuning;
  ASSERT_EQ(kovra::work::plan_work(tuning, kovra::work::dispatched_panel_rows(), sample.n, sample.p,
                                   sample.b, 8, INT32_MAX).threads, 8);
  std::vector<std::uint64_t> first_replicate;  // its bits in each environment
  for (const kovra_test::FpEnvironment& env : kovra_test::kFpEnvironments) {
    ASSERT_TRUE(kovra_test::set_fp_environment(env)) << env.name;
    // Routines with the same reference share its one computation.
    std::map<std::vector<double> (*)(const FpSample&), std::vector<double>> references;
    for (const ThreadedRoutine& routine : kThreadedRoutines) {
      auto [it, fresh] = references.try_emplace(routine.reference);
      if (fresh) it->second = routine.reference(sample);
      const std::vector<double>& want = it->second;
      for (std::int32_t threads = 1; threads <= routine.most_threads; ++threads) {
        std::vector<double> got(static_cast<std::size_t>(sample.b));
        routine.run(sample, threads, got.data());
        EXPECT_TRUE(kovra_test::in_fp_environment(env)) << routine.name << " changed it";
        for (std::int32_t j = 0; j < sample.b; ++j)
          EXPECT_EQ(bits(got[j]), bits(want[j]))
              << routine.name << " " << env.name << " threads=" << threads << " replicate " << j;
      }
      if (&routine == kThreadedRoutines) first_replicate.push_back(bits(want[0]));
    }
    kovra_test::reset_fp_environment();
  }
  // Each environment gives the sample bits of its own, or a thread in the
  // wrong one could go unseen.
  std::sort(first_replicate.begin(), first_replicate.end());
  EXPECT_EQ(std::adjacent_find(first_replicate.begin(), first_replicate.end()),
            first_replicate.end()) << "two environments give the same bits";
}

}  // namespace
