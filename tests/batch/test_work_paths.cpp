// teststat_work_ on every path and every route against teststat_batch_'s
// reference (itself checked against the module's teststat_ paths in
// test_batch_paths.cpp) and, for single weight vectors, the module's
// teststat_: every workspace size, every thread count, the same bits.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "batch_runners.h"
#include "exact_cases.h"
#include "kernels.h"
#include "support/each_path.h"
#include "support/sentinels.h"
#include "work_kernels.h"
#include "work_layout.h"
#include "work_runners.h"

namespace {

using namespace kovra_batch_test;
using namespace kovra_work_test;
using kovra::work::Route;
using kovra::work::WorkIsa;
using kovra::work::WorkPlan;
using kovra_test::bits;
using kovra_test::kDefaultNan;
using kovra_test::DataClass;
using kovra_test::Generator;


// Rows around the register tiles' heights and widths (tuning.h), the test
// panel of 48 rows and the dispatched one (256 here); columns around the
// small-p switch and the k block, and p <= 0.
using kovra::tuning::Avx2;
using kovra::tuning::Avx512;
using kovra::tuning::Sse2;
template <class T>
constexpr std::int32_t kTileWidth = T::kWorkTileVectors * T::kLanes;
constexpr std::int32_t kKBlock = kovra::tuning::kWorkKBlock;
constexpr std::int32_t kRows[] = {0, 1, 2, 3,
                                  Sse2::kWorkTileRows - 1, Sse2::kWorkTileRows + 1,
                                  Avx512::kWorkTileRows,
                                  Avx512::kWorkTileRows + 1,
                                  kTileWidth<Avx512> - 1, kTileWidth<Avx512>, kTileWidth<Avx512> + 1,
                                  47, 48, 49, 50, 73, 97, 145, 255, 256, 257, 300};
static_assert(kTileWidth<Sse2> <= 9 && kTileWidth<Avx2> <= 9, "narrow tiles: rows 1-9 cross them");
constexpr std::int32_t kCols[] = {-1, 0, 1,
                                  kovra::tuning::kWorkMinColumns - 1, kovra::tuning::kWorkMinColumns,
                                  kovra::tuning::kWorkMinColumns + 1, 40,
                                  kKBlock - 1, kKBlock, kKBlock + 1, 300};
constexpr std::int32_t kReplicates[] = {1, 2, 3, 5, 7, 8, 9, 13, 16, 17, 24, 31, 33, 40};
constexpr std::int32_t kPadding[] = {0, 1, 3, 8};
constexpr std::int32_t kThreads[] = {1, 2, 3, 8};
constexpr DataClass kData[] = {DataClass::uniform, DataClass::spread, DataClass::special};

struct Case {
  std::int32_t n, p, b, lde;
};

std::vector<Case> shape_table() {
  std::vector<Case> cases;
  std::size_t i = 0;
  for (std::int32_t n : kRows)
    for (std::int32_t p : kCols) {
      // The largest shapes once each: they are slow on the scalar path.
      if (n >= 145 && p >= 255 && (n + p) % 2 == 1) continue;
      const std::int32_t b = kReplicates[i % std::size(kReplicates)];
      cases.push_back({n, p, b, b + kPadding[i / 3 % std::size(kPadding)]});
      ++i;
    }
  return cases;
}

struct Inputs {
  std::vector<double> x, e;
};
Inputs make_inputs(Generator& gen, const Case& c, DataClass data) {
  Inputs in;
  in.x = kovra_test::make_values(gen, std::int64_t{std::max(c.n, 0)} * std::max(c.p, 0), data);
  in.e.assign(static_cast<std::size_t>(std::max(c.n, 1)) * c.lde, std::bit_cast<double>(kSentinel));
  for (std::int32_t a = 0; a < c.n; ++a)
    for (std::int32_t j = 0; j < c.b; ++j) in.e[j + a * c.lde] = kovra_test::make_values(gen, 1, data)[0];
  return in;
}

std::vector<double> reference(const Inputs& in, const Case& c) {
  std::vector<double> want(c.b, std::bit_cast<double>(kDefaultNan)), den(c.b);
  if (c.n >= 2)
    kovra::batch::teststat_batch_reference(c.p > 0 ? in.x.data() : nullptr, c.n, c.p,
                                           in.e.data(), c.lde, c.b, want.data(), den.data());
  return want;
}

// The workspace sizes of one shape: none, the denominators alone and one
// short of them, one short of the smallest tiled panel and exactly it, the
// query's optimum and one short of it, and far above.
std::vector<std::int32_t> lwork_table(int runner, const Case& c, std::int32_t threads) {
  std::vector<std::int32_t> sizes = {0, c.b - 1, c.b};
  if (c.n >= 2 && c.p >= 1) {
    const std::int32_t least = runner_least_tiled(runner, c.n, c.p, c.b);
    sizes.push_back(least - 1);
    sizes.push_back(least);
  }
  const std::int32_t best = runner_optimum(runner, c.n, c.p, c.b, threads);
  sizes.push_back(best - 1);
  sizes.push_back(best);
  sizes.push_back(best * 3 + 1000);
  std::erase_if(sizes, [](std::int32_t s) { return s < 0; });
  return sizes;
}

std::string describe(const Case& c, DataClass data, std::int32_t threads, std::int32_t lwork) {
  return "n=" + std::to_string(c.n) + " p=" + std::to_string(c.p) + " b=" + std::to_string(c.b) +
         " lde=" + std::to_string(c.lde) + " threads=" + std::to_string(threads) +
         " lwork=" + std::to_string(lwork) + " " + kovra_test::data_class_name(data);
}

class WorkPaths : public kovra_test::EachRunnerTest {};

TEST_P(WorkPaths, EveryWorkspaceAndThreadCountGivesTheReferenceBits) {
  const int runner = GetParam();
  Generator gen(0x3C0DE);
  std::size_t i = 0;
  for (const Case& c : shape_table()) {
    const DataClass data = kData[i % std::size(kData)];
    const Inputs in = make_inputs(gen, c, data);
    const std::vector<double> want = reference(in, c);
    double single = 0.0;
    if (c.b == 1 && c.n >= 2) {
      const auto e0 = replicate_weights(in.e, c.n, c.lde, 0);
      single = kovra::teststat_dispatch(c.p > 0 ? in.x.data() : nullptr, c.n, c.p, e0.data());
    }
    for (std::int32_t threads : kThreads) {
      for (std::int32_t lwork : lwork_table(runner, c, threads)) {
        // Cycle the thread counts over the workspace sizes to keep the table
        // small; every size still meets several counts across shapes.
        if ((++i + threads) % 2 == 0 && lwork != 0) continue;
        // Writes outside stat[0..b) and work[0..lwork) show in the sentinels
        // around them (the guard-page test catches reads).
        kovra_test::SentinelMargins stat(c.b), work(lwork);
        run_work(runner, c.p > 0 ? in.x.data() : nullptr, c.n, c.p, in.e.data(), c.lde, c.b,
                 stat.data(), threads, work.data(), lwork);
        const std::string where = describe(c, data, threads, lwork);
        for (std::int32_t j = 0; j < c.b; ++j) {
          ASSERT_EQ(bits(stat[j]), bits(want[j])) << where << " replicate " << j;
          if (c.b == 1 && c.n >= 2) ASSERT_EQ(bits(stat[0]), bits(single)) << where;
        }
        ASSERT_TRUE(stat.margins_intact()) << where << ", stat";
        ASSERT_TRUE(work.margins_intact()) << where << ", work";
      }
    }
  }
}

// Every blocking, down to one-column k blocks and one-tile panels, and the
// thread counts, through the plan directly, with x packed once or per
// panel: the blocks and panels only split each sum and packing copies bits,
// so the bits do not move.
TEST_P(WorkPaths, EveryBlockingGivesTheReferenceBits) {
  const int runner = GetParam();
  WorkIsa isa = runner_isa(runner);
  Generator gen(0xB10C);
  const Case cases[] = {{37, 29, 3, 4}, {50, 17, 1, 1}, {26, 64, 9, 9}, {61, 40, 2, 5}};
  for (const Case& c : cases) {
    for (DataClass data : kData) {
      const Inputs in = make_inputs(gen, c, data);
      const std::vector<double> want = reference(in, c);
      for (std::int32_t k_block : {1, 3, 16, 29, 256}) {
        isa.tuning.k_block = k_block;
        for (std::int64_t tiles : {1, 2, 3}) {
          for (std::int32_t threads : kThreads) {
            for (bool packed_x : {false, true}) {
              const std::int64_t rows = tiles * isa.tuning.tile_rows;
              WorkPlan plan = kovra::work::plan_work(isa.tuning, rows, c.n, c.p, c.b, 1, INT32_MAX);
              ASSERT_EQ(plan.route, Route::tiled);
              // Thread counts the planner would not choose for so few rows.
              plan.packed_x = packed_x;
              kovra::work::set_threads(isa.tuning, plan, c.n, c.p, c.b, threads);
              std::vector<double> stat(c.b), work(plan.need);
              kovra::work::run_plan(isa, plan, in.x.data(), c.n, c.p, in.e.data(), c.lde, c.b,
                                    stat.data(), work.data());
              for (std::int32_t j = 0; j < c.b; ++j)
                ASSERT_EQ(bits(stat[j]), bits(want[j]))
                    << describe(c, data, threads, 0) << " k_block=" << k_block << " rows=" << rows
                    << " packed_x=" << packed_x;
            }
          }
        }
      }
    }
  }
}

// The threaded layouts through the plan directly: later panels taller than
// the first (tall above rows) or all one height, and the replicates' chains
// split into parts of whole lines, on both sides of each part boundary (b a
// multiple of 8 x threads and one more) and of one part (b = 1).
TEST_P(WorkPaths, EveryPanelLayoutAndPartOfTheReplicatesGivesTheReferenceBits) {
  const int runner = GetParam();
  const WorkIsa& isa = runner_isa(runner);
  const std::int64_t mr = isa.tuning.tile_rows;
  Generator gen(0x9A27);
  const Case shapes[] = {{61, 40, 1, 1}, {130, 20, 1, 1}};
  const std::int32_t threads_table[] = {2, 3, 5, 9};
  const std::int32_t replicates_table[] = {1, 7, 8, 9, 16, 17, 24, 25, 40, 41, 72, 73};
  std::size_t i = 0;
  for (Case c : shapes) {
    for (std::int32_t b : replicates_table) {
      c.b = b;
      c.lde = b + kPadding[i++ % std::size(kPadding)];
      const DataClass data = kData[i % std::size(kData)];
      const Inputs in = make_inputs(gen, c, data);
      const std::vector<double> want = reference(in, c);
      for (std::int32_t threads : threads_table) {
        for (std::int64_t tall_tiles : {1, 4}) {
          WorkPlan plan = kovra::work::plan_work(isa.tuning, mr, c.n, c.p, c.b, 1, INT32_MAX);
          ASSERT_EQ(plan.route, Route::tiled);
          plan.tall = tall_tiles * mr;
          kovra::work::set_threads(isa.tuning, plan, c.n, c.p, c.b, threads);
          ASSERT_LE(plan.parts, threads);
          ASSERT_EQ(plan.part_width % 8, 0);
          std::vector<double> stat(c.b), work(plan.need);
          kovra::work::run_plan(isa, plan, in.x.data(), c.n, c.p, in.e.data(), c.lde, c.b,
                                stat.data(), work.data());
          for (std::int32_t j = 0; j < c.b; ++j)
            ASSERT_EQ(bits(stat[j]), bits(want[j]))
                << describe(c, data, threads, 0) << " tall=" << plan.tall
                << " parts=" << plan.parts << " replicate " << j;
        }
      }
    }
  }
}

// Both sides of where x packed once fits beside the tallest panels, on every
// thread count: one double short of it those panels pack their own rows; at
// it and above, the one copy; and around the least workspace with the copy
// (one tile-high panel on one thread). The bits are the reference's
// throughout. The path's tuning packs x once wherever it fits here, so that
// shapes small enough for the scalar path reach it.
TEST_P(WorkPaths, PackingXOnceOrPerPanelGivesTheReferenceBits) {
  const int runner = GetParam();
  WorkIsa isa = runner_isa(runner);
  isa.tuning.packed_x_min_panels = 0;
  isa.tuning.packed_x_min_threaded = 0;
  Generator gen(0x9ACC);
  // Several k blocks, rows that end mid-tile and mid-panel, one replicate
  // and several.
  const Case cases[] = {{61, 300, 1, 1}, {130, 40, 3, 4}, {301, 17, 9, 9}, {9, 520, 2, 3}};
  std::size_t i = 0;
  for (const Case& c : cases) {
    const DataClass data = kData[i++ % std::size(kData)];
    const Inputs in = make_inputs(gen, c, data);
    const std::vector<double> want = reference(in, c);
    for (std::int32_t threads : kThreads) {
      const std::int64_t best =
          kovra::work::work_optimum(isa.tuning, runner_rows(runner), c.n, c.p, c.b, threads);
      const WorkPlan roomy = kovra::work::plan_work(isa.tuning, runner_rows(runner), c.n, c.p,
                                                    c.b, threads, best);
      ASSERT_TRUE(roomy.packed_x) << describe(c, data, threads, best);
      const WorkPlan short_of_it = kovra::work::plan_work(isa.tuning, runner_rows(runner), c.n,
                                                          c.p, c.b, threads, best - 1);
      EXPECT_FALSE(short_of_it.packed_x) << describe(c, data, threads, best - 1);
      EXPECT_EQ(short_of_it.threads, roomy.threads) << describe(c, data, threads, best - 1);
      EXPECT_EQ(short_of_it.rows, roomy.rows) << describe(c, data, threads, best - 1);
      const std::int64_t least = kovra::work::tiled_need(
          isa.tuning, c.n, c.p, c.b, isa.tuning.tile_rows, isa.tuning.tile_rows, 1, true);
      for (std::int64_t lwork : {best - 1, best, best + 1, least - 1, least}) {
        std::vector<double> stat(c.b), work(lwork);
        kovra::work::teststat_work_with(isa, runner_rows(runner), in.x.data(), c.n, c.p,
                                        in.e.data(), &c.lde, c.b, stat.data(), threads,
                                        work.data(), static_cast<std::int32_t>(lwork));
        for (std::int32_t j = 0; j < c.b; ++j)
          ASSERT_EQ(bits(stat[j]), bits(want[j]))
              << describe(c, data, threads, static_cast<std::int32_t>(lwork)) << " replicate " << j;
      }
    }
  }
}

// Input NaNs with payloads of their own: which NaN comes out may differ, as
// between teststat_'s paths, but a replicate is a NaN exactly when its
// single call is.
TEST_P(WorkPaths, ReplicatesAreNanExactlyWhenTheirSingleCallIs) {
  const int runner = GetParam();
  Generator gen(0x4A4E);
  const double payloads[] = {std::bit_cast<double>(std::uint64_t{0x7FF8000000000123u}),
                             std::bit_cast<double>(std::uint64_t{0xFFF80000DEAD0000u})};
  for (const Case c : {Case{9, 30, 11, 11}, Case{60, 50, 20, 24}, Case{17, 20, 1, 1}}) {
    Inputs in = make_inputs(gen, c, DataClass::spread);
    in.x[3] = payloads[0];
    for (std::int32_t j = 0; j < c.b; j += 5) in.e[j + (c.n - 1) * c.lde] = payloads[1];
    for (bool nan_in_x : {true, false}) {
      if (!nan_in_x) in.x[3] = 0.5;
      for (std::int32_t threads : {1, 3}) {
        std::vector<double> stat(c.b), work(1 << 16);
        run_work(runner, in.x.data(), c.n, c.p, in.e.data(), c.lde, c.b, stat.data(), threads,
                 work.data(), static_cast<std::int32_t>(work.size()));
        for (std::int32_t j = 0; j < c.b; ++j) {
          const auto ej = replicate_weights(in.e, c.n, c.lde, j);
          const double single = kovra::teststat_reference(in.x.data(), c.n, c.p, ej.data());
          EXPECT_EQ(std::isnan(stat[j]), std::isnan(single)) << "replicate " << j;
        }
      }
    }
  }
}

// Degenerate input as teststat_batch_: b <= 0 touches nothing; n < 2 gives
// the default NaN and reads neither x, e nor work (all null here); p <= 0
// reads no x.
TEST_P(WorkPaths, DegenerateInputTouchesOnlyWhatItMay) {
  const int runner = GetParam();
  for (std::int32_t b : {0, -3}) {
    double stat = std::bit_cast<double>(kSentinel), work = std::bit_cast<double>(kSentinel);
    run_work(runner, nullptr, 5, 3, nullptr, 1, b, &stat, 4, &work, 1);
    EXPECT_EQ(bits(stat), kSentinel);
    EXPECT_EQ(bits(work), kSentinel);
  }
  for (std::int32_t n : {1, 0, -7}) {
    double stat[3];
    run_work(runner, nullptr, n, 30, nullptr, 3, 3, stat, 8, nullptr, 1000);
    for (double s : stat) EXPECT_EQ(bits(s), kDefaultNan) << "n=" << n;
  }
  const double e[] = {1.0, 2.0, -1.0};
  for (std::int32_t p : {0, -1}) {
    double stat, work[64];
    run_work(runner, nullptr, 3, p, e, 1, 1, &stat, 2, work, 64);
    EXPECT_EQ(bits(stat), kDefaultNan) << "p=" << p;  // 0 / 0
  }
}

// The query reads only n, p, b, threads and lwork (the arrays are null),
// writes an integer count into work[0] alone, 0 where nothing is computed,
// and does not depend on lde.
TEST_P(WorkPaths, QueryAnswersFromTheCountsAlone) {
  const int runner = GetParam();
  const WorkIsa& isa = runner_isa(runner);
  struct Query {
    std::int32_t n, p, b, threads;
    bool tiled;  // the optimum is the tiled route's
  };
  const std::int32_t small_p = isa.tuning.min_columns - 1;
  const Query queries[] = {
      {1, 100, 4, 1, false},       {50, 100, 0, 1, false},      {50, small_p, 3, 1, false},
      {50, small_p + 1, 3, 1, true}, {300, 300, 40, 8, true},   {1000, 1000, 1, 1, true},
      {2, 16, 1, 3, true},
  };
  for (const Query& q : queries) {
    double work[2] = {std::bit_cast<double>(kSentinel), std::bit_cast<double>(kSentinel)};
    const std::int32_t query = -1;
    run_work(runner, nullptr, q.n, q.p, nullptr, 0, q.b, nullptr, q.threads, work, query);
    const double count = work[0];
    EXPECT_EQ(bits(work[1]), kSentinel);
    EXPECT_EQ(count, std::floor(count));
    const WorkPlan plan = kovra::work::plan_work(isa.tuning, runner_rows(runner), q.n, q.p, q.b,
                                                 q.threads, static_cast<std::int64_t>(count));
    if (q.b <= 0 || q.n < 2) {
      EXPECT_EQ(count, 0.0) << "n=" << q.n << " b=" << q.b;
    } else if (q.tiled) {
      EXPECT_EQ(plan.route, Route::tiled) << "n=" << q.n << " p=" << q.p;
      EXPECT_EQ(static_cast<double>(plan.need), count);
    } else {
      EXPECT_EQ(plan.route, Route::scratch_free) << "n=" << q.n << " p=" << q.p;
      EXPECT_EQ(count, static_cast<double>(q.b));
    }
  }
}

// At scale the answer is what the header says: at most 2^31 - 1 doubles,
// the most threads (up to 64) for which some panel fits, x packed once if
// it fits there, the tallest panel that fits with it; b where not even one
// tile-high panel on one thread fits.
TEST_P(WorkPaths, QueryAtScaleAnswersThePlanThatFitsInt32) {
  const int runner = GetParam();
  const WorkIsa& isa = runner_isa(runner);
  // about where one tile-high panel of n doubles a row stops fitting
  const std::int64_t one_panel_rows =
      std::min<std::int64_t>(INT32_MAX / isa.tuning.tile_rows, INT32_MAX - 100);
  struct Query {
    std::int32_t n, threads;
  };
  const Query queries[] = {{1 << 20, 64}, {1 << 20, 1000}, {1 << 24, 8},
                           {static_cast<std::int32_t>(one_panel_rows / 2), 4},
                           {static_cast<std::int32_t>(one_panel_rows + 100), 4}, {INT32_MAX, 64}};
  for (const Query& q : queries) {
    SCOPED_TRACE(testing::Message() << "n=" << q.n << " threads=" << q.threads);
    constexpr std::int32_t kP = 256, kB = 3;
    double answer = 0;
    run_work(runner, nullptr, q.n, kP, nullptr, 0, kB, nullptr, q.threads, &answer, -1);
    ASSERT_LE(answer, static_cast<double>(INT32_MAX));
    const auto count = static_cast<std::int64_t>(answer);
    const std::int64_t least =
        kovra::work::tiled_need(isa.tuning, q.n, kP, kB, isa.tuning.tile_rows, 1);
    if (least > INT32_MAX) {
      EXPECT_EQ(count, kB);
      continue;
    }
    const WorkPlan plan =
        kovra::work::plan_work(isa.tuning, runner_rows(runner), q.n, kP, kB, q.threads, count);
    ASSERT_EQ(plan.route, Route::tiled);
    EXPECT_EQ(plan.need, count);
    EXPECT_LE(plan.threads, 64);
    // no plan with more threads fits, nor a taller panel at these threads
    for (std::int32_t t = plan.threads + 1; t <= std::min(q.threads, 64); ++t)
      EXPECT_GT(kovra::work::tiled_need(isa.tuning, q.n, kP, kB, isa.tuning.tile_rows *
                                        kovra::tuning::kWorkMinThreadedTiles, t), INT32_MAX)
          << t << " threads fit";
    const std::int64_t taller = plan.rows + isa.tuning.tile_rows;
    EXPECT_GT(kovra::work::tiled_need(isa.tuning, q.n, kP, kB, taller, std::max(taller, plan.tall),
                                      plan.threads, plan.packed_x),
              taller <= runner_rows(runner) ? INT32_MAX : -1);
  }
}


INSTANTIATE_TEST_SUITE_P(Paths, WorkPaths, kovra_test::each_runner(), kovra_test::ParamName());

// Both sides of each route's threshold on every path's tuning.
TEST(WorkPlan, EachRouteStartsWhereItsNeedIsMet) {
  for (int path = 0; path < static_cast<int>(kovra::Path::count); ++path) {
    const WorkIsa& isa = kovra::work::work_isa(static_cast<kovra::Path>(path));
    const auto& t = isa.tuning;
    const std::int64_t n = 200, b = 7;
    const std::int64_t p = t.min_columns;
    const std::int64_t least = kovra::work::tiled_need(t, n, p, b, t.tile_rows, 1);
    const std::string name = kovra::path_name(static_cast<kovra::Path>(path));
    EXPECT_EQ(kovra::work::plan_work(t, 96, n, p, b, 1, least).route, Route::tiled) << name;
    EXPECT_EQ(kovra::work::plan_work(t, 96, n, p, b, 1, least).rows, t.tile_rows) << name;
    EXPECT_EQ(kovra::work::plan_work(t, 96, n, p, b, 1, least - 1).route, Route::scratch_free)
        << name;
    EXPECT_EQ(kovra::work::plan_work(t, 96, n, p - 1, b, 1, INT32_MAX).route, Route::scratch_free)
        << name;
    EXPECT_EQ(kovra::work::plan_work(t, 96, n, p - 1, b, 1, b).route, Route::scratch_free) << name;
    EXPECT_EQ(kovra::work::plan_work(t, 96, n, p - 1, b, 1, b - 1).route, Route::groups) << name;
    // The tallest panel that fits, never taller than asked.
    const WorkPlan roomy = kovra::work::plan_work(t, 96, n, p, b, 1, INT32_MAX);
    EXPECT_EQ(roomy.rows, 96 / t.tile_rows * t.tile_rows) << name;
    EXPECT_EQ(roomy.need, kovra::work::tiled_need(t, n, p, b, roomy.rows, 1)) << name;
    // Threads only where there are panels for them.
    EXPECT_EQ(kovra::work::plan_work(t, 96, 2000, p, b, 8, INT32_MAX).threads, 8) << name;
    EXPECT_LT(kovra::work::plan_work(t, 96, 2000, p, b, 8, INT32_MAX).rows, 96) << name;
    EXPECT_EQ(kovra::work::plan_work(t, 96, 3, p, b, 8, INT32_MAX).threads, 1) << name;
    // Panels asked lower than a thread is worth run on one thread; at that
    // height, on all of them.
    const std::int64_t worth_a_thread = kovra::tuning::kWorkMinThreadedTiles * t.tile_rows;
    EXPECT_EQ(kovra::work::plan_work(t, worth_a_thread - t.tile_rows, 2000, p, b, 8, INT32_MAX)
                  .threads, 1) << name;
    EXPECT_EQ(kovra::work::plan_work(t, worth_a_thread, 2000, p, b, 8, INT32_MAX).threads, 8)
        << name;
    // Every thread a part of the chains once the replicates fill a line
    // each, fewer parts below; panels after the first may grow to the
    // height asked.
    EXPECT_EQ(kovra::work::plan_work(t, 96, 2000, p, 64, 8, INT32_MAX).parts, 8) << name;
    EXPECT_EQ(kovra::work::plan_work(t, 96, 2000, p, 63, 8, INT32_MAX).parts, 8) << name;
    EXPECT_EQ(kovra::work::plan_work(t, 96, 2000, p, 65, 8, INT32_MAX).parts, 5) << name;
    EXPECT_EQ(kovra::work::plan_work(t, 96, 2000, p, 1, 8, INT32_MAX).parts, 1) << name;
    EXPECT_EQ(kovra::work::plan_work(t, 96, 2000, p, b, 8, INT32_MAX).tall,
              96 / t.tile_rows * t.tile_rows)
        << name;
    EXPECT_EQ(kovra::work::plan_work(t, 96, n, p, b, 0, INT32_MAX).threads, 1) << name;
  }
}

// From kWorkJobsMinThreads threads and kWorkEvenEndMinColumns columns,
// panels are formed in jobs over ranges of whole tiles of rows b, at least
// one a thread; fewer threads or columns, or a job as wide as the panel,
// form whole panels. A small n runs on no more threads than it has jobs
// for.
TEST(WorkPlan, ThreadedPanelsFormInJobsOfWholeTiles) {
  for (int path = 0; path < static_cast<int>(kovra::Path::count); ++path) {
    const WorkIsa& isa = kovra::work::work_isa(static_cast<kovra::Path>(path));
    const auto& t = isa.tuning;
    const std::string name = kovra::path_name(static_cast<kovra::Path>(path));
    constexpr std::int64_t kMaxRows = 96, b = 3;
    const std::int64_t bound = kovra::tuning::kWorkEvenEndMinColumns;
    static_assert(kovra::tuning::kWorkJobsMinThreads == 4, "the table's thread counts");
    struct Row {
      std::int64_t n, p;
      std::int32_t threads;
      bool in_jobs, all_threads;
    };
    const Row rows[] = {
        {2000, bound, 8, true, true},   {2000, bound - 1, 8, false, true},
        {2000, bound, 1, false, true},  {1000, bound, 4, true, true},
        {1000, bound, 3, false, true},  {5000, bound, 4, false, true},
        {500, 5000, 8, true, true},     {100, 20000, 8, true, false},
        {40, bound, 8, true, false},    {25, bound, 8, true, false},
    };
    for (const Row& r : rows) {
      SCOPED_TRACE(testing::Message() << name << " n=" << r.n << " p=" << r.p
                                      << " threads=" << r.threads);
      const WorkPlan plan = kovra::work::plan_work(t, kMaxRows, r.n, r.p, b, r.threads, INT32_MAX);
      ASSERT_EQ(plan.route, Route::tiled);
      EXPECT_LE(plan.threads, r.threads);
      if (r.all_threads) EXPECT_EQ(plan.threads, r.threads);
      const std::int64_t whole = kovra::work::round_up(r.n, t.tile_cols);
      EXPECT_EQ(plan.job_cols < whole,
                r.in_jobs && plan.threads >= kovra::tuning::kWorkJobsMinThreads);
      EXPECT_EQ(plan.job_cols % t.tile_cols, 0);
      std::int64_t jobs = 0;
      for (std::int64_t a0 = 0; a0 < r.n - 1;) {
        const kovra::work::PanelShape s = kovra::work::panel_from(t, plan, r.n, a0);
        jobs += kovra::work::divide_up(r.n - s.first_col, plan.job_cols);
        a0 += s.rows;
      }
      EXPECT_GE(jobs, plan.threads);
    }
  }
}

// x packed once where the tuning says it pays, on both sides of each of its
// bounds (n - 1 against that many one-thread panels; n * p against the
// threaded bound), and only where its need is met: one double short, panels
// of the same height pack their own, on as many threads.
TEST(WorkPlan, PacksXOnceWhereItPaysAndFits) {
  for (int path = 0; path < static_cast<int>(kovra::Path::count); ++path) {
    const WorkIsa& isa = kovra::work::work_isa(static_cast<kovra::Path>(path));
    const auto& t = isa.tuning;
    const std::string name = kovra::path_name(static_cast<kovra::Path>(path));
    constexpr std::int64_t kMaxRows = 96, b = 3;
    const std::int64_t tallest = kMaxRows / t.tile_rows * t.tile_rows;
    const std::int64_t many = t.packed_x_min_panels * tallest + 1;  // n: exactly enough panels
    const std::int64_t wide = t.packed_x_min_threaded / many + 1;    // p: n * p past the bound
    struct Row {
      std::int64_t n, p;
      std::int32_t threads;
      bool packed_x;
    };
    const Row rows[] = {
        {many, 20, 1, true},       {many - 1, 20, 1, false},   {many, wide, 4, true},
        {many, wide - 1, 4, false}, {many - 1, wide + 1, 4, false}, {many, wide - 1, 1, true},
    };
    for (const Row& r : rows) {
      const std::string where = name + " n=" + std::to_string(r.n) + " p=" + std::to_string(r.p) +
                                " threads=" + std::to_string(r.threads);
      const WorkPlan roomy = kovra::work::plan_work(t, kMaxRows, r.n, r.p, b, r.threads, INT32_MAX);
      ASSERT_EQ(roomy.route, Route::tiled) << where;
      EXPECT_EQ(roomy.packed_x, r.packed_x) << where;
      EXPECT_EQ(roomy.need, kovra::work::tiled_need(t, r.n, r.p, b, roomy.rows, roomy.tall,
                                                    roomy.threads, roomy.packed_x))
          << where;
      if (!r.packed_x) continue;
      const WorkPlan short_of_it =
          kovra::work::plan_work(t, kMaxRows, r.n, r.p, b, r.threads, roomy.need - 1);
      EXPECT_EQ(short_of_it.threads, roomy.threads) << where;
      EXPECT_EQ(short_of_it.rows, roomy.rows) << where;
      EXPECT_FALSE(short_of_it.packed_x) << where;
    }
  }
}

// The cache sizes the processor reports, and the panel height they give.
TEST(WorkPlan, PanelHeightFollowsTheReportedL2) {
  const kovra::CacheSizes caches = kovra::detect_cache_sizes();
  EXPECT_GT(caches.l1d, 0);
  EXPECT_GT(caches.l2, caches.l1d);
  EXPECT_GT(caches.l3, caches.l2);
  const WorkIsa& isa = kovra::work::work_isa(kovra::Path::avx512);
  // A packed panel fills half the L2: 256 rows of 256 columns in 1 MiB.
  EXPECT_EQ(kovra::work::panel_rows_for_cache(isa.tuning, std::int64_t{1} << 20), 256);
  EXPECT_EQ(kovra::work::panel_rows_for_cache(isa.tuning, std::int64_t{256} << 10), 64);
  EXPECT_EQ(kovra::work::panel_rows_for_cache(isa.tuning, 0), 256);  // unknown: the 1 MiB class
  const std::int64_t rows = kovra::work::dispatched_panel_rows();
  EXPECT_GE(rows, 64);
  EXPECT_LE(rows, 512);
}

// With threads, x packed once from half the L3 the processor reports; and
// the exported routine's query uses that bound on both sides of it (its
// answer with the copy holds n * p more doubles than without).
TEST(WorkPlan, PackedXBoundFollowsTheReportedL3) {
  using kovra::work::packed_x_min_threaded_for_l3;
  constexpr std::int64_t kMiB = std::int64_t{1} << 20;
  EXPECT_EQ(packed_x_min_threaded_for_l3(0), kovra::tuning::kWorkPackedXMinThreadedDoubles);
  EXPECT_EQ(packed_x_min_threaded_for_l3(32 * kMiB), std::int64_t{1} << 21);
  EXPECT_EQ(packed_x_min_threaded_for_l3(8 * kMiB), std::int64_t{1} << 19);
  EXPECT_EQ(packed_x_min_threaded_for_l3(kMiB / 4), kovra::tuning::kWorkPackedXMinThreadedFloor);
  const std::int64_t bound = kovra::work::dispatched_packed_x_min_threaded();
  EXPECT_EQ(bound, packed_x_min_threaded_for_l3(kovra::detect_cache_sizes().l3));

  // Rows enough for the copy's panel count at the tallest panels any L2
  // gives; columns just past the bound, and just short of it.
  const std::int32_t n = 8 * kovra::tuning::kWorkMaxPanelRows + 2, threads = 8, b = 1;
  const WorkIsa isa = runner_isa(kExported);
  for (const std::int64_t x_doubles : {bound, bound - n}) {
    const auto p = static_cast<std::int32_t>((x_doubles + n - 1) / n);
    const WorkPlan plan = kovra::work::plan_work(isa.tuning, kovra::work::dispatched_panel_rows(),
                                                 n, p, b, threads, INT32_MAX);
    ASSERT_EQ(plan.threads, threads) << "p = " << p;
    EXPECT_EQ(plan.packed_x, std::int64_t{n} * p >= bound) << "p = " << p;
    double answer = 0;
    run_work(kExported, nullptr, n, p, nullptr, 1, b, nullptr, threads, &answer, -1);
    EXPECT_EQ(answer, static_cast<double>(plan.need)) << "p = " << p;
  }
}

int thread_count() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    closedir(dir);
  }
  return count;
}

// The threads a call starts are joined before it returns, and several host
// threads may call at once.
TEST(WorkThreads, NoThreadOutlivesACallAndCallsMayOverlap) {
  const Case c{900, 64, 5, 5};
  Generator gen(0x7EAD);
  const Inputs in = make_inputs(gen, c, DataClass::spread);
  const std::vector<double> want = reference(in, c);
  const std::int32_t threads = 8;
  const auto best = static_cast<std::int32_t>(kovra::work::work_optimum(
      runner_isa(kExported).tuning, kovra::work::dispatched_panel_rows(), c.n, c.p, c.b, threads));
  ASSERT_EQ(kovra::work::plan_work(runner_isa(kExported).tuning, kovra::work::dispatched_panel_rows(),
                                   c.n, c.p, c.b, threads, best)
                .threads,
            threads);
  auto call = [&](std::vector<double>& stat) {
    std::vector<double> work(best);
    run_work(kExported, in.x.data(), c.n, c.p, in.e.data(), c.lde, c.b, stat.data(), threads,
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
    for (std::int32_t j = 0; j < c.b; ++j) ASSERT_EQ(bits(stat[j]), bits(want[j]));
  }
  std::vector<std::vector<double>> stats(4, std::vector<double>(c.b));
  std::vector<std::thread> hosts;
  for (auto& stat : stats) hosts.emplace_back(call, std::ref(stat));
  for (auto& host : hosts) host.join();
  EXPECT_EQ(thread_count(), before);
  for (const auto& stat : stats)
    for (std::int32_t j = 0; j < c.b; ++j) ASSERT_EQ(bits(stat[j]), bits(want[j]));
}

// Hand-worked cases (tests/exact_cases.h) through the exported routine, the
// weight vector repeated as two replicates.
TEST(WorkExported, GivesTheHandWorkedBitsOfEachCase) {
  constexpr std::int32_t kLde = 3;
  for (const auto& c : kovra_cases::kTeststatCases) {
    std::vector<double> e(static_cast<std::size_t>(std::max(c.n, 1) * kLde),
                          std::bit_cast<double>(kSentinel));
    for (std::int32_t a = 0; a < c.n; ++a)
      for (int j = 0; j < 2; ++j) e[j + a * kLde] = c.e[a];
    for (std::int32_t lwork : {0, 2, 4096}) {
      double stat[2], work[4096];
      run_work(kExported, c.x, c.n, c.p, e.data(), kLde, 2, stat, 2, work, lwork);
      for (int j = 0; j < 2; ++j)
        EXPECT_EQ(bits(stat[j]), c.expected) << c.name << " lwork=" << lwork << " replicate " << j;
    }
  }
}

}  // namespace
