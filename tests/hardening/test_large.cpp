// 64-bit offsets: arrays of more than 2^31 (and 2^32) elements, mapped as
// zero pages (MAP_NORESERVE; only the pages written below are ever backed).
// A handful of non-zero values sit at offsets below and beyond 2^31 and 2^32,
// each weighted by a different power of two, so an offset computed in 32 bits
// (wrapped, truncated or sign-extended) drops or moves a term and changes the
// exact value, or faults before the array.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdint>

#include "batch_kernels.h"
#include "hardening.h"
#include "kovra_batch.h"

namespace {

using namespace kovra_hardening;

class ZeroPages {
 public:
  explicit ZeroPages(std::int64_t count) : bytes_(static_cast<std::size_t>(count) * 8) {
    void* map = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map == MAP_FAILED) return;
    // Read faults then map the shared huge zero page: far fewer faults, and
    // still no memory of our own.
    madvise(map, bytes_, MADV_HUGEPAGE);
    data_ = static_cast<double*>(map);
  }
  ZeroPages(const ZeroPages&) = delete;
  ZeroPages& operator=(const ZeroPages&) = delete;
  ~ZeroPages() {
    if (data_ != nullptr) munmap(data_, bytes_);
  }
  double* data() const { return data_; }

 private:
  std::size_t bytes_;
  double* data_ = nullptr;
};

// Peak resident memory: the zero pages must stay unbacked, and the routines
// may not copy their input.
long max_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}
constexpr long kRssLimitMib = 1024;

// n = 3 rows and p columns with n*p = 2^32 + 107, so columns start beyond
// 2^31 and 2^32 elements in. The rows hold powers of two in four columns,
// chosen so that each inner product is a sum of distinct powers of two: losing
// or moving any one product changes it.
constexpr std::int32_t kRows = 3;
constexpr std::int32_t kCols = 1431655801;  // 3 * kCols = 2^32 + 107
constexpr std::int64_t kColumns[] = {
    0,
    715827883,    // first element 3 * k = 2^31 + 1
    1431655766,   // first element 3 * k = 2^32 + 2
    kCols - 1,    // the last column: its last element is the array's last
};
constexpr double kRowValues[kRows][4] = {
    {1, 2, 4, 8},
    {1, 16, 256, 4096},
    {1, 0x1p-2, 0x1p-4, 0x1p-6},
};

TEST(LargeOffsets, TeststatBeyond2To31And2To32) {
  static_assert(std::int64_t{kRows} * kCols > (std::int64_t{1} << 32));
  ZeroPages x(std::int64_t{kRows} * kCols);
  if (x.data() == nullptr) GTEST_SKIP() << "cannot map " << kRows << " x " << kCols << " doubles";
  for (int c = 0; c < 4; ++c)
    for (int a = 0; a < kRows; ++a) x.data()[a + kColumns[c] * kRows] = kRowValues[a][c];
  const double e[kRows] = {1, -2, 4};

  // g = 33825, 1.875 and 85; the pair terms -67650, 7.5 and -680, their
  // squares and both sums are exact in binary64 (den needs 35 significant
  // bits), so only the square root and the division round.
  constexpr double num = -67650 + 7.5 + -680;
  constexpr double den = 67650.0 * 67650.0 + 7.5 * 7.5 + 680.0 * 680.0;
  static_assert(num == -68322.5 && den == 4576984956.25);
  const double expected = num / std::sqrt(den);

  // The exported routine, and the SSE2 path: its two lanes are the only ones
  // that n = 3 fills, so it runs the vector body's own offset arithmetic
  // (which the wider paths share; with fewer rows than lanes they take the
  // plain loop, as the exported routine does here on a wide CPU).
  EXPECT_EQ(bits(exported_teststat(x.data(), kRows, kCols, e)), bits(expected));
  EXPECT_EQ(bits(kovra::teststat_kernel(kovra::Path::sse2)(x.data(), kRows, kCols, e)),
            bits(expected))
      << "sse2";
  EXPECT_LT(max_rss_mib(), kRssLimitMib);
}

// m = 4 outputs over a window of q = 2^31 - 1 weights: z has 2^31 + 2
// elements, and the last output reads it through its last. Non-zero weights
// at j = 0, 2^30 and q - 1, each meeting different powers of two in z.
constexpr std::int32_t kOutputs = 4;
constexpr std::int32_t kWindow = INT32_MAX;
constexpr std::int64_t kMidWeight = std::int64_t{1} << 30;

TEST(LargeOffsets, GenerxWindowBeyond2To31) {
  const std::int64_t z_count = std::int64_t{kOutputs} + kWindow - 1;
  ZeroPages z(z_count), w(kWindow);
  if (z.data() == nullptr || w.data() == nullptr) GTEST_SKIP() << "cannot map the window";
  w.data()[0] = 1;
  w.data()[kMidWeight] = 0x1p10;
  w.data()[std::int64_t{kWindow} - 1] = 0x1p20;
  // z near each weight: out_i meets z[i], z[2^30 + i] and z[q - 1 + i].
  for (int i = 0; i < kOutputs; ++i) {
    z.data()[i] = 1 << i;
    z.data()[kMidWeight + i] = 1 << (4 + i);
    z.data()[std::int64_t{kWindow} - 1 + i] = 1 << (8 + i);
  }
  const double base[kOutputs] = {0.5, -0.25, 0.125, -1};
  double expected[kOutputs];
  for (int i = 0; i < kOutputs; ++i)
    expected[i] = base[i] + (1 << i) + 0x1p10 * (1 << (4 + i)) + 0x1p20 * (1 << (8 + i));
  // The last output reads the array's last element.
  ASSERT_EQ(std::int64_t{kWindow} - 1 + (kOutputs - 1), z_count - 1);

  // The exported routine, and the SSE2 path, whose two lanes m = 4 fills
  // (the exported routine's AVX2 path fills one vector here; AVX-512, with
  // eight lanes, would take the plain loop).
  double out[kOutputs];
  exported_generx(z.data(), w.data(), base, kOutputs, kWindow, out);
  for (int i = 0; i < kOutputs; ++i)
    EXPECT_EQ(bits(out[i]), bits(expected[i])) << "out[" << i << "]";
  kovra::generx_kernel(kovra::Path::sse2)(z.data(), w.data(), base, kOutputs, kWindow, out);
  for (int i = 0; i < kOutputs; ++i)
    EXPECT_EQ(bits(out[i]), bits(expected[i])) << "sse2 out[" << i << "]";
  EXPECT_LT(max_rss_mib(), kRssLimitMib);
}


// teststat_batch_: weight a of replicate j is e[j + a * lde], so with lde =
// 2^31 - 1 the rows of e begin at offsets near 2^31, 2^32 and beyond. Only
// 4 * 2 weights are ever read (zero pages otherwise); each is a different
// power of two, so a weight read from a wrong offset (a zero) changes the
// replicate's value, which must be that of its own teststat_ call.
TEST(LargeOffsets, TeststatBatchWeightsBeyond2To31And2To32) {
  constexpr std::int32_t kBatchRows = 4, kReplicates = 2, kLde = INT32_MAX;
  static_assert(std::int64_t{kLde} * (kBatchRows - 1) > (std::int64_t{1} << 32));
  ZeroPages e(std::int64_t{kLde} * (kBatchRows - 1) + kReplicates);
  if (e.data() == nullptr) GTEST_SKIP() << "cannot map " << kBatchRows << " rows of " << kLde << " weights";
  const double x[kBatchRows] = {1, 3, -5, 7};  // one column
  double weights[kReplicates][kBatchRows];
  for (int j = 0; j < kReplicates; ++j)
    for (int a = 0; a < kBatchRows; ++a)
      e.data()[j + std::int64_t{a} * kLde] = weights[j][a] = std::ldexp(1.0 + j, 2 * a - j);
  double expected[kReplicates];
  for (int j = 0; j < kReplicates; ++j) expected[j] = exported_teststat(x, kBatchRows, 1, weights[j]);
  const auto check = [&](const std::string& name, const double* stat) {
    for (int j = 0; j < kReplicates; ++j)
      EXPECT_EQ(bits(stat[j]), bits(expected[j])) << name << " replicate " << j;
  };
  const std::int32_t n = kBatchRows, p = 1, lde = kLde, b = kReplicates;
  double stat[kReplicates], work[kReplicates];
  teststat_batch_(x, &n, &p, e.data(), &lde, &b, stat, work);
  check("exported", stat);
  // Every path: the weights' offsets are the chains', which all paths share
  // in form but each compiles for itself.
  for (int path = 0; path < kExported; ++path) {
    if (!runner_supported(path)) continue;
    kovra::batch::batch_kernel(static_cast<kovra::Path>(path))(x, n, p, e.data(), lde, b, stat, work);
    check(runner_name(path), stat);
  }
  EXPECT_LT(max_rss_mib(), kRssLimitMib);
}

}  // namespace
