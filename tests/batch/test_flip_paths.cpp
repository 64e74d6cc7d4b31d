// teststat_flip_ on every path and route against its scalar reference, the
// reference against hand-worked values and against teststat_ on each
// replicate's materialised weights e * s, and the signs against Random123's
// known-answer vectors.
#include <dirent.h>
#include <gtest/gtest.h>

#include "support/each_path.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "batch_runners.h"
#include "flip_kernels.h"
#include "kernels.h"
#include "philox.h"
#include "tuning.h"
#include "support/flip_sweep.h"
#include "support/sentinels.h"
#include "work_runners.h"

namespace {

using kovra_batch_test::kSentinel;
using kovra_test::bits;
using kovra_test::DataClass;
using kovra_test::Generator;
using kovra_test::kDefaultNan;
using kovra_test::kExported;
using kovra_test::kRunnerCount;
using kovra_test::runner_name;
using kovra_test::runner_supported;
using kovra_test::SentinelMargins;
using kovra_work_test::kTestPanelRows;

// Runners 0 .. Path::count - 1 are the paths (with the tests' panel height);
// the last is teststat_flip_ as linked from the library's objects.
void run_flip(int runner, const double* x, std::int32_t n, std::int32_t p, const double* e,
              std::uint64_t seed, std::uint64_t first, std::int32_t b, double* stat,
              std::int32_t threads, double* work, std::int32_t lwork) {
  if (runner == kExported) {
    const auto first64 = static_cast<std::int64_t>(first);
    teststat_flip_(x, &n, &p, e, &seed, &first64, &b, stat, &threads, work, &lwork);
    return;
  }
  const auto path = static_cast<kovra::Path>(runner);
  kovra::flip::teststat_flip_with(kovra::flip::flip_isa(path), kovra::work::work_isa(path),
                                  kTestPanelRows, x, n, p, e, seed, first, b, stat, threads, work,
                                  lwork);
}

kovra::Path runner_path(int runner) {
  return runner == kExported ? kovra::batch::best_batch_path(kovra::detect_cpu_features())
                             : static_cast<kovra::Path>(runner);
}

std::int64_t runner_rows(int runner) {
  return runner == kExported ? kovra::work::dispatched_panel_rows() : kTestPanelRows;
}

std::int32_t runner_optimum(int runner, std::int32_t n, std::int32_t p, std::int32_t b,
                            std::int32_t threads) {
  const kovra::Path path = runner_path(runner);
  return static_cast<std::int32_t>(kovra::flip::flip_optimum(
      kovra::flip::flip_isa(path).tuning, kovra::work::work_isa(path).tuning, runner_rows(runner),
      n, p, b, threads));
}

// The stored route's least workspace: one thread, the smallest block of
// pairs (so that each row or panel is a block of its own).
std::int32_t runner_least(int runner, std::int32_t n, std::int32_t p) {
  const kovra::Path path = runner_path(runner);
  return static_cast<std::int32_t>(kovra::flip::flip_least(
      kovra::flip::flip_isa(path).tuning, kovra::work::work_isa(path).tuning, runner_rows(runner),
      n, p));
}

// Replicate j's weights as the single call sees them: e * s.
std::vector<double> materialised(const std::vector<double>& e, std::uint64_t seed,
                                 std::uint64_t first, std::int32_t n, std::int32_t j) {
  std::vector<double> signs(static_cast<std::size_t>(n)), ej(static_cast<std::size_t>(n));
  kovra::flip::signs(seed, first + static_cast<std::uint64_t>(j), n, 1, signs.data());
  for (std::int32_t a = 0; a < n; ++a) ej[a] = signs[a] * e[a];
  return ej;
}

// Where teststat_ gives a NaN, any NaN: the signs flip NaNs' sign bits too,
// and which of two NaN operands an add or multiply passes on depends on the
// operand order the compiler chose for each path.
bool same_result(double got, double want) {
  return bits(got) == bits(want) || (std::isnan(got) && std::isnan(want));
}

// ------------------------------------------------------------------ signs

// Random123's known-answer vectors for philox4x64_10 (kat_vectors), each
// also what numpy.random.Philox gives when started one below the counter.
TEST(FlipSigns, PhiloxGivesRandom123sKnownAnswers) {
  constexpr std::uint64_t kOnes = ~std::uint64_t{0};
  struct Kat {
    std::uint64_t counter[4], key[2], out[4];
  };
  const Kat kats[] = {
      {{0, 0, 0, 0}, {0, 0},
       {0x16554d9eca36314cu, 0xdb20fe9d672d0fdcu, 0xd7e772cee186176bu, 0x7e68b68aec7ba23bu}},
      {{kOnes, kOnes, kOnes, kOnes}, {kOnes, kOnes},
       {0x87b092c3013fe90bu, 0x438c3c67be8d0224u, 0x9cc7d7c69cd777b6u, 0xa09caebf594f0ba0u}},
      {{0x243f6a8885a308d3u, 0x13198a2e03707344u, 0xa4093822299f31d0u, 0x082efa98ec4e6c89u},
       {0x452821e638d01377u, 0xbe5466cf34e90c6cu},
       {0xa528f45403e61d95u, 0x38c72dbd566e9788u, 0xa5a1610e72fd18b5u, 0x57bd43b5e52b7fe6u}},
  };
  for (const Kat& k : kats) {
    std::uint64_t out[4];
    kovra_philox4x64_10(k.counter, k.key, out);
    for (int w = 0; w < 4; ++w) EXPECT_EQ(out[w], k.out[w]) << "word " << w;
  }
}

// The matrix of signs is the bit rule applied to the blocks, rows 256 to a
// block and 64 to a word; the first rows of a taller matrix are the same.
TEST(FlipSigns, MatrixFollowsTheBitRuleAcrossBlocksAndWords) {
  const std::uint64_t seed = 0xFEEDFACEu, first = (std::uint64_t{1} << 63) - 3;
  constexpr std::int32_t n = 600, b = 3;
  std::vector<double> tall(n * b), short_(300 * b);
  kovra::flip::signs(seed, first, n, b, tall.data());
  kovra::flip::signs(seed, first, 300, b, short_.data());
  for (std::int32_t j = 0; j < b; ++j) {
    for (std::int32_t a = 0; a < n; ++a) {
      std::uint64_t words[4];
      kovra_flip_sign_block(seed, first + j, a / 256, words);
      const double want = (words[a % 256 / 64] >> (a % 64) & 1) ? -1.0 : 1.0;
      ASSERT_EQ(bits(tall[a + j * n]), bits(want)) << "row " << a << " replicate " << j;
      if (a < 300) ASSERT_EQ(bits(short_[a + j * 300]), bits(want));
    }
  }
}

// -------------------------------------------------------------- reference

// x = (1, 2, 3), e = (1, 1, 1): g = 2, 3, 6 for the pairs (0,1), (0,2),
// (1,2), den = 4 + 9 + 36 = 49, so each replicate is
// (2 s0 s1 + 3 s0 s2 + 6 s1 s2) / 7, by the pattern of its three signs:
// 11/7 when all agree, 1/7 when row 0 differs, -5/7 row 1, -1 row 2.
TEST(FlipReference, GivesTheHandWorkedValueOfEachSignPattern) {
  const double x[] = {1, 2, 3}, e[] = {1, 1, 1};
  constexpr std::int32_t b = 40;
  double stat[b];
  kovra::flip::teststat_flip_reference(x, 3, 1, e, 99, 5, b, stat);
  int seen[4] = {};
  for (std::int32_t j = 0; j < b; ++j) {
    double s[3];
    kovra::flip::signs(99, 5 + j, 3, 1, s);
    const int odd = s[0] == s[1] && s[1] == s[2] ? 3 : s[1] == s[2] ? 0 : s[0] == s[2] ? 1 : 2;
    const double want[] = {1.0 / 7, -5.0 / 7, -1.0, 11.0 / 7};
    ++seen[odd];
    EXPECT_EQ(bits(stat[j]), bits(want[odd])) << "replicate " << j;
  }
  for (int pattern = 0; pattern < 4; ++pattern) EXPECT_GT(seen[pattern], 0) << pattern;
}

// x = e = (1, 1, 1, 1): g = 1 for all six pairs, den = 6, and num =
// ((s_0 + s_1 + s_2 + s_3)^2 - 4) / 2: 6 when all agree, -2 for two against
// two, and +0 (never -0: teststat_'s sum starts from +0.0) for three
// against one.
TEST(FlipReference, GivesPlusZeroWhereTheSignsCancel) {
  const double x[] = {1, 1, 1, 1}, e[] = {1, 1, 1, 1};
  constexpr std::int32_t b = 64;
  double stat[b];
  kovra::flip::teststat_flip_reference(x, 4, 1, e, 3, 0, b, stat);
  int zeros = 0;
  for (std::int32_t j = 0; j < b; ++j) {
    double s[4];
    kovra::flip::signs(3, j, 4, 1, s);
    const double sum = s[0] + s[1] + s[2] + s[3];
    const double want = (sum * sum - 4) / 2 / std::sqrt(6.0);
    zeros += sum * sum == 4;
    EXPECT_EQ(bits(stat[j]), bits(want)) << "replicate " << j;
  }
  EXPECT_GT(zeros, 0);
}

constexpr DataClass kData[] = {DataClass::uniform, DataClass::spread, DataClass::special};

// Values that cancel exactly: small integers in x, weights +-1 and signed
// zeros, so that running sums meet x + (-x) and +0 + -0, where a sum taken
// in the negated frame comes out -0 and the final +0.0 must restore +0.
std::vector<double> cancelling(Generator& gen, std::int64_t count) {
  static constexpr double kValues[] = {1.0, -1.0, 2.0, 0.0, -0.0, 1.0, -1.0, -2.0};
  std::vector<double> v(static_cast<std::size_t>(count));
  for (double& d : v) d = kValues[gen.next() % 8];
  return v;
}

// Profiles 0-2 the suite's value classes, 3 cancelling values, 4 all ones:
// then num is ((s_0 + ... + s_n-1)^2 - n) / 2, exactly zero for every sign
// vector whose sum is +-sqrt(n) (n = 9, 25, 49, 64, 256 below).
constexpr int kProfiles = 5;
std::vector<double> make_input(Generator& gen, std::int64_t count, int profile) {
  if (profile == 4) return std::vector<double>(static_cast<std::size_t>(count), 1.0);
  return profile < 3 ? kovra_test::make_values(gen, count, kData[profile]) : cancelling(gen, count);
}

struct FpMode {
  int mode;
  const char* name;
  bool symmetric;  // rounding that commutes with negation
};
constexpr FpMode kModes[] = {{FE_TONEAREST, "to nearest", true},
                             {FE_TOWARDZERO, "toward zero", true},
                             {FE_UPWARD, "upward", false},
                             {FE_DOWNWARD, "downward", false}};

class RoundingMode {
 public:
  explicit RoundingMode(int mode) : saved_(std::fegetround()) { std::fesetround(mode); }
  ~RoundingMode() { std::fesetround(saved_); }

 private:
  int saved_;
};

// Every replicate is its own teststat_ call on e * s (the module's reference,
// compiled apart), in both symmetric roundings, with every value profile and
// with cancelling data.
TEST(FlipReference, EachReplicateIsTeststatOnItsMaterialisedWeights) {
  Generator gen(0x1DE7);
  struct Shape {
    std::int32_t n, p, b;
  };
  for (const FpMode& mode : kModes) {
    if (!mode.symmetric) continue;
    const RoundingMode rounding(mode.mode);
    for (const Shape s : {Shape{2, 1, 9}, Shape{17, 5, 30}, Shape{40, 0, 3}, Shape{64, 33, 40}}) {
      for (int profile = 0; profile < kProfiles; ++profile) {
        const auto x = make_input(gen, std::int64_t{s.n} * s.p, profile);
        const auto e = make_input(gen, s.n, profile);
        const std::uint64_t seed = gen.next(), first = gen.next() >> 2;
        std::vector<double> stat(s.b);
        kovra::flip::teststat_flip_reference(x.data(), s.n, s.p, e.data(), seed, first, s.b,
                                             stat.data());
        for (std::int32_t j = 0; j < s.b; ++j) {
          const auto ej = materialised(e, seed, first, s.n, j);
          const double want = kovra::teststat_reference(x.data(), s.n, s.p, ej.data());
          ASSERT_TRUE(same_result(stat[j], want))
              << mode.name << " n=" << s.n << " p=" << s.p << " profile " << profile
              << " replicate " << j << ": " << stat[j] << " against " << want;
        }
      }
    }
  }
}

// ------------------------------------------------------------------ paths

// Rows around the tiles' lanes and the signs' words and blocks (64, 256),
// the tests' Gram panel of 48 rows and the Gram tiles (6, 8 rows; 8, 24
// lanes); columns around the switch to Gram panels and the k block;
// replicates one either side of every path's tile of replicates (tuning.h).
template <class T>
constexpr std::int32_t kFlipTile = T::kLanes * T::kFlipTileVectors;
constexpr std::int32_t kScalarTile = 8;  // the scalar path's tile (teststat_flip.cpp)
constexpr std::int32_t kRows[] = {2, 3, 7, 8, 9, 23, 25, 47, 48, 49, 63, 64, 65, 97, 255, 256, 257, 300};
constexpr std::int32_t kCols[] = {-1, 0, 1, kovra::tuning::kWorkMinColumns - 1,
                                  kovra::tuning::kWorkMinColumns, 40,
                                  kovra::tuning::kWorkKBlock, kovra::tuning::kWorkKBlock + 1};
using kovra::tuning::Avx2;
using kovra::tuning::Avx512;
using kovra::tuning::Sse2;
constexpr std::int32_t kReplicates[] = {
    1,                        kScalarTile - 1,          kScalarTile,
    kScalarTile + 1,          kFlipTile<Sse2> - 1,      kFlipTile<Sse2>,
    kFlipTile<Sse2> + 1,      kFlipTile<Avx2> - 1,      kFlipTile<Avx2>,
    kFlipTile<Avx2> + 1,      kFlipTile<Avx512> - 1,    kFlipTile<Avx512>,
    kFlipTile<Avx512> + 1,    2 * kFlipTile<Avx512> + 3};
constexpr std::int32_t kThreads[] = {1, 2, 3, 8};

struct Case {
  std::int32_t n, p, b;
};

std::vector<Case> shape_table() {
  std::vector<Case> cases;
  std::size_t i = 0;
  for (std::int32_t n : kRows)
    for (std::int32_t p : kCols) {
      // The reference makes a Philox block per pair and replicate: long rows
      // take fewer replicates, and the largest shapes once every other.
      if (n >= 255 && (n + p) % 2 == 1) continue;
      std::int32_t b = kReplicates[i++ % std::size(kReplicates)];
      if (n >= 97) b = std::min(b, 33);
      cases.push_back({n, p, b});
    }
  return cases;
}


std::vector<std::int32_t> lwork_table(int runner, const Case& c, std::int32_t threads) {
  const std::int32_t best = runner_optimum(runner, c.n, c.p, c.b, threads);
  const std::int32_t least = c.n >= 2 ? runner_least(runner, c.n, c.p) : 0;
  // Between the two, blocks of pairs of a few rows each.
  const std::int32_t some = least + (best - least) / 3;
  std::vector<std::int32_t> sizes = {0, 1, least - 1, least, some, best - 1, best, best * 2 + 100};
  std::erase_if(sizes, [](std::int32_t s) { return s < 0; });
  return sizes;
}

class FlipPaths : public kovra_test::EachRunnerTest {};

TEST_P(FlipPaths, EveryWorkspaceAndThreadCountGivesTheReferenceBits) {
  const int runner = GetParam();
  Generator gen(0xF1F1);
  std::size_t i = 0;
  for (const Case& c : shape_table()) {
    const int profile = static_cast<int>(i % kProfiles);
    const auto x = make_input(gen, std::int64_t{c.n} * std::max(c.p, 0), profile);
    const auto e = make_input(gen, c.n, profile);
    const std::uint64_t seed = gen.next(), first = gen.next() >> 1 >> (i % 40);
    std::vector<double> want(c.b);
    kovra::flip::teststat_flip_reference(x.data(), c.n, c.p, e.data(), seed, first, c.b,
                                         want.data());
    for (std::int32_t threads : kThreads) {
      for (std::int32_t lwork : lwork_table(runner, c, threads)) {
        if ((++i + threads) % 2 == 0 && lwork != 0) continue;
        SentinelMargins stat(c.b), work(lwork);
        run_flip(runner, c.p > 0 ? x.data() : nullptr, c.n, c.p, e.data(), seed, first, c.b,
                 stat.data(), threads, work.data(), lwork);
        const std::string where = "n=" + std::to_string(c.n) + " p=" + std::to_string(c.p) +
                                  " b=" + std::to_string(c.b) + " threads=" +
                                  std::to_string(threads) + " lwork=" + std::to_string(lwork) +
                                  " profile " + std::to_string(profile);
        for (std::int32_t j = 0; j < c.b; ++j)
          ASSERT_TRUE(same_result(stat[j], want[j])) << where << " replicate " << j;
        ASSERT_TRUE(stat.margins_intact()) << where << ", stat";
        ASSERT_TRUE(work.margins_intact()) << where << ", work";
      }
    }
  }
}

// In every rounding mode the path gives the same bits for every route and
// thread count as the reference in that mode; in the symmetric ones those
// are also teststat_'s on e * s.
TEST_P(FlipPaths, EveryRoundingModeGivesTheSameBitsForEveryRouteAndThreadCount) {
  const int runner = GetParam();
  Generator gen(0xFE5E);
  for (const FpMode& mode : kModes) {
    const RoundingMode rounding(mode.mode);
    for (const Case c : {Case{64, 20, 40}, Case{25, 3, 70}, Case{256, 17, 9}}) {
      for (int profile : {1, 3, 4}) {
        const auto x = make_input(gen, std::int64_t{c.n} * c.p, profile);
        const auto e = make_input(gen, c.n, profile);
        const std::uint64_t seed = gen.next(), first = gen.next() >> 3;
        std::vector<double> want(c.b);
        kovra::flip::teststat_flip_reference(x.data(), c.n, c.p, e.data(), seed, first, c.b,
                                             want.data());
        if (mode.symmetric)
          for (std::int32_t j = 0; j < c.b; ++j) {
            const auto ej = materialised(e, seed, first, c.n, j);
            ASSERT_TRUE(same_result(want[j],
                                    kovra::teststat_reference(x.data(), c.n, c.p, ej.data())))
                << mode.name << " replicate " << j;
          }
        for (std::int32_t threads : {1, 3, 8}) {
          for (std::int32_t lwork : {0, runner_least(runner, c.n, c.p) + 40,
                                     runner_optimum(runner, c.n, c.p, c.b, threads)}) {
            std::vector<double> stat(c.b), work(lwork);
            run_flip(runner, x.data(), c.n, c.p, e.data(), seed, first, c.b, stat.data(),
                     threads, work.data(), lwork);
            for (std::int32_t j = 0; j < c.b; ++j)
              ASSERT_EQ(bits(stat[j]), bits(want[j]))
                  << mode.name << " n=" << c.n << " threads=" << threads << " lwork=" << lwork
                  << " profile " << profile << " replicate " << j;
          }
        }
      }
    }
  }
}

// Degenerate input as teststat_work_: b <= 0 touches nothing; n < 2 gives the
// default NaN and reads neither x, e nor work (all null); p <= 0 reads no x.
TEST_P(FlipPaths, DegenerateInputTouchesOnlyWhatItMay) {
  const int runner = GetParam();
  for (std::int32_t b : {0, -3}) {
    double stat = std::bit_cast<double>(kSentinel), work = std::bit_cast<double>(kSentinel);
    run_flip(runner, nullptr, 5, 3, nullptr, 1, 0, b, &stat, 4, &work, 1);
    EXPECT_EQ(bits(stat), kSentinel);
    EXPECT_EQ(bits(work), kSentinel);
  }
  for (std::int32_t n : {1, 0, -7}) {
    double stat[3];
    run_flip(runner, nullptr, n, 30, nullptr, 1, 0, 3, stat, 8, nullptr, 1000);
    for (double s : stat) EXPECT_EQ(bits(s), kDefaultNan) << "n=" << n;
  }
  const double e[] = {1.0, 2.0, -1.0};
  for (std::int32_t p : {0, -1}) {
    for (std::int32_t lwork : {0, 256}) {
      double stat[2], work[256];
      run_flip(runner, nullptr, 3, p, e, 7, 0, 2, stat, 2, work, lwork);
      for (double s : stat) EXPECT_TRUE(std::isnan(s)) << "p=" << p;  // 0 / 0
    }
  }
}

// The query reads only n, p, b, threads and lwork (the arrays are null) and
// writes an integer count into work[0] alone, 0 where nothing is computed;
// that count takes the stored route, one less does not. Thread counts below
// one and above the most a call starts are taken as those bounds.
TEST_P(FlipPaths, QueryAnswersFromTheCountsAlone) {
  const int runner = GetParam();
  const kovra::Path path = runner_path(runner);
  struct Query {
    std::int32_t n, p, b, threads;
  };
  for (const Query q : {Query{1, 100, 4, 1}, Query{50, 100, 0, 1}, Query{50, 3, 3, 1},
                        Query{300, 300, 40, 8}, Query{2000, 100, 1000, 8}, Query{2, 16, 1, 3},
                        Query{100000, 20, 1000000, 8}, Query{INT32_MAX, 2, 1, 1},
                        Query{50, 3, 3, 0}, Query{2000, 100, 1000, kovra::work::kMaxThreads + 1}}) {
    double work[2] = {std::bit_cast<double>(kSentinel), std::bit_cast<double>(kSentinel)};
    run_flip(runner, nullptr, q.n, q.p, nullptr, 0, 0, q.b, nullptr, q.threads, work, -1);
    const double count = work[0];
    EXPECT_EQ(bits(work[1]), kSentinel);
    EXPECT_EQ(count, std::floor(count));
    if (q.b <= 0 || q.n < 2) {
      EXPECT_EQ(count, 0.0);
      continue;
    }
    const auto& flip = kovra::flip::flip_isa(path).tuning;
    const auto& gram = kovra::work::work_isa(path).tuning;
    const std::int64_t rows = runner_rows(runner);
    const auto lwork = static_cast<std::int64_t>(count);
    if (count == 0) {
      // Rows whose signs alone outgrow an int32_t count of doubles: only
      // the route without workspace remains.
      EXPECT_EQ(kovra::flip::plan_flip(flip, gram, rows, q.n, q.p, q.b, 1, INT32_MAX).route,
                kovra::flip::Route::none);
      EXPECT_GT(q.n, 100000);
      continue;
    }
    const kovra::flip::FlipPlan plan =
        kovra::flip::plan_flip(flip, gram, rows, q.n, q.p, q.b, q.threads, lwork);
    EXPECT_EQ(plan.route, kovra::flip::Route::stored);
    EXPECT_EQ(plan.need, lwork);
    // Bounded however large n: the terms of at most kFlipBlockPairs pairs,
    // or of one Gram panel's rows where those are more.
    EXPECT_LE(plan.block_pairs,
              std::max(kovra::tuning::kFlipBlockPairs, std::max<std::int64_t>(plan.rows, 1) * (q.n - 1)));
    const std::int64_t least = kovra::flip::flip_least(flip, gram, rows, q.n, q.p);
    EXPECT_LE(least, lwork);
    EXPECT_EQ(kovra::flip::plan_flip(flip, gram, rows, q.n, q.p, q.b, q.threads, least - 1).route,
              kovra::flip::Route::none)
        << "n=" << q.n;
  }
}

// Each path's tile is the one its tuning names (the shapes above straddle
// those), and the dispatcher picks the best path this processor has.
TEST(FlipDispatch, TilesAreTheTuningTablesAndTheBestPathIsChosen) {
  const std::int32_t tiles[] = {kScalarTile, kFlipTile<Sse2>, kFlipTile<Avx2>, kFlipTile<Avx512>};
  for (int path = 0; path < static_cast<int>(kovra::Path::count); ++path)
    EXPECT_EQ(kovra::flip::tile_replicates(kovra::flip::flip_isa(static_cast<kovra::Path>(path)).tuning),
              tiles[path])
        << kovra::path_name(static_cast<kovra::Path>(path));
  const kovra::Path best = kovra::batch::best_batch_path(kovra::detect_cpu_features());
  EXPECT_TRUE(kovra::path_supported(best, kovra::detect_cpu_features()));
  for (int path = static_cast<int>(best) + 1; path < static_cast<int>(kovra::Path::count); ++path)
    EXPECT_FALSE(kovra::path_supported(static_cast<kovra::Path>(path), kovra::detect_cpu_features()));
}

INSTANTIATE_TEST_SUITE_P(Paths, FlipPaths, kovra_test::each_runner(), kovra_test::ParamName());

int thread_count() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    closedir(dir);
  }
  return count;
}

// The threads a call starts are joined before it returns (both phases), and
// several host threads may call at once.
TEST(FlipThreads, NoThreadOutlivesACallAndCallsMayOverlap) {
  const Case c{400, 40, 300};
  Generator gen(0x7EAF);
  const auto x = kovra_test::make_values(gen, std::int64_t{c.n} * c.p, DataClass::spread);
  const auto e = kovra_test::make_values(gen, c.n, DataClass::spread);
  constexpr std::int32_t threads = 8;
  const std::int32_t best = runner_optimum(kExported, c.n, c.p, c.b, threads);
  const std::int64_t rows = kovra::work::dispatched_panel_rows();
  const kovra::Path path = runner_path(kExported);
  ASSERT_EQ(kovra::flip::plan_flip(kovra::flip::flip_isa(path).tuning,
                                   kovra::work::work_isa(path).tuning, rows, c.n, c.p, c.b,
                                   threads, best)
                .threads,
            threads);
  std::vector<double> want(c.b);
  {
    std::vector<double> work(best);
    run_flip(kExported, x.data(), c.n, c.p, e.data(), 1, 2, c.b, want.data(), 1, work.data(), 0);
  }
  auto call = [&](std::vector<double>& stat) {
    std::vector<double> work(best);
    run_flip(kExported, x.data(), c.n, c.p, e.data(), 1, 2, c.b, stat.data(), threads,
             work.data(), best);
  };
  // A first call before counting: a sanitizer runtime starts a thread of its
  // own when the process first creates one, and keeps it.
  {
    std::vector<double> stat(c.b);
    call(stat);
  }
  const int before = thread_count();
  ASSERT_GT(before, 0);
  for (int repeat = 0; repeat < 3; ++repeat) {
    std::vector<double> stat(c.b);
    call(stat);
    EXPECT_EQ(thread_count(), before);
    ASSERT_TRUE(kovra_test::same_bits(stat.data(), want.data(), c.b));
  }
  std::vector<std::vector<double>> stats(4, std::vector<double>(c.b));
  std::vector<std::thread> hosts;
  for (auto& stat : stats) hosts.emplace_back(call, std::ref(stat));
  for (auto& host : hosts) host.join();
  EXPECT_EQ(thread_count(), before);
  for (const auto& stat : stats) ASSERT_TRUE(kovra_test::same_bits(stat.data(), want.data(), c.b));
}

// The committed sweep (tests/support/flip_sweep.h) on every path: the
// digest the Windows host must also give through KOVRA_BATCH.dll.
TEST_P(FlipPaths, ReproduceTheCommittedSweep) {
  const int runner = GetParam();
  static int current;
  current = runner;
  const auto flip = [](const double* x, const std::int32_t* n, const std::int32_t* p,
                       const double* e, const std::uint64_t* seed, const std::int64_t* first,
                       const std::int32_t* b, double* stat, const std::int32_t* threads,
                       double* work, const std::int32_t* lwork) {
    if (*lwork == -1) {
      work[0] = runner_optimum(current, *n, *p, *b, *threads);
      return;
    }
    run_flip(current, x, *n, *p, e, *seed, static_cast<std::uint64_t>(*first), *b, stat,
             *threads, work, *lwork);
  };
  const std::uint64_t digest = kovra_sweep::digest(kovra_flip_sweep::run(flip));
  EXPECT_EQ(digest, kovra_flip_sweep::kDigest) << std::hex << "0x" << digest;
}

}  // namespace
