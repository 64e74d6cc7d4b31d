// Every path of teststat_batch_ against its scalar reference, and the
// reference against b calls of each of the module's teststat_ paths: each
// replicate must have its own single call's bits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "batch_runners.h"
#include "support/each_path.h"
#include "exact_cases.h"
#include "kernels.h"
#include "kovra.h"

namespace {

using namespace kovra_batch_test;
using kovra_test::bits;
using kovra_test::DataClass;
using kovra_test::Generator;

// Rows around every lane count (2, 4, 8) and inner-product block (12, 16, 32,
// 48, 128); columns on both sides of the switch to long, aligned blocks
// (tuning::kStreamColumns); replicates around the tiles (2, 4, 8 lanes; 6,
// 12, 32 a tile) and their remainders. The chunk's shapes are generated in
// shape_table.
constexpr std::int32_t kRows[] = {0,  1,  2,  3,  4,  5,  7,  8,  9,  13, 15,  16, 17,
                                  31, 32, 33, 47, 48, 49, 63, 64, 65, 127, 128, 129, 130};
constexpr std::int32_t kCols[] = {0, 1, 2, 3, 7, 17, 47, 48, 49, 60};
constexpr std::int32_t kReplicates[] = {1, 2, 3, 5, 7, 8, 9, 12, 13, 15, 16, 17, 31, 32, 33, 39, 63, 64};
constexpr std::int32_t kPadding[] = {0, 1, 3, 8};

struct Case {
  std::int32_t n, p, b;
  std::int64_t lde;
};

// Every row count meets every column count; replicates and padding cycle.
std::vector<Case> shape_table() {
  std::vector<Case> cases;
  std::size_t i = 0;
  for (std::int32_t n : kRows)
    for (std::int32_t p : kCols) {
      const std::int32_t b = kReplicates[i % std::size(kReplicates)];
      cases.push_back({n, p, b, b + std::int64_t{kPadding[i / 3 % std::size(kPadding)]}});
      ++i;
    }
  // A power-of-two leading dimension.
  cases.push_back({300, 5, 20, 32});
  cases.push_back({261, 50, 9, 16});
  // Both sides of the chunk of rows b (tuning::kBatchChunkRows): one chunk
  // exactly, then one more row (the first rows take two chunks), then
  // chunks and a tail in both regimes of the inner products, so that the
  // aligned start of the long ones also meets the chunk's end.
  constexpr auto kChunk = static_cast<std::int32_t>(kovra::tuning::kBatchChunkRows);
  constexpr auto kLong = static_cast<std::int32_t>(kovra::tuning::kStreamColumns);
  cases.push_back({kChunk, 3, 5, 5});
  cases.push_back({kChunk + 1, 3, 5, 6});
  cases.push_back({kChunk + 2, kLong, 9, 9});
  cases.push_back({2 * kChunk + 11, 2, 3, 4});
  cases.push_back({kChunk + 9, kLong + 1, 17, 17});
  return cases;
}

// x and the weights (the padding rows of e hold the sentinel).
struct Inputs {
  std::vector<double> x, e;
};
Inputs make_inputs(Generator& gen, const Case& c, DataClass data) {
  Inputs in;
  in.x = kovra_test::make_values(gen, std::int64_t{c.n} * c.p, data);
  in.e.assign(static_cast<std::size_t>(std::max(c.n, 1) * c.lde), std::bit_cast<double>(kSentinel));
  for (std::int32_t a = 0; a < c.n; ++a)
    for (std::int32_t j = 0; j < c.b; ++j) in.e[j + a * c.lde] = kovra_test::make_values(gen, 1, data)[0];
  return in;
}

std::vector<double> run_batch(kovra::batch::BatchKernel run, const Inputs& in, const Case& c) {
  std::vector<double> stat(c.b, std::bit_cast<double>(kSentinel)), work(c.b);
  run(c.p > 0 ? in.x.data() : nullptr, c.n, c.p, in.e.data(), c.lde, c.b, stat.data(), work.data());
  return stat;
}

std::string describe(const Case& c, DataClass data) {
  return "n=" + std::to_string(c.n) + " p=" + std::to_string(c.p) + " b=" + std::to_string(c.b) +
         " lde=" + std::to_string(c.lde) + " " + kovra_test::data_class_name(data);
}

class BatchPaths : public kovra_test::EachRunnerTest {};

// The table of shapes in three kinds of data: uniform, exponents over
// +-2^30 (any change of order shows), and specials (signed zeros,
// subnormals, infinities, huge values and the default NaN, the only NaN, so
// the bits must match exactly).
TEST_P(BatchPaths, EveryReplicateHasTheReferenceBits) {
  const kovra::batch::BatchKernel run = runner(GetParam());
  Generator gen(0xBA7C);
  for (const Case& c : shape_table()) {
    if (c.n < 2 && GetParam() != kExported) continue;  // the kernels need two rows
    for (DataClass data : {DataClass::uniform, DataClass::spread, DataClass::special}) {
      const Inputs in = make_inputs(gen, c, data);
      std::vector<double> want(c.b), work(c.b);
      if (c.n >= 2)
        kovra::batch::teststat_batch_reference(in.x.data(), c.n, c.p, in.e.data(), c.lde, c.b,
                                               want.data(), work.data());
      else
        want.assign(c.b, std::bit_cast<double>(kovra_test::kDefaultNan));
      const std::vector<double> got = run_batch(run, in, c);
      for (std::int32_t j = 0; j < c.b; ++j)
        ASSERT_EQ(bits(got[j]), bits(want[j])) << describe(c, data) << " replicate " << j;
    }
  }
}

// Input NaNs with payloads and signs of their own: which NaN comes out may
// differ between paths, as it does between the module's, but a replicate is
// a NaN exactly when its single call is.
TEST_P(BatchPaths, ReplicatesAreNanExactlyWhenTheirSingleCallIs) {
  const kovra::batch::BatchKernel run = runner(GetParam());
  Generator gen(0x4A4E);
  const double payloads[] = {std::bit_cast<double>(std::uint64_t{0x7FF8000000000123u}),
                             std::bit_cast<double>(std::uint64_t{0xFFF80000DEAD0000u})};
  for (const Case c : {Case{9, 3, 11, 11}, Case{40, 50, 20, 24}, Case{17, 2, 64, 64}}) {
    Inputs in = make_inputs(gen, c, DataClass::spread);
    // A NaN in a row of x (every replicate), and in a few replicates' weights.
    in.x[3] = payloads[0];
    for (std::int32_t j = 0; j < c.b; j += 5) in.e[j + (c.n - 1) * c.lde] = payloads[1];
    for (bool nan_in_x : {true, false}) {
      if (!nan_in_x) in.x[3] = 0.5;
      const std::vector<double> got = run_batch(run, in, c);
      for (std::int32_t j = 0; j < c.b; ++j) {
        const auto ej = replicate_weights(in.e, c.n, c.lde, j);
        const double single = kovra::teststat_reference(in.x.data(), c.n, c.p, ej.data());
        EXPECT_EQ(std::isnan(got[j]), std::isnan(single)) << describe(c, DataClass::spread)
                                                          << " replicate " << j;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, BatchPaths, kovra_test::each_runner(), kovra_test::ParamName());

// The reference itself against b calls of each of the module's teststat_
// paths (and its scalar reference): together with the test above, every
// batch path has the bits of every single-call path.
TEST(BatchReference, EqualsSingleCallsOnEveryModulePath) {
  const kovra::CpuFeatures cpu = kovra::detect_cpu_features();
  Generator gen(0x51E6);
  for (const Case& c : shape_table()) {
    if (c.n < 2) continue;
    for (DataClass data : {DataClass::uniform, DataClass::spread, DataClass::special}) {
      const Inputs in = make_inputs(gen, c, data);
      const std::vector<double> got = run_batch(kovra::batch::teststat_batch_reference, in, c);
      for (std::int32_t j = 0; j < c.b; ++j) {
        const auto ej = replicate_weights(in.e, c.n, c.lde, j);
        const double* x = c.p > 0 ? in.x.data() : nullptr;
        for (int path = 0; path < static_cast<int>(kovra::Path::count); ++path) {
          if (!kovra::path_supported(static_cast<kovra::Path>(path), cpu)) continue;
          const double single = kovra::teststat_kernel(static_cast<kovra::Path>(path))(x, c.n, c.p, ej.data());
          ASSERT_EQ(bits(got[j]), bits(single))
              << describe(c, data) << " replicate " << j << " module path "
              << kovra::path_name(static_cast<kovra::Path>(path));
        }
      }
    }
  }
}

// Hand-worked cases (tests/exact_cases.h), each weight vector repeated as
// three replicates, with padding between them.
TEST(BatchReference, GivesTheHandWorkedBitsOfEachCase) {
  constexpr std::int64_t kLde = 5;
  for (const auto& c : kovra_cases::kTeststatCases) {
    std::vector<double> e(static_cast<std::size_t>(std::max(c.n, 1) * kLde),
                          std::bit_cast<double>(kSentinel));
    for (std::int32_t a = 0; a < c.n; ++a)
      for (int j = 0; j < 3; ++j) e[j + a * kLde] = c.e[a];
    double stat[3], work[3];
    exported_batch(c.x, c.n, c.p, e.data(), kLde, 3, stat, work);
    for (int j = 0; j < 3; ++j) EXPECT_EQ(bits(stat[j]), c.expected) << c.name << " replicate " << j;
  }
}

}  // namespace
