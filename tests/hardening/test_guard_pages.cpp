// Every array the routines take is placed against an inaccessible page: once
// ending exactly where a PROT_NONE page begins, once starting right after one.
// A read or write one element outside the stated lengths faults (SIGSEGV
// ends the test binary); inputs are mapped read-only, so a write into them
// faults too. out also gets a sentinel tail for writes beyond m.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "batch/batch_runners.h"
#include "batch/work_runners.h"
#include "flip_kernels.h"
#include "hardening.h"
#include "support/each_path.h"
#include "support/sentinels.h"

namespace {

using namespace kovra_hardening;

enum class Place { end_at_guard, start_after_guard };

const char* place_name(Place place) {
  return place == Place::end_at_guard ? "end_at_guard" : "start_after_guard";
}

std::size_t page_size() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

// count doubles between two PROT_NONE pages, flush against one of them.
class GuardedArray {
 public:
  GuardedArray(std::size_t count, Place place) {
    const std::size_t page = page_size();
    const std::size_t bytes = count * sizeof(double);
    const std::size_t data_pages = (bytes + page - 1) / page;
    length_ = (data_pages + 2) * page;
    void* map = mmap(nullptr, length_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) throw std::bad_alloc();
    base_ = static_cast<char*>(map);
    data_begin_ = base_ + page;
    data_bytes_ = data_pages * page;
    if (data_bytes_ > 0 && mprotect(data_begin_, data_bytes_, PROT_READ | PROT_WRITE) != 0)
      throw std::bad_alloc();
    char* first = place == Place::end_at_guard ? data_begin_ + data_bytes_ - bytes : data_begin_;
    values_ = reinterpret_cast<double*>(first);
  }
  GuardedArray(const GuardedArray&) = delete;
  GuardedArray& operator=(const GuardedArray&) = delete;
  ~GuardedArray() { munmap(base_, length_); }

  double* data() { return values_; }
  // Inputs are read-only while the routine runs.
  void freeze() {
    if (data_bytes_ > 0) mprotect(data_begin_, data_bytes_, PROT_READ);
  }

 private:
  char* base_ = nullptr;
  std::size_t length_ = 0;
  char* data_begin_ = nullptr;
  std::size_t data_bytes_ = 0;
  double* values_ = nullptr;
};

// An input array with the given contents, flush against a guard page.
struct GuardedInput {
  GuardedInput(const std::vector<double>& values, Place place) : array(values.size(), place) {
    if (!values.empty()) std::memcpy(array.data(), values.data(), values.size() * sizeof(double));
    array.freeze();
  }
  const double* data() { return array.data(); }
  GuardedArray array;
};

// One page nobody may touch, for pointers that must not be dereferenced.
class NoAccessPage {
 public:
  NoAccessPage()
      : page_(mmap(nullptr, page_size(), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {
    if (page_ == MAP_FAILED) throw std::bad_alloc();
  }
  ~NoAccessPage() { munmap(page_, page_size()); }
  double* get() { return static_cast<double*>(page_); }

 private:
  void* page_;
};

// Sentinels after an output whose start is against the guard page
// (sentinels.h).
constexpr std::size_t kSentinelTail = 9;

struct TeststatShape {
  std::int32_t n, p;
};
struct GenerxShape {
  std::int32_t m, q;
};

// Remainders for every lane count (2, 4, 8) and block, with short and long
// inner loops; from 48 columns on, the long blocks that start on a vector
// boundary and drop the lanes before row a + 1.
constexpr TeststatShape kTeststatShapes[] = {
    {2, 1},  {2, 7},  {3, 1},  {3, 1000}, {4, 3},  {5, 2},  {7, 5},  {8, 1},   {9, 3},
    {11, 2}, {13, 4}, {15, 1}, {16, 2},   {17, 3}, {23, 2}, {25, 1}, {31, 2},  {33, 3},
    {47, 1}, {49, 2}, {55, 3}, {57, 1},   {63, 2}, {65, 1}, {97, 2}, {100, 5}, {9, 48},
    {33, 49}, {100, 48}, {131, 50}, {257, 64},
};
constexpr GenerxShape kGenerxShapes[] = {
    {1, 1},  {1, 300}, {2, 3},  {3, 2},   {5, 1},  {7, 64}, {8, 2},  {9, 5},   {11, 1},
    {13, 3}, {15, 7},  {16, 1}, {17, 2},  {23, 4}, {25, 9}, {31, 1}, {33, 300}, {47, 2},
    {49, 3}, {63, 1},  {65, 11}, {95, 2}, {97, 4}, {100, 100},
    // Streamed past the caches (kernels.h), with a head and a tail of plain
    // stores against the guard pages.
    {static_cast<std::int32_t>(kovra::tuning::kGenerxStreamFromBytes / 8 + 5), 3},
};

class GuardPages : public kovra_test::EachRunnerTest {};

TEST_P(GuardPages, TeststatReadsOnlyItsArrays) {
  const kovra::TeststatKernel run = runner_teststat(GetParam());
  Bits64 gen(0x7E57);
  for (const TeststatShape& s : kTeststatShapes) {
    const std::vector<double> x = gen.finite_values(std::int64_t{s.n} * s.p, -8, 8);
    const std::vector<double> e = gen.finite_values(s.n, -4, 4);
    const double expected = kovra::teststat_reference(x.data(), s.n, s.p, e.data());
    for (Place place : {Place::end_at_guard, Place::start_after_guard}) {
      GuardedInput gx(x, place), ge(e, place);
      EXPECT_EQ(bits(run(gx.data(), s.n, s.p, ge.data())), bits(expected))
          << "n=" << s.n << " p=" << s.p << " " << place_name(place);
    }
  }
}

TEST_P(GuardPages, GenerxReadsOnlyItsArraysAndWritesOnlyOut) {
  const kovra::GenerxKernel run = runner_generx(GetParam());
  Bits64 gen(0x6E4E);
  for (const GenerxShape& s : kGenerxShapes) {
    const std::vector<double> z = gen.finite_values(std::int64_t{s.m} + s.q - 1, -8, 8);
    const std::vector<double> w = gen.finite_values(s.q, -4, 4);
    const std::vector<double> base = gen.finite_values(s.m, -8, 8);
    std::vector<double> expected(static_cast<std::size_t>(s.m));
    kovra::generx_reference(z.data(), w.data(), base.data(), s.m, s.q, expected.data());
    const std::size_t out_bytes = expected.size() * sizeof(double);
    for (Place place : {Place::end_at_guard, Place::start_after_guard}) {
      SCOPED_TRACE(testing::Message() << "m=" << s.m << " q=" << s.q << " " << place_name(place));
      GuardedInput gz(z, place), gw(w, place), gbase(base, place);
      // out flush against the guard page on the side being tested; with a
      // sentinel tail when the guard is in front of it.
      const std::size_t tail = place == Place::start_after_guard ? kSentinelTail : 0;
      GuardedArray out(expected.size() + tail, place);
      kovra_test::fill_sentinels(out.data(), expected.size() + tail);
      run(gz.data(), gw.data(), gbase.data(), s.m, s.q, out.data());
      EXPECT_EQ(std::memcmp(out.data(), expected.data(), out_bytes), 0);
      EXPECT_TRUE(kovra_test::sentinels_intact(out.data() + s.m, tail, s.m)) << "out, beyond m";

      // base and out the same array, flush against the guard page too.
      GuardedArray inplace(expected.size(), place);
      std::memcpy(inplace.data(), base.data(), out_bytes);
      run(gz.data(), gw.data(), inplace.data(), s.m, s.q, inplace.data());
      EXPECT_EQ(std::memcmp(inplace.data(), expected.data(), out_bytes), 0) << "base == out";
    }
  }
}

// p <= 0 reads no x; q <= 0 reads neither z nor w. These reach the kernels,
// so every path must honour them, with a null or an inaccessible pointer.
TEST_P(GuardPages, EmptyInnerLoopsReadNothingOfXZW) {
  NoAccessPage none;
  const kovra::TeststatKernel teststat = runner_teststat(GetParam());
  const kovra::GenerxKernel generx = runner_generx(GetParam());
  Bits64 gen(0xE4);
  for (double* absent : {static_cast<double*>(nullptr), none.get()}) {
    for (std::int32_t n : {2, 3, 9, 50}) {
      for (std::int32_t p : {0, -1, INT32_MIN}) {
        GuardedInput e(gen.finite_values(n, -4, 4), Place::end_at_guard);
        // Every pair term is zero: 0 / 0, the default NaN.
        EXPECT_EQ(bits(teststat(absent, n, p, e.data())), kDefaultNan)
            << "n=" << n << " p=" << p;
      }
    }
    for (std::int32_t m : {1, 5, 17, 64}) {
      for (std::int32_t q : {0, -1, INT32_MIN}) {
        const std::vector<double> base = gen.finite_values(m, -8, 8);
        GuardedInput gbase(base, Place::end_at_guard);
        GuardedArray out(static_cast<std::size_t>(m), Place::end_at_guard);
        generx(absent, absent, gbase.data(), m, q, out.data());
        EXPECT_EQ(std::memcmp(out.data(), base.data(), base.size() * sizeof(double)), 0)
            << "m=" << m << " q=" << q;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, GuardPages, kovra_test::each_runner(), kovra_test::ParamName());

// n < 2 and m <= 0 are handled by the exported routines alone: nothing but
// the scalar arguments (and stat) may be touched.
TEST(GuardPagesExported, EmptyInputsTouchNoArray) {
  NoAccessPage none;
  for (double* absent : {static_cast<double*>(nullptr), none.get()}) {
    for (std::int32_t n : {1, 0, -1, INT32_MIN}) {
      for (std::int32_t p : {1, 0, 7, INT32_MAX}) {
        GuardedArray stat(1, Place::end_at_guard);
        teststat_(absent, &n, &p, absent, stat.data());
        EXPECT_EQ(bits(stat.data()[0]), kDefaultNan) << "n=" << n << " p=" << p;
      }
    }
    for (std::int32_t m : {0, -1, INT32_MIN}) {
      for (std::int32_t q : {1, 0, 5, INT32_MAX}) {
        generx_(absent, absent, absent, &m, &q, absent);  // faults if anything is touched
      }
    }
  }
}

// ---------------------------------------------------------- teststat_batch_

// x, e, stat and work each flush against a guard page. e holds exactly
// lde * (n - 1) + b values, so a read of the padding after the last row's
// weights faults; stat and work get a sentinel tail when the guard is in
// front of them.
struct BatchShape {
  std::int32_t n, p, b, lde;
};
constexpr BatchShape kBatchShapes[] = {
    {2, 1, 1, 1},   {2, 3, 7, 9},    {3, 2, 8, 8},     {5, 1, 3, 4},    {9, 48, 17, 17},
    {17, 3, 33, 40}, {33, 49, 9, 12}, {65, 2, 64, 64},  {100, 5, 31, 32}, {131, 50, 5, 5},
    {257, 4, 12, 13}, {300, 60, 2, 8},
};

// A shape's x and e, e exactly as long as its last row's weights need, and
// the reference's statistics.
struct BatchCase {
  std::vector<double> x, e, expected;
};
BatchCase batch_case(Bits64& gen, const BatchShape& s) {
  BatchCase c;
  c.x = gen.finite_values(std::int64_t{s.n} * s.p, -8, 8);
  c.e = gen.finite_values(std::int64_t{s.lde} * (s.n - 1) + s.b, -4, 4);
  c.expected.resize(s.b);
  std::vector<double> scratch(s.b);
  kovra::batch::teststat_batch_reference(c.x.data(), s.n, s.p, c.e.data(), s.lde, s.b,
                                         c.expected.data(), scratch.data());
  return c;
}

class GuardPagesBatch : public kovra_test::EachRunnerTest {};

TEST_P(GuardPagesBatch, ReadsOnlyItsArraysAndWritesOnlyStatAndWork) {
  const kovra::batch::BatchKernel run = kovra_batch_test::runner(GetParam());
  Bits64 gen(0xBA6E);
  for (const BatchShape& s : kBatchShapes) {
    const auto [x, e, expected] = batch_case(gen, s);
    for (Place place : {Place::end_at_guard, Place::start_after_guard}) {
      SCOPED_TRACE(testing::Message() << "n=" << s.n << " p=" << s.p << " b=" << s.b
                                      << " lde=" << s.lde << " " << place_name(place));
      GuardedInput gx(x, place), ge(e, place);
      const std::size_t tail = place == Place::start_after_guard ? kSentinelTail : 0;
      GuardedArray stat(expected.size() + tail, place), work(expected.size() + tail, place);
      kovra_test::fill_sentinels(stat.data(), expected.size() + tail);
      kovra_test::fill_sentinels(work.data(), expected.size() + tail);
      run(gx.data(), s.n, s.p, ge.data(), s.lde, s.b, stat.data(), work.data());
      EXPECT_EQ(std::memcmp(stat.data(), expected.data(), expected.size() * sizeof(double)), 0);
      EXPECT_TRUE(kovra_test::sentinels_intact(stat.data() + s.b, tail, s.b)) << "stat, beyond b";
      EXPECT_TRUE(kovra_test::sentinels_intact(work.data() + s.b, tail, s.b)) << "work, beyond b";
    }
  }
}

// p <= 0 reaches the kernels: x is then not read, null or inaccessible.
TEST_P(GuardPagesBatch, NoColumnsReadsNoX) {
  NoAccessPage none;
  const kovra::batch::BatchKernel run = kovra_batch_test::runner(GetParam());
  Bits64 gen(0xBA0C);
  for (double* absent : {static_cast<double*>(nullptr), none.get()}) {
    for (std::int32_t n : {2, 3, 9, 50}) {
      for (std::int32_t p : {0, -1, INT32_MIN}) {
        const std::int32_t b = 11;
        GuardedInput e(gen.finite_values(std::int64_t{n} * b, -4, 4), Place::end_at_guard);
        double stat[b], work[b];
        run(absent, n, p, e.data(), b, b, stat, work);
        // Every pair term is zero: 0 / 0, the default NaN.
        for (double s : stat) EXPECT_EQ(bits(s), kDefaultNan) << "n=" << n << " p=" << p;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, GuardPagesBatch, kovra_test::each_runner(), kovra_test::ParamName());

// b <= 0 reads nothing but b, and writes nothing: every other argument,
// counts included, points into an inaccessible page. n < 2 reads n and b,
// writes the default NaN into stat[0..b) and nothing else.
TEST(GuardPagesBatchExported, EmptyInputsTouchOnlyWhatTheyMust) {
  NoAccessPage none;
  const auto* no_count = reinterpret_cast<const std::int32_t*>(none.get());
  for (std::int32_t b : {0, -1, INT32_MIN})
    teststat_batch_(none.get(), no_count, no_count, none.get(), no_count, &b, none.get(), none.get());
  for (double* absent : {static_cast<double*>(nullptr), none.get()}) {
    for (std::int32_t n : {1, 0, -1, INT32_MIN}) {
      for (std::int32_t b : {1, 7, 64}) {
        const std::int32_t p = 5;
        GuardedArray stat(static_cast<std::size_t>(b), Place::end_at_guard);
        teststat_batch_(absent, &n, &p, absent, no_count, &b, stat.data(), absent);
        for (std::int32_t j = 0; j < b; ++j)
          EXPECT_EQ(bits(stat.data()[j]), kDefaultNan) << "n=" << n << " b=" << b;
      }
    }
  }
}

// ---------------------------------------------------------- teststat_work_

// x, e, stat and work each flush against a guard page, work exactly lwork
// doubles: none, the denominators, the least tiled workspace and the
// query's optimum, on one thread and on three. One weight vector in
// consecutive doubles off the tiled route takes the batch library's copy of
// teststat_'s body; the last shape is the smallest whose x and whose pass of
// a long block both reach the L2 of the path runners' tables (the class of
// an unreported L2, and so any smaller class), where that body prefetches
// at the far distance.
constexpr BatchShape kWorkFarPrefetch = {56, 2341, 1, 1};
constexpr BatchShape kWorkShapes[] = {
    {2, 16, 1, 1}, {9, 17, 3, 4}, {33, 40, 1, 1}, {50, 20, 9, 12}, {100, 64, 5, 5},
    {131, 260, 2, 2}, {300, 30, 17, 17}, kWorkFarPrefetch,
};
constexpr std::int64_t kRunnersL2 =
    kovra::tuning::kL2ClassBytes[kovra::tuning::kL2ClassUnknown];
static_assert(kovra::tuning::pass_bytes<kovra::tuning::Avx2>(kWorkFarPrefetch.p) >= kRunnersL2 &&
              kovra::tuning::pass_bytes<kovra::tuning::Avx2>(kWorkFarPrefetch.p - 1) < kRunnersL2);
static_assert(std::int64_t{kWorkFarPrefetch.n} * kWorkFarPrefetch.p * 8 >= kRunnersL2 &&
              std::int64_t{kWorkFarPrefetch.n - 1} * kWorkFarPrefetch.p * 8 < kRunnersL2);

class GuardPagesWork : public kovra_test::EachRunnerTest {};

TEST_P(GuardPagesWork, ReadsOnlyItsArraysAndWritesOnlyStatAndWork) {
  const int runner = GetParam();
  Bits64 gen(0x30A6);
  for (const BatchShape& s : kWorkShapes) {
    const auto [x, e, expected] = batch_case(gen, s);
    for (std::int32_t threads : {1, 3}) {
      const std::int32_t sizes[] = {0, s.b, kovra_work_test::runner_least_tiled(runner, s.n, s.p, s.b),
                                    kovra_work_test::runner_optimum(runner, s.n, s.p, s.b, threads)};
      for (std::int32_t lwork : sizes) {
        for (Place place : {Place::end_at_guard, Place::start_after_guard}) {
          SCOPED_TRACE(testing::Message() << "n=" << s.n << " p=" << s.p << " b=" << s.b
                                          << " lde=" << s.lde << " threads=" << threads
                                          << " lwork=" << lwork << " " << place_name(place));
          GuardedInput gx(x, place), ge(e, place);
          GuardedArray stat(expected.size(), place), work(static_cast<std::size_t>(lwork), place);
          kovra_work_test::run_work(runner, gx.data(), s.n, s.p, ge.data(), s.lde, s.b,
                                    stat.data(), threads, lwork > 0 ? work.data() : nullptr,
                                    lwork);
          EXPECT_EQ(std::memcmp(stat.data(), expected.data(), expected.size() * sizeof(double)), 0);
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, GuardPagesWork, kovra_test::each_runner(), kovra_test::ParamName());

// The query reads n, p, b, threads and lwork and writes work[0] only; b <= 0
// reads b and lwork alone; n < 2 reads no array but stat, which it fills.
TEST(GuardPagesWorkExported, QueryAndEmptyInputsTouchOnlyWhatTheyMust) {
  NoAccessPage none;
  const auto* no_count = reinterpret_cast<const std::int32_t*>(none.get());
  const std::int32_t n = 40, p = 30, b = 3, threads = 2, query = -1, lwork = 100;
  GuardedArray answer(1, Place::end_at_guard);
  teststat_work_(none.get(), &n, &p, none.get(), no_count, &b, none.get(), &threads,
                 answer.data(), &query);
  EXPECT_GT(answer.data()[0], 0.0);
  for (std::int32_t empty : {0, -1, INT32_MIN})
    teststat_work_(none.get(), no_count, no_count, none.get(), no_count, &empty, none.get(),
                   no_count, none.get(), &lwork);
  for (std::int32_t rows : {1, 0, -1}) {
    GuardedArray stat(static_cast<std::size_t>(b), Place::end_at_guard);
    teststat_work_(none.get(), &rows, no_count, none.get(), no_count, &b, stat.data(), no_count,
                   none.get(), &lwork);
    for (std::int32_t j = 0; j < b; ++j) EXPECT_EQ(bits(stat.data()[j]), kovra_test::kDefaultNan);
  }
}

// ---------------------------------------------------------- teststat_flip_

// x, e, stat and work each flush against a guard page, work exactly lwork
// doubles: none, one, the stored route's least need and a little more
// (blocks of a row or panel each), and the query's optimum, on one thread
// and on three.
struct FlipShape {
  std::int32_t n, p, b;
};
constexpr FlipShape kFlipShapes[] = {{2, 16, 1}, {9, 3, 33}, {50, 20, 9}, {131, 260, 2}, {300, 30, 17}};

void run_flip(int runner, const double* x, std::int32_t n, std::int32_t p, const double* e,
              std::uint64_t seed, std::uint64_t first, std::int32_t b, double* stat,
              std::int32_t threads, double* work, std::int32_t lwork) {
  if (runner == kovra_batch_test::kExported) {
    const auto first64 = static_cast<std::int64_t>(first);
    teststat_flip_(x, &n, &p, e, &seed, &first64, &b, stat, &threads, work, &lwork);
    return;
  }
  const auto path = static_cast<kovra::Path>(runner);
  kovra::flip::teststat_flip_with(kovra::flip::flip_isa(path), kovra::work::work_isa(path),
                                  kovra_work_test::kTestPanelRows, x, n, p, e, seed, first, b,
                                  stat, threads, work, lwork);
}

std::int32_t flip_optimum(int runner, std::int32_t n, std::int32_t p, std::int32_t b,
                          std::int32_t threads) {
  const kovra::Path path = runner == kovra_batch_test::kExported
                               ? kovra::batch::best_batch_path(kovra::detect_cpu_features())
                               : static_cast<kovra::Path>(runner);
  const std::int64_t rows = runner == kovra_batch_test::kExported
                                ? kovra::work::dispatched_panel_rows()
                                : kovra_work_test::kTestPanelRows;
  return static_cast<std::int32_t>(kovra::flip::flip_optimum(
      kovra::flip::flip_isa(path).tuning, kovra::work::work_isa(path).tuning, rows, n, p, b,
      threads));
}

std::int32_t flip_least(int runner, std::int32_t n, std::int32_t p) {
  const kovra::Path path = runner == kovra_batch_test::kExported
                               ? kovra::batch::best_batch_path(kovra::detect_cpu_features())
                               : static_cast<kovra::Path>(runner);
  const std::int64_t rows = runner == kovra_batch_test::kExported
                                ? kovra::work::dispatched_panel_rows()
                                : kovra_work_test::kTestPanelRows;
  return static_cast<std::int32_t>(kovra::flip::flip_least(
      kovra::flip::flip_isa(path).tuning, kovra::work::work_isa(path).tuning, rows, n, p));
}

class GuardPagesFlip : public kovra_test::EachRunnerTest {};

TEST_P(GuardPagesFlip, ReadsOnlyItsArraysAndWritesOnlyStatAndWork) {
  const int runner = GetParam();
  Bits64 gen(0xF1A6);
  for (const FlipShape& s : kFlipShapes) {
    const std::vector<double> x = gen.finite_values(std::int64_t{s.n} * s.p, -8, 8);
    const std::vector<double> e = gen.finite_values(s.n, -4, 4);
    const std::uint64_t seed = 0x5EED0000u + s.n, first = std::uint64_t{1} << 40;
    std::vector<double> expected(s.b);
    kovra::flip::teststat_flip_reference(x.data(), s.n, s.p, e.data(), seed, first, s.b,
                                         expected.data());
    for (std::int32_t threads : {1, 3}) {
      const std::int32_t least = flip_least(runner, s.n, s.p);
      const std::int32_t sizes[] = {0, 1, least, least + 17,
                                    flip_optimum(runner, s.n, s.p, s.b, threads)};
      for (std::int32_t lwork : sizes) {
        for (Place place : {Place::end_at_guard, Place::start_after_guard}) {
          SCOPED_TRACE(testing::Message() << "n=" << s.n << " p=" << s.p << " b=" << s.b
                                          << " threads=" << threads << " lwork=" << lwork << " "
                                          << place_name(place));
          GuardedInput gx(x, place), ge(e, place);
          GuardedArray stat(expected.size(), place), work(static_cast<std::size_t>(lwork), place);
          run_flip(runner, gx.data(), s.n, s.p, ge.data(), seed, first, s.b, stat.data(), threads,
                   lwork > 0 ? work.data() : nullptr, lwork);
          EXPECT_EQ(std::memcmp(stat.data(), expected.data(), expected.size() * sizeof(double)), 0);
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, GuardPagesFlip, kovra_test::each_runner(), kovra_test::ParamName());

// The query reads n, p, b, threads and lwork and writes work[0] only; b <= 0
// reads b and lwork alone; n < 2 reads no array but stat, which it fills,
// and neither seed nor first.
TEST(GuardPagesFlipExported, QueryAndEmptyInputsTouchOnlyWhatTheyMust) {
  NoAccessPage none;
  const auto* no_count = reinterpret_cast<const std::int32_t*>(none.get());
  const auto* no_seed = reinterpret_cast<const std::uint64_t*>(none.get());
  const auto* no_first = reinterpret_cast<const std::int64_t*>(none.get());
  const std::int32_t n = 40, p = 30, b = 3, threads = 2, query = -1, lwork = 100;
  GuardedArray answer(1, Place::end_at_guard);
  teststat_flip_(none.get(), &n, &p, none.get(), no_seed, no_first, &b, none.get(), &threads,
                 answer.data(), &query);
  EXPECT_GT(answer.data()[0], 0.0);
  for (std::int32_t empty : {0, -1, INT32_MIN})
    teststat_flip_(none.get(), no_count, no_count, none.get(), no_seed, no_first, &empty,
                   none.get(), no_count, none.get(), &lwork);
  for (std::int32_t rows : {1, 0, -1}) {
    GuardedArray stat(static_cast<std::size_t>(b), Place::end_at_guard);
    teststat_flip_(none.get(), &rows, no_count, none.get(), no_seed, no_first, &b, stat.data(),
                   no_count, none.get(), &lwork);
    for (std::int32_t j = 0; j < b; ++j) EXPECT_EQ(bits(stat.data()[j]), kovra_test::kDefaultNan);
  }
}

}  // namespace
