// libkovra_batch.so.1 as a host sees it: loaded by path beside the module,
// teststat_batch_ and teststat_work_ looked up by name and compared with
// teststat_ calls of the loaded module; and the library's dynamic section.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "elf_dynamic.h"
#include "kovra.h"
#include "kovra_batch.h"
#include "philox.h"
#include "test_data.h"

namespace {

using kovra_test::bits;

using kovra_test::Loaded;

// Each test of replicates works the same way: look up the library's routine and the module's
// teststat_ by name, run all b replicates in one call, then rebuild each replicate's weights as a
// plain vector of n values and make the single call on it. The two results must agree in every
// bit.
TEST(BatchLibrary, ReplicatesEqualTheLoadedModulesSingleCalls) {
  Loaded batch(KOVRA_BATCH_PATH), module(KOVRA_MODULE_PATH);
  // decltype takes only the function's type from the header and does not evaluate the name, so the
  // call below goes through the address looked up in the loaded library.
  const auto teststat_batch = reinterpret_cast<decltype(&teststat_batch_)>(batch.symbol("teststat_batch_"));
  const auto teststat = reinterpret_cast<decltype(&teststat_)>(module.symbol("teststat_"));
  ASSERT_NE(teststat_batch, nullptr) << dlerror();
  ASSERT_NE(teststat, nullptr) << dlerror();
  kovra_test::Generator gen(0x10AD);
  // lde is the step between rows of e and must be at least b. Shape{37, 5, 19, 24} leaves five
  // unused values after each row's 19 weights.
  struct Shape { std::int32_t n, p, b, lde; };
  for (const Shape s : {Shape{2, 1, 1, 1}, Shape{37, 5, 19, 24}, Shape{200, 10, 100, 100},
                        Shape{70, 64, 33, 40}}) {
    const auto x = kovra_test::make_values(gen, std::int64_t{s.n} * s.p, kovra_test::DataClass::spread);
    // The padding is filled with ordinary values too, so a routine that stepped by b instead of
    // lde would pick up wrong weights. The product is formed in 64 bits.
    const auto e = kovra_test::make_values(gen, std::int64_t{s.n} * s.lde, kovra_test::DataClass::spread);
    std::vector<double> stat(s.b), work(s.b);
    teststat_batch(x.data(), &s.n, &s.p, e.data(), &s.lde, &s.b, stat.data(), work.data());
    for (std::int32_t j = 0; j < s.b; ++j) {
      std::vector<double> ej(s.n);
      // A row's replicates lie side by side, so replicate 2 of row 3 with lde 24 is at 2 + 3 * 24
      // = 74.
      for (std::int32_t a = 0; a < s.n; ++a) ej[a] = e[j + std::int64_t{a} * s.lde];
      double single = 0;
      teststat(x.data(), &s.n, &s.p, ej.data(), &single);
      // Comparing bits tells +0 from -0, which == would not.
      ASSERT_EQ(bits(stat[j]), bits(single)) << "n=" << s.n << " p=" << s.p << " replicate " << j;
    }
  }
}

// teststat_work_ with the workspace its query asks for, none, and threads.
TEST(BatchLibrary, WorkRoutineEqualsTheLoadedModulesSingleCalls) {
  Loaded batch(KOVRA_BATCH_PATH), module(KOVRA_MODULE_PATH);
  const auto teststat_work = reinterpret_cast<decltype(&teststat_work_)>(batch.symbol("teststat_work_"));
  const auto teststat = reinterpret_cast<decltype(&teststat_)>(module.symbol("teststat_"));
  ASSERT_NE(teststat_work, nullptr) << dlerror();
  ASSERT_NE(teststat, nullptr) << dlerror();
  kovra_test::Generator gen(0x30AD);
  struct Shape { std::int32_t n, p, b, lde, threads; };
  // Only the third shape has padding, 32 against b = 30; the second asks for two threads with a
  // single replicate.
  for (const Shape s : {Shape{2, 1, 1, 1, 1}, Shape{37, 20, 1, 1, 2}, Shape{200, 10, 30, 32, 4},
                        Shape{170, 64, 3, 3, 8}}) {
    const auto x = kovra_test::make_values(gen, std::int64_t{s.n} * s.p, kovra_test::DataClass::spread);
    const auto e = kovra_test::make_values(gen, std::int64_t{s.n} * s.lde, kovra_test::DataClass::spread);
    double optimum = 0;
    const std::int32_t query = -1;
    // An lwork of -1 makes the call a query: the arrays and lde may be null, and the workspace
    // size comes back as a double in optimum.
    teststat_work(nullptr, &s.n, &s.p, nullptr, nullptr, &s.b, nullptr, &s.threads, &optimum, &query);
    // Both sizes must give the same bits, so the workspace may change how the result is computed
    // but not the result. Both entries are int32_t because a braced list needs one type.
    for (const auto lwork : {static_cast<std::int32_t>(optimum), std::int32_t{0}}) {
      std::vector<double> stat(s.b), work(lwork);
      teststat_work(x.data(), &s.n, &s.p, e.data(), &s.lde, &s.b, stat.data(), &s.threads,
                    work.data(), &lwork);
      for (std::int32_t j = 0; j < s.b; ++j) {
        std::vector<double> ej(s.n);
        for (std::int32_t a = 0; a < s.n; ++a) ej[a] = e[j + std::int64_t{a} * s.lde];
        double single = 0;
        teststat(x.data(), &s.n, &s.p, ej.data(), &single);
        ASSERT_EQ(bits(stat[j]), bits(single))
            << "n=" << s.n << " p=" << s.p << " lwork=" << lwork << " replicate " << j;
      }
    }
  }
}

// teststat_flip_ against teststat_ on each replicate's materialised weights
// e * s, with the workspace its query asks for and none, and threads.
TEST(BatchLibrary, FlipRoutineEqualsTheLoadedModulesSingleCalls) {
  Loaded batch(KOVRA_BATCH_PATH), module(KOVRA_MODULE_PATH);
  const auto teststat_flip = reinterpret_cast<decltype(&teststat_flip_)>(batch.symbol("teststat_flip_"));
  const auto teststat = reinterpret_cast<decltype(&teststat_)>(module.symbol("teststat_"));
  ASSERT_NE(teststat_flip, nullptr) << dlerror();
  ASSERT_NE(teststat, nullptr) << dlerror();
  kovra_test::Generator gen(0xF11B);
  // seed is unsigned and first signed, as the routine's pointer arguments require.
  struct Shape { std::int32_t n, p, b, threads; std::uint64_t seed; std::int64_t first; };
  // The third shape takes a seed with all bits set and a first replicate above 2^62, so a seed or
  // index cut to 32 bits would give other signs. Its last index, 2^62 + 74, still fits in int64_t.
  for (const Shape s : {Shape{2, 1, 1, 1, 0, 0}, Shape{37, 20, 5, 2, 7, 3},
                        Shape{300, 10, 70, 4, ~std::uint64_t{0}, (std::int64_t{1} << 62) + 5},
                        Shape{170, 64, 3, 8, 0x5EED, 1000}}) {
    const auto x = kovra_test::make_values(gen, std::int64_t{s.n} * s.p, kovra_test::DataClass::spread);
    // There is one weight per row here, shared by the replicates, which differ only in their
    // signs.
    const auto e = kovra_test::make_values(gen, s.n, kovra_test::DataClass::spread);
    std::vector<double> signs(std::size_t(s.n) * s.b);
    // The signs are made by a direct call, not through the loaded library, so the comparison also
    // covers the signs that the library generates for itself.
    kovra::flip::signs(s.seed, static_cast<std::uint64_t>(s.first), s.n, s.b, signs.data());
    double optimum = 0;
    const std::int32_t query = -1;
    // The seed and first replicate are null as well: the size depends only on n, p, b and threads.
    teststat_flip(nullptr, &s.n, &s.p, nullptr, nullptr, nullptr, &s.b, nullptr, &s.threads,
                  &optimum, &query);
    for (const auto lwork : {static_cast<std::int32_t>(optimum), std::int32_t{0}}) {
      std::vector<double> stat(s.b), work(lwork);
      teststat_flip(x.data(), &s.n, &s.p, e.data(), &s.seed, &s.first, &s.b, stat.data(),
                    &s.threads, work.data(), &lwork);
      for (std::int32_t j = 0; j < s.b; ++j) {
        std::vector<double> ej(s.n);
        // Signs are stored replicate by replicate, the opposite of e in the batch call. With n =
        // 300, row 299 of replicate 69 is at 299 + 69 * 300 = 20999, the last of 21000.
        for (std::int32_t a = 0; a < s.n; ++a) ej[a] = signs[a + std::size_t(j) * s.n] * e[a];
        double single = 0;
        teststat(x.data(), &s.n, &s.p, ej.data(), &single);
        ASSERT_EQ(bits(stat[j]), bits(single))
            << "n=" << s.n << " p=" << s.p << " lwork=" << lwork << " replicate " << j;
      }
    }
  }
}

TEST(BatchLibrary, DynamicSymbolTableDefinesExactlyTheThreeRoutines) {
  const kovra_test::DynamicSection dyn = kovra_test::read_dynamic_section(KOVRA_BATCH_PATH);
  // Comparing whole sets makes an extra exported name fail just as a missing one does.
  EXPECT_EQ(dyn.defined_symbols,
            (std::set<std::string>{"teststat_batch_", "teststat_work_", "teststat_flip_"}));
  EXPECT_EQ(dyn.soname, "libkovra_batch.so.1");
  // The names are matched as substrings, so any version suffix is caught. The dot in "libm." keeps
  // the match from taking in longer names such as libmvec.
  for (const std::string& lib : dyn.needed)
    for (const char* forbidden : {"libstdc++", "libm.", "libgcc_s", "libkovra"})
      EXPECT_EQ(lib.find(forbidden), std::string::npos) << "library needs " << lib;
}

TEST(BatchLibrary, ModuleNamesAndInternalsDoNotResolve) {
  Loaded batch(KOVRA_BATCH_PATH);
  // This lookup has to succeed first: if no name resolved at all, the loop below would pass
  // without showing anything.
  ASSERT_NE(batch.symbol("teststat_batch_"), nullptr) << dlerror();
  // Lookup is by exact name, so teststat_batch without its final underscore is a different symbol
  // from the exported one.
  for (const char* name : {"teststat_", "generx_", "teststat_batch", "kovra_resolve_teststat_batch",
                           "teststat_work", "kovra_resolve_teststat_work", "teststat_flip",
                           "kovra_resolve_teststat_flip", "kovra_philox4x64_10",
                           "kovra_resolve_teststat", "kovra_resolve_generx", "DllMain"})
    EXPECT_EQ(batch.symbol(name), nullptr) << name << " resolves";
}

}  // namespace
