// The module as a host sees it: loaded by path with dlopen, routines looked
// up by name, every argument passed by address.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <set>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "elf_dynamic.h"
#include "exact_cases.h"
#include "kovra.h"
#include "test_data.h"

namespace {

using kovra_test::bits;
using kovra_test::Generator;

using TeststatFn = decltype(&teststat_);
using GenerxFn = decltype(&generx_);

// Holds the loaded library together with the two routines looked up in it. The pointers are valid
// only while the object lives, because destroying library_ closes the handle, and library_ cannot
// be copied, so neither can this class.
class Module {
  kovra_test::Loaded library_{KOVRA_MODULE_PATH};  // first: the members below read it

 public:
  // A missing library or name leaves null pointers rather than failing here, so a test must check
  // loaded() before it calls anything.
  Module()
      : teststat(library_.symbol<TeststatFn>("teststat_")),
        generx(library_.symbol<GenerxFn>("generx_")) {}

  bool loaded() const { return library_ && teststat && generx; }
  void* symbol(const char* name) const { return library_.symbol(name); }

  // The scalars are parameters of this call, so the addresses handed to the routine belong to the
  // calling thread alone; the concurrency test relies on that.
  double stat(const double* x, std::int32_t n, std::int32_t p, const double* e) const {
    double s = 0.0;
    teststat(x, &n, &p, e, &s);
    return s;
  }
  std::vector<double> series(const double* z, const double* w, const double* base,
                             std::int32_t m, std::int32_t q) const {
    // A negative m cast straight to size_t would ask for an enormous vector; clamping gives an
    // empty one, while the routine still receives the original m.
    std::vector<double> out(static_cast<std::size_t>(std::max(m, 0)));
    generx(z, w, base, &m, &q, out.data());
    return out;
  }

  // Public so that tests can make calls the wrappers do not offer: null arrays, a preset result,
  // or base and out in the same array.
  TeststatFn teststat = nullptr;
  GenerxFn generx = nullptr;
};

// A macro because ASSERT_TRUE returns from the function it is expanded in, which has to be the
// test body itself. The message, and so dlerror(), is evaluated only on failure. When dlopen
// failed, symbol() makes no dlsym call, so the text is still that of the load error.
#define ASSERT_LOADED(module) \
  ASSERT_TRUE((module).loaded()) << "cannot load " KOVRA_MODULE_PATH ": " << dlerror()

// The formulas written out directly, independently of the module's sources:
// pair terms in (a, b) order, products left to right.
double formula_teststat(const std::vector<double>& x, std::int64_t n, std::int64_t p,
                        const std::vector<double>& e) {
  // x is stored by columns, so row a of column k is x[a + k * n]. With x = {2, 3}, e = {1, -1}, n
  // = 2 and p = 1 the one pair has g = 6, num = -6 and den = 36, giving -6 / 6 = -1. With no
  // pairs, or p = 0, the result is 0/0, a NaN.
  double num = 0.0, den = 0.0;
  for (std::int64_t a = 0; a < n; ++a) {
    for (std::int64_t b = a + 1; b < n; ++b) {
      double g = 0.0;
      for (std::int64_t k = 0; k < p; ++k) {
        // The bitwise comparison needs the product rounded before it is added. A fused
        // multiply-add rounds once and can give different low bits, here and in the two
        // accumulations below.
        const double product = x[a + k * n] * x[b + k * n];
        g += product;
      }
      const double ga = g * e[a];
      num += ga * e[b];
      // The term is g * g * e[a] * e[b] * e[a] * e[b], multiplied strictly in that order. Squaring
      // g * e[a] * e[b] is equal algebraically but rounds differently.
      const double gg = g * g;
      const double t1 = gg * e[a];
      const double t2 = t1 * e[b];
      const double t3 = t2 * e[a];
      den += t3 * e[b];
    }
  }
  return num / std::sqrt(den);
}

// z must hold base.size() + w.size() - 1 elements. With z = {1, 2, 3, 4}, w = {0.5, 0.25} and base
// = {10, 20, 30}, the second output is 20 + 0.5 * 2 + 0.25 * 3 = 21.75.
std::vector<double> formula_generx(const std::vector<double>& z, const std::vector<double>& w,
                                   const std::vector<double>& base) {
  std::vector<double> out(base.size());
  for (std::size_t i = 0; i < base.size(); ++i) {
    // The sum starts from base and takes j upwards; adding base last would round differently. An
    // empty w leaves base unchanged.
    double s = base[i];
    for (std::size_t j = 0; j < w.size(); ++j) {
      const double product = w[j] * z[i + j];
      s += product;
    }
    out[i] = s;
  }
  return out;
}

}  // namespace

namespace kovra_cases {
// GoogleTest finds PrintTo by argument-dependent lookup, so both overloads must sit in the
// namespace of the case types. That is why the unnamed namespace closes above and reopens below.
void PrintTo(const TeststatCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(const GenerxCase& c, std::ostream* os) { *os << c.name; }
}  // namespace kovra_cases

namespace {

// ---------------------------------------------------------------- exact cases

class TeststatExact : public ::testing::TestWithParam<kovra_cases::TeststatCase> {};

// c.expected already holds a bit pattern, so only the computed value goes through bits(). This way
// a NaN or a signed zero can be an expected result.
TEST_P(TeststatExact, GivesHandWorkedBits) {
  Module module;
  ASSERT_LOADED(module);
  const auto& c = GetParam();
  EXPECT_EQ(bits(module.stat(c.x, c.n, c.p, c.e)), c.expected);
}

// The case name becomes part of the test name, so it must be unique in the table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, TeststatExact, ::testing::ValuesIn(kovra_cases::kTeststatCases),
                         [](const auto& info) { return std::string(info.param.name); });

class GenerxExact : public ::testing::TestWithParam<kovra_cases::GenerxCase> {};

TEST_P(GenerxExact, GivesHandWorkedBits) {
  Module module;
  ASSERT_LOADED(module);
  const auto& c = GetParam();
  const std::vector<double> out = module.series(c.z, c.w, c.base, c.m, c.q);
  // For m <= 0 the output is empty and this loop checks nothing.
  for (std::int32_t i = 0; i < c.m; ++i)
    EXPECT_EQ(bits(out[i]), bits(c.expected[i])) << "output " << i + 1;
}

INSTANTIATE_TEST_SUITE_P(Cases, GenerxExact, ::testing::ValuesIn(kovra_cases::kGenerxCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------- empty-input paths

TEST(EmptyInput, FewerThanTwoRowsIsDefaultNanWithoutReadingArrays) {
  Module module;
  ASSERT_LOADED(module);
  // INT32_MIN is here because a 32-bit n - 1 would overflow and could turn into a large positive
  // count.
  for (std::int32_t n : {1, 0, -1, INT32_MIN}) {
    for (std::int32_t p : {1, 0, 5, -3}) {
      // Preset to an ordinary number, so a routine that returns without storing a result fails the
      // check.
      double stat = 1.0;
      module.teststat(nullptr, &n, &p, nullptr, &stat);  // a read would fault
      EXPECT_EQ(bits(stat), kovra_cases::kDefaultNan) << "n = " << n << ", p = " << p;
    }
  }
}

TEST(EmptyInput, NoOutputsReadsAndWritesNothing) {
  Module module;
  ASSERT_LOADED(module);
  const double sentinel = -1234.5;
  for (std::int32_t m : {0, -1, INT32_MIN}) {
    // A positive q, even the largest, must not lead to any read when there are no outputs; the
    // null arrays would fault.
    for (std::int32_t q : {0, 3, -2, INT32_MAX}) {
      double out[4] = {sentinel, sentinel, sentinel, sentinel};
      module.generx(nullptr, nullptr, nullptr, &m, &q, out);
      for (double v : out) EXPECT_EQ(bits(v), bits(sentinel)) << "m = " << m << ", q = " << q;
    }
  }
}

TEST(EmptyInput, EmptyWindowCopiesBaseWithoutReadingWindow) {
  Module module;
  ASSERT_LOADED(module);
  Generator g(7);
  // Special values make this a test of copying: adding a +0 to base, for instance, would turn -0
  // into +0. The length 37 is odd, so no vector width divides it.
  const std::vector<double> base = kovra_test::make_values(g, 37, kovra_test::DataClass::special);
  for (std::int32_t q : {0, -1, INT32_MIN}) {
    const std::vector<double> out = module.series(nullptr, nullptr, base.data(), 37, q);
    EXPECT_TRUE(kovra_test::same_bits(out.data(), base.data(), 37)) << "q = " << q;
  }
}

// ------------------------------------------------ agreement with the formulas

struct Shape {
  // One table serves both routines: the pair is n and p for teststat, m and q for generx. Rows
  // start at 2, the fewest that form a pair, and windows at 1, so m + q - 1 is a valid length for
  // z.
  std::int32_t rows_or_outputs;
  std::int32_t cols_or_window;
};

// Shapes that are not multiples of any vector width or unroll.
constexpr Shape kShapes[] = {{2, 1}, {3, 2}, {5, 3}, {17, 7}, {37, 1}, {61, 13}, {131, 5}};

TEST(Formulas, TeststatMatchesPlainComputationBitForBit) {
  Module module;
  ASSERT_LOADED(module);
  Generator g(11);
  for (auto data : {kovra_test::DataClass::uniform, kovra_test::DataClass::spread}) {
    for (const Shape& s : kShapes) {
      // The arrays come from one generator in sequence, so reordering these draws or the shapes
      // changes the data of every later case.
      const auto x = kovra_test::make_values(g, std::int64_t{s.rows_or_outputs} * s.cols_or_window, data);
      const auto e = kovra_test::make_values(g, s.rows_or_outputs, data);
      EXPECT_EQ(bits(module.stat(x.data(), s.rows_or_outputs, s.cols_or_window, e.data())),
                bits(formula_teststat(x, s.rows_or_outputs, s.cols_or_window, e)))
          << kovra_test::data_class_name(data) << " n = " << s.rows_or_outputs
          << ", p = " << s.cols_or_window;
    }
  }
}

TEST(Formulas, GenerxMatchesPlainComputationBitForBit) {
  Module module;
  ASSERT_LOADED(module);
  Generator g(13);
  for (auto data : {kovra_test::DataClass::uniform, kovra_test::DataClass::spread}) {
    for (const Shape& s : kShapes) {
      const std::int32_t m = s.rows_or_outputs, q = s.cols_or_window;
      // The last output, m - 1, with the last weight, q - 1, reads z[m + q - 2]. For m = 5 and q =
      // 3 that is z[6], the last of 7 elements.
      const auto z = kovra_test::make_values(g, m + q - 1, data);
      const auto w = kovra_test::make_values(g, q, data);
      const auto base = kovra_test::make_values(g, m, data);
      const auto out = module.series(z.data(), w.data(), base.data(), m, q);
      EXPECT_EQ(out, formula_generx(z, w, base))  // finite data: == is bitwise here
          << kovra_test::data_class_name(data) << " m = " << m << ", q = " << q;
    }
  }
}

TEST(Formulas, GenerxInPlaceEqualsSeparateOutput) {
  Module module;
  ASSERT_LOADED(module);
  Generator g(17);
  for (const Shape& s : kShapes) {
    const std::int32_t m = s.rows_or_outputs, q = s.cols_or_window;
    const auto z = kovra_test::make_values(g, m + q - 1, kovra_test::DataClass::spread);
    const auto w = kovra_test::make_values(g, q, kovra_test::DataClass::spread);
    std::vector<double> series = kovra_test::make_values(g, m, kovra_test::DataClass::spread);
    // Must run before the in-place call, which overwrites series, the base of both computations.
    const auto separate = module.series(z.data(), w.data(), series.data(), m, q);
    module.generx(z.data(), w.data(), series.data(), &m, &q, series.data());
    EXPECT_TRUE(kovra_test::same_bits(series.data(), separate.data(), m)) << "m = " << m << ", q = " << q;
  }
}

TEST(Formulas, LastOutputReadsWindowThroughItsEnd) {
  Module module;
  ASSERT_LOADED(module);
  // z_{m+q-1} is the only non-zero element, so only the last output sees it.
  const std::int32_t m = 19, q = 6;
  // z has 19 + 6 - 1 = 24 elements. Index 23 is reached only by i = 18 with j = 5, so the last
  // output is 0.5 * 8 = 4, and a window cut one short would give 0.
  std::vector<double> z(m + q - 1, 0.0), w(q, 1.0), base(m, 0.0);
  z.back() = 8.0;
  w.back() = 0.5;
  const auto out = module.series(z.data(), w.data(), base.data(), m, q);
  for (std::int32_t i = 0; i + 1 < m; ++i) EXPECT_EQ(bits(out[i]), bits(0.0)) << "output " << i + 1;
  EXPECT_EQ(out.back(), 4.0);
}

// ------------------------------------------------------- the export contract

TEST(Exports, DynamicSymbolTableDefinesExactlyTheTwoRoutines) {
  const kovra_test::DynamicSection dyn = kovra_test::read_dynamic_section(KOVRA_MODULE_PATH);
  // Comparing whole sets fails on an extra export as well as on a missing one.
  EXPECT_EQ(dyn.defined_symbols, (std::set<std::string>{"generx_", "teststat_"}));
}

TEST(Exports, NeedsNoRuntimeBeyondTheCLibrary) {
  const kovra_test::DynamicSection dyn = kovra_test::read_dynamic_section(KOVRA_MODULE_PATH);
  // The dot in "libm." limits the match to the math library itself; a longer name such as libmvec
  // does not contain it.
  for (const std::string& lib : dyn.needed)
    for (const char* forbidden : {"libstdc++", "libm.", "libgcc_s"})
      EXPECT_EQ(lib.find(forbidden), std::string::npos) << "module needs " << lib;
  // Programs linked against the library record this name and ask the loader for it, so changing it
  // breaks them.
  EXPECT_EQ(dyn.soname, "libkovra.so.1");
}

TEST(Exports, OtherNamesDoNotResolve) {
  Module module;
  ASSERT_LOADED(module);
  // Near misses in case and underscores, then internal and entry-point names. dlsym on a library
  // handle searches that library and its dependencies, so the test program's own main does not
  // count.
  for (const char* name : {"teststat", "generx", "teststat__", "TESTSTAT_", "Teststat_",
                           "kovra_resolve_teststat", "kovra_resolve_generx",
                           "_ZN5kovra18teststat_referenceEPKdiiS1_", "DllMain", "main"})
    EXPECT_EQ(module.symbol(name), nullptr) << name << " resolves";
}

// ------------------------------------------------------------- call hygiene

TEST(Lifecycle, ReloadGivesSameResults) {
  Generator g(19);
  const auto x = kovra_test::make_values(g, 29 * 3, kovra_test::DataClass::spread);
  const auto e = kovra_test::make_values(g, 29, kovra_test::DataClass::spread);
  const auto z = kovra_test::make_values(g, 40 + 4, kovra_test::DataClass::spread);
  const auto w = kovra_test::make_values(g, 5, kovra_test::DataClass::spread);
  const auto base = kovra_test::make_values(g, 40, kovra_test::DataClass::spread);
  std::uint64_t first_stat = 0;
  std::vector<double> first_series;
  for (int round = 0; round < 3; ++round) {
    {
      // The inner scope destroys the module, and so closes the library, before the dlopen check
      // below. RTLD_NOLOAD returns a handle only if the library is still loaded.
      Module module;
      ASSERT_LOADED(module);
      const std::uint64_t stat = bits(module.stat(x.data(), 29, 3, e.data()));
      const auto series = module.series(z.data(), w.data(), base.data(), 40, 5);
      // Round 0 only records the reference; the comparisons gain meaning in rounds 1 and 2, after
      // a fresh load.
      if (round == 0) {
        first_stat = stat;
        first_series = series;
      }
      EXPECT_EQ(stat, first_stat) << "round " << round;
      EXPECT_TRUE(kovra_test::same_bits(series.data(), first_series.data(), 40)) << "round " << round;
    }
    // Nothing else holds the module, so it really was unmapped in between.
    EXPECT_EQ(dlopen(KOVRA_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr);
  }
}

TEST(Lifecycle, OneRoutineLeavesTheOtherUnchanged) {
  Module module;
  ASSERT_LOADED(module);
  Generator g(23);
  const auto x = kovra_test::make_values(g, 13 * 4, kovra_test::DataClass::spread);
  const auto e = kovra_test::make_values(g, 13, kovra_test::DataClass::spread);
  const auto z = kovra_test::make_values(g, 21 + 2, kovra_test::DataClass::spread);
  const auto w = kovra_test::make_values(g, 3, kovra_test::DataClass::spread);
  const auto base = kovra_test::make_values(g, 21, kovra_test::DataClass::spread);
  const std::uint64_t stat_before = bits(module.stat(x.data(), 13, 4, e.data()));
  const auto series = module.series(z.data(), w.data(), base.data(), 21, 3);
  // Runs after a generx call, so anything that call left behind that affects teststat would show
  // here; the last check does the same in the other direction.
  EXPECT_EQ(bits(module.stat(x.data(), 13, 4, e.data())), stat_before);
  module.stat(x.data(), 13, 4, e.data());
  EXPECT_TRUE(kovra_test::same_bits(module.series(z.data(), w.data(), base.data(), 21, 3).data(),
                                    series.data(), 21));
}

TEST(Concurrency, ThreadsCallingBothRoutinesMatchOneThread) {
  Module module;
  ASSERT_LOADED(module);
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  // One set of inputs with the results one thread got for it. Shapes differ by item, from n = 40,
  // p = 3, m = 200, q = 1 to n = 89, p = 10, m = 291, q = 15.
  struct Work {
    std::vector<double> x, e, z, w, base;
    std::int32_t n, p, m, q;
    std::uint64_t stat = 0;
    std::vector<double> series;
  };
  std::vector<Work> work(kThreads);
  Generator g(29);
  for (int t = 0; t < kThreads; ++t) {
    Work& wk = work[t];
    wk.n = 40 + t * 7;
    wk.p = 3 + t;
    wk.m = 200 + t * 13;
    wk.q = 1 + t * 2;
    wk.x = kovra_test::make_values(g, std::int64_t{wk.n} * wk.p, kovra_test::DataClass::spread);
    wk.e = kovra_test::make_values(g, wk.n, kovra_test::DataClass::spread);
    wk.z = kovra_test::make_values(g, wk.m + wk.q - 1, kovra_test::DataClass::spread);
    wk.w = kovra_test::make_values(g, wk.q, kovra_test::DataClass::spread);
    wk.base = kovra_test::make_values(g, wk.m, kovra_test::DataClass::spread);
    // The reference results are stored before any thread starts; from then on the work items are
    // only read, so they need no lock.
    wk.stat = bits(module.stat(wk.x.data(), wk.n, wk.p, wk.e.data()));
    wk.series = module.series(wk.z.data(), wk.w.data(), wk.base.data(), wk.m, wk.q);
  }
  // Each thread increments only its own element. It has to stay a vector of int: vector<bool>
  // packs neighbours into one word, and their updates would race.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined in this function.
    threads.emplace_back([&, t] {
      // Each thread walks all the work items, starting at its own, so that
      // different threads run both routines on the same inputs at once.
      for (int r = 0; r < kRounds; ++r) {
        // In round 6, thread 3 takes item (3 + 6) % 8 = 1. Twenty rounds over eight items take
        // each thread through every item at least twice.
        const Work& wk = work[(t + r) % kThreads];
        if (bits(module.stat(wk.x.data(), wk.n, wk.p, wk.e.data())) != wk.stat) ++mismatches[t];
        const auto series = module.series(wk.z.data(), wk.w.data(), wk.base.data(), wk.m, wk.q);
        if (!kovra_test::same_bits(series.data(), wk.series.data(), wk.m)) ++mismatches[t];
      }
    });
  }
  // Joining first makes the threads' counts visible here and ends their use of the module before
  // it is closed.
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
