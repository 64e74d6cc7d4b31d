// Every code path, called directly, against the scalar reference, bit for
// bit; the reference against hand-worked values; the selector against the
// processor; and one digest that every path and every compiler must give.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "exact_cases.h"
#include "kernels.h"
#include "support/each_path.h"
#include "support/sweep.h"
#include "test_data.h"
#include "work_kernels.h"

extern "C" kovra::TeststatKernel kovra_resolve_teststat();
extern "C" kovra::GenerxKernel kovra_resolve_generx();

namespace {

using kovra::Path;
using kovra_test::bits;
using kovra_test::DataClass;
using kovra_test::Generator;

}  // namespace

// Readable parameter values in test names and failure messages.
namespace kovra {
void PrintTo(Path path, std::ostream* os) { *os << path_name(path); }
}  // namespace kovra
namespace kovra_test {
void PrintTo(DataClass c, std::ostream* os) { *os << data_class_name(c); }
}  // namespace kovra_test

namespace {

namespace tuning = kovra::tuning;

constexpr auto kAllPaths = kovra::all_paths();

// generx_'s variant for processors that run 512-bit operations at full width:
// not a path of its own, but a kernel made of two, tested as every path is.
bool full_width_generx_runs_here() {
  const kovra::CpuFeatures cpu = kovra::detect_cpu_features();
  return cpu.avx2 && cpu.avx512f;
}

// A copy of v that starts `offset` doubles into a fresh buffer, so that the
// kernels also see pointers that are not aligned to a vector.
class Placed {
 public:
  Placed(const std::vector<double>& v, std::size_t offset)
      : storage_(v.size() + offset + 1), offset_(offset) {
    std::copy(v.begin(), v.end(), storage_.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  double* data() { return storage_.data() + offset_; }

 private:
  std::vector<double> storage_;
  std::size_t offset_;
};

// The shapes below are the hand-picked ones joined by those generated from
// the tuning table (tuning.h): for every instruction set, one either side of
// its lane count, of each block (lanes * unroll) and of twice each block, so
// that every kind of last block is left. tests/README.md says how a new
// threshold gets its shapes.
template <class T>
void add_block_edges(std::set<std::int32_t>& rows, std::initializer_list<int> unrolls) {
  for (int unroll : unrolls)
    for (int blocks : {1, 2})
      for (int d : {-1, 0, 1}) rows.insert(blocks * unroll * T::kLanes + d);
  for (int d : {-1, 0, 1}) rows.insert(T::kLanes + d);
}
template <class... T>
std::vector<std::int32_t> rows_around_blocks(std::initializer_list<std::int32_t> hand,
                                             bool teststat) {
  std::set<std::int32_t> rows(hand);
  if (teststat)
    (add_block_edges<T>(rows, {T::kChainUnroll, T::kStreamUnroll}), ...);
  else
    (add_block_edges<T>(rows, {T::kGenerxUnroll}), ...);
  std::erase_if(rows, [&](std::int32_t r) { return r < (teststat ? 2 : 1); });
  return {rows.begin(), rows.end()};
}

// n around every lane count (2, 4, 8) and block (lanes * unroll, up to 16
// vectors of 8 for long inner products); p on both sides of the switch to
// long blocks (tuning::kStreamColumns), and the empty inner product; n = 300
// makes the column stride much larger than a vector.
const std::vector<std::int32_t> kRows =
    rows_around_blocks<tuning::Sse2, tuning::Avx2, tuning::Avx512>(
        {2, 3, 4, 5, 7, 8, 9, 11, 12, 13, 16, 17, 23, 24, 25, 31, 32, 33, 47, 48, 49, 50, 63, 64,
         65, 97, 127, 129, 131, 257, 300},
        true);
constexpr std::int32_t kCols[] = {1,  2,  3,  7,  tuning::kStreamColumns - 1, tuning::kStreamColumns,
                                  tuning::kStreamColumns + 1, 64, 0, -1};

// m around every lane count and generx_ block; q up to the longest window held
// in registers (tuning's kFixedWindows, 4 on every path) and beyond.
const std::vector<std::int32_t> kOutputs =
    rows_around_blocks<tuning::Sse2, tuning::Avx2, tuning::Avx512>(
        {1, 2, 3, 4, 5, 7, 8, 9, 11, 12, 13, 15, 16, 17, 23, 24, 25, 31, 32, 33, 47, 48, 49, 63, 64,
         65, 95, 96, 97, 129, 257},
        false);
static_assert(tuning::Sse2::kFixedWindows == 4 && tuning::Avx2::kFixedWindows == 4 &&
              tuning::Avx512::kFixedWindows == 4);
constexpr std::int32_t kWindows[] = {1, 2, 3, 4, 5, 17, 0, -1};

using PathData = std::tuple<Path, DataClass>;

class TeststatPath : public kovra_test::EachPathTest<PathData> {};

TEST_P(TeststatPath, MatchesReferenceBitForBit) {
  const auto [path, data] = GetParam();
  const kovra::TeststatKernel kernel = kovra::teststat_kernel(path);
  Generator g(1000 + static_cast<int>(data));
  for (std::int32_t n : kRows) {
    for (std::int32_t p : kCols) {
      const std::int64_t cells = std::int64_t{n} * (p > 0 ? p : 0);
      const auto x = kovra_test::make_values(g, cells, data);
      const auto e = kovra_test::make_values(g, n, data);
      const double expected = kovra::teststat_reference(x.data(), n, p, e.data());
      for (std::size_t offset : {0, 1}) {
        Placed px(x, offset), pe(e, offset);
        EXPECT_EQ(bits(kernel(px.data(), n, p, pe.data())), bits(expected))
            << "n = " << n << ", p = " << p << ", offset " << offset;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, TeststatPath,
                         ::testing::Combine(::testing::ValuesIn(kAllPaths),
                                            ::testing::Values(DataClass::uniform, DataClass::spread,
                                                              DataClass::special)),
                         kovra_test::ParamName());

// Matrices beyond L2, where the long blocks prefetch columns ahead: a pass
// of a block that fits in L2 (the near distance) and one that does not (the
// far one), with row counts that leave every kind of last block, and x one
// double off a vector boundary.
class LargeTeststat : public kovra_test::EachPathTest<Path> {};

TEST_P(LargeTeststat, MatchesReferenceBitForBit) {
  const Path path = GetParam();
  struct Shape {
    std::int32_t n, p;
  };
  Generator g(4000);
  for (const Shape s : {Shape{1100, 130}, Shape{1027, 131}, Shape{140, 1000}, Shape{131, 1201}}) {
    const auto x = kovra_test::make_values(g, std::int64_t{s.n} * s.p, DataClass::spread);
    const auto e = kovra_test::make_values(g, s.n, DataClass::spread);
    const double expected = kovra::teststat_reference(x.data(), s.n, s.p, e.data());
    for (std::size_t offset : {0, 1}) {
      Placed px(x, offset), pe(e, offset);
      EXPECT_EQ(bits(kovra::teststat_kernel(path)(px.data(), s.n, s.p, pe.data())), bits(expected))
          << "n = " << s.n << ", p = " << s.p << ", offset " << offset;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, LargeTeststat, ::testing::ValuesIn(kAllPaths),
                         kovra_test::ParamName());

// Both sides of every cache threshold of every prefetching instruction set,
// in every L2 class, generated from the tuning table: an x one row short of
// the class's L2 and one block of rows past it (no prefetch, then the near
// distance or none), each with a pass of a long block one column short of
// the L2; and a pass of exactly the L2 (the far distance). Each shape runs
// on every path and every cache class, so each class's kernel also meets the
// other classes' sides, in both compiled copies of the body: the module's
// and the batch library's own (teststat_work_'s one-vector route).
struct ThresholdShape {
  std::int32_t n, p;
  std::string why;
};

template <class T>
void add_threshold_shapes(std::vector<ThresholdShape>& shapes, const char* isa) {
  constexpr std::int64_t kRowsPerBlock = T::kStreamUnroll * T::kLanes;
  for (int c = 0; c < tuning::kL2Classes; ++c) {
    const std::int64_t l2 = tuning::kL2ClassBytes[c];
    const std::int64_t per_column = tuning::pass_bytes<T>(1);
    const std::int64_t far_columns = (l2 + per_column - 1) / per_column;  // first p with pass >= l2
    const std::int64_t p = far_columns - 1;
    const std::int64_t fits = (l2 - 1) / (p * std::int64_t{sizeof(double)});  // n * p * 8 < l2
    const std::int64_t past = fits + kRowsPerBlock + 3;
    const std::int64_t far_rows = std::max<std::int64_t>(
        2 * kRowsPerBlock + 3, (l2 + far_columns * 8 - 1) / (far_columns * 8));
    const std::string where = std::string(isa) + " L2 " + std::to_string(l2 >> 10) + " KiB: ";
    EXPECT_LT(tuning::pass_bytes<T>(p), l2);
    EXPECT_GE(tuning::pass_bytes<T>(far_columns), l2);
    EXPECT_LT(fits * p * 8, l2);
    EXPECT_GE(past * p * 8, l2);
    EXPECT_GE(far_rows * far_columns * 8, l2);
    shapes.push_back({static_cast<std::int32_t>(fits), static_cast<std::int32_t>(p),
                      where + "x fits, no prefetch"});
    shapes.push_back({static_cast<std::int32_t>(past), static_cast<std::int32_t>(p),
                      where + "x past L2, a pass fits (near or none)"});
    shapes.push_back({static_cast<std::int32_t>(far_rows), static_cast<std::int32_t>(far_columns),
                      where + "a pass of L2, far"});
  }
}

std::vector<ThresholdShape> threshold_shapes() {
  std::vector<ThresholdShape> shapes;
  add_threshold_shapes<tuning::Avx2>(shapes, "avx2");
  add_threshold_shapes<tuning::Avx512>(shapes, "avx512");
  static_assert(!tuning::kPrefetches<tuning::Sse2>, "add the SSE2 thresholds' shapes here");
  return shapes;
}

class CacheThresholds : public kovra_test::EachPathTest<Path> {};

TEST_P(CacheThresholds, EveryClassMatchesReferenceBitForBit) {
  const Path path = GetParam();
  Generator g(5000);
  for (const ThresholdShape& s : threshold_shapes()) {
    const auto x = kovra_test::make_values(g, std::int64_t{s.n} * s.p, DataClass::spread);
    const auto e = kovra_test::make_values(g, s.n, DataClass::spread);
    const double expected = kovra::teststat_reference(x.data(), s.n, s.p, e.data());
    std::set<kovra::TeststatKernel> run;
    for (int c = 0; c < tuning::kL2Classes; ++c) {
      const std::pair<const char*, kovra::TeststatKernel> copies[] = {
          {"module", kovra::teststat_kernel(path, c)},
          {"batch library", kovra::work::work_isa(path, c).single}};
      for (const auto& [copy, kernel] : copies) {
        if (!run.insert(kernel).second) continue;  // the same kernel in every class
        for (std::size_t offset : {0, 1}) {
          Placed px(x, offset), pe(e, offset);
          EXPECT_EQ(bits(kernel(px.data(), s.n, s.p, pe.data())), bits(expected))
              << s.why << " (n = " << s.n << ", p = " << s.p << "), " << copy << ", class " << c
              << ", offset " << offset;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, CacheThresholds, ::testing::ValuesIn(kAllPaths),
                         kovra_test::ParamName());

// Every shape of the table, with out apart from base and in place.
void check_generx_table(kovra::GenerxKernel kernel, DataClass data) {
  Generator g(2000 + static_cast<int>(data));
  for (std::int32_t m : kOutputs) {
    for (std::int32_t q : kWindows) {
      const std::int32_t window = q > 0 ? q : 0;
      const auto z = kovra_test::make_values(g, m + window - 1, data);
      const auto w = kovra_test::make_values(g, window, data);
      const auto base = kovra_test::make_values(g, m, data);
      std::vector<double> expected(m);
      kovra::generx_reference(z.data(), w.data(), base.data(), m, q, expected.data());
      for (std::size_t offset : {0, 1}) {
        Placed pz(z, offset), pw(w, offset), pbase(base, offset);
        Placed out(std::vector<double>(m, -7.0), offset);
        kernel(pz.data(), pw.data(), pbase.data(), m, q, out.data());
        EXPECT_TRUE(kovra_test::same_bits(out.data(), expected.data(), m))
            << "m = " << m << ", q = " << q << ", offset " << offset;
        kernel(pz.data(), pw.data(), pbase.data(), m, q, pbase.data());  // base is out
        EXPECT_TRUE(kovra_test::same_bits(pbase.data(), expected.data(), m))
            << "in place, m = " << m << ", q = " << q << ", offset " << offset;
      }
    }
  }
}

// Outputs enough to be streamed past the caches: out at each of the eight
// placements before a 64-byte boundary (so every head length and, with m
// odd, tails of several lengths), windows up to the longest that streams and
// one beyond it, either side of the window from which the full-width variant
// turns back to AVX-512, and in place. The stores differ, the bits must not.
void check_streamed_generx(kovra::GenerxKernel kernel) {
  const auto m = static_cast<std::int32_t>(tuning::kGenerxStreamFromBytes / sizeof(double) + 13);
  Generator g(3000);
  for (std::int32_t q : {1, 4, 5, tuning::kGenerxStreamMaxWindow, tuning::kGenerxStreamMaxWindow + 1,
                         tuning::kFullWidthAvx512FromWindow - 1, tuning::kFullWidthAvx512FromWindow}) {
    const auto z = kovra_test::make_values(g, std::int64_t{m} + q - 1, DataClass::spread);
    const auto w = kovra_test::make_values(g, q, DataClass::spread);
    const auto base = kovra_test::make_values(g, m, DataClass::spread);
    std::vector<double> expected(m);
    kovra::generx_reference(z.data(), w.data(), base.data(), m, q, expected.data());
    for (std::size_t offset = 0; offset < 8; ++offset) {
      Placed out(std::vector<double>(m, -7.0), offset);
      kernel(z.data(), w.data(), base.data(), m, q, out.data());
      EXPECT_TRUE(kovra_test::same_bits(out.data(), expected.data(), m))
          << "q = " << q << ", out offset " << offset;
    }
    Placed in_place(base, 3);
    kernel(z.data(), w.data(), in_place.data(), m, q, in_place.data());
    EXPECT_TRUE(kovra_test::same_bits(in_place.data(), expected.data(), m)) << "in place, q = " << q;
  }
}

class GenerxPath : public kovra_test::EachPathTest<PathData> {};

TEST_P(GenerxPath, MatchesReferenceBitForBitAndInPlace) {
  const auto [path, data] = GetParam();
  check_generx_table(kovra::generx_kernel(path), data);
}

INSTANTIATE_TEST_SUITE_P(Paths, GenerxPath,
                         ::testing::Combine(::testing::ValuesIn(kAllPaths),
                                            ::testing::Values(DataClass::uniform, DataClass::spread,
                                                              DataClass::special)),
                         kovra_test::ParamName());

class StreamedGenerx : public kovra_test::EachPathTest<Path> {};

TEST_P(StreamedGenerx, MatchesReferenceBitForBitAndInPlace) {
  const Path path = GetParam();
  check_streamed_generx(kovra::generx_kernel(path));
}

INSTANTIATE_TEST_SUITE_P(Paths, StreamedGenerx, ::testing::ValuesIn(kAllPaths),
                         kovra_test::ParamName());

// The full-width variant on the same shapes: AVX-512 below the streaming size
// and for long windows beyond it, AVX2 for the short streamed ones.
class FullWidthGenerx : public ::testing::TestWithParam<DataClass> {
 protected:
  void SetUp() override {
    if (!full_width_generx_runs_here())
      GTEST_SKIP() << "full-width generx_ (avx2 and avx512f): not supported by this CPU (or its OS)";
  }
};

TEST_P(FullWidthGenerx, MatchesReferenceBitForBitAndInPlace) {
  check_generx_table(kovra::full_width::generx, GetParam());
  if (GetParam() == DataClass::spread) check_streamed_generx(kovra::full_width::generx);
}

INSTANTIATE_TEST_SUITE_P(Variant, FullWidthGenerx,
                         ::testing::Values(DataClass::uniform, DataClass::spread, DataClass::special),
                         kovra_test::ParamName());

// Each path on the hand-worked cases (n >= 2 and m >= 1: the shapes the
// kernels receive; the exported routines take the empty-input paths).
class ExactPath : public kovra_test::EachPathTest<Path> {};

TEST_P(ExactPath, GivesHandWorkedBits) {
  const Path path = GetParam();
  for (const auto& c : kovra_cases::kTeststatCases) {
    if (c.n < 2) continue;
    EXPECT_EQ(bits(kovra::teststat_kernel(path)(c.x, c.n, c.p, c.e)), c.expected) << c.name;
  }
  for (const auto& c : kovra_cases::kGenerxCases) {
    std::vector<double> out(c.m);
    kovra::generx_kernel(path)(c.z, c.w, c.base, c.m, c.q, out.data());
    EXPECT_TRUE(kovra_test::same_bits(out.data(), c.expected, c.m)) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, ExactPath, ::testing::ValuesIn(kAllPaths),
                         kovra_test::ParamName());

// ------------------------------------------------------------------- digest

// The shared sweep (support/sweep.h) through each path's kernels.
std::uint64_t sweep_digest(Path path) {
  const kovra::TeststatKernel teststat = kovra::teststat_kernel(path);
  const kovra::GenerxKernel generx = kovra::generx_kernel(path);
  return kovra_sweep::digest(kovra_sweep::run(
      [teststat](const double* x, const std::int32_t* n, const std::int32_t* p, const double* e,
                 double* stat) { *stat = teststat(x, *n, *p, e); },
      [generx](const double* z, const double* w, const double* base, const std::int32_t* m,
               const std::int32_t* q, double* out) { generx(z, w, base, *m, *q, out); }));
}

class Digest : public kovra_test::EachPathTest<Path> {};

TEST_P(Digest, SweepReproducesCommittedDigest) {
  const Path path = GetParam();
  EXPECT_EQ(sweep_digest(path), kovra_sweep::kDigest) << std::hex << "digest 0x" << sweep_digest(path);
}

INSTANTIATE_TEST_SUITE_P(Paths, Digest, ::testing::ValuesIn(kAllPaths),
                         kovra_test::ParamName());

// ------------------------------------------------------------------ selector

// What the Linux kernel reports in /proc/cpuinfo for the first processor,
// read independently of CPUID: the vendor, the family and the flags (which it
// clears for state the OS does not save).
struct ProcCpu {
  bool found = false;
  std::string vendor;
  unsigned family = 0;
  std::set<std::string> flags;
};
ProcCpu read_proc_cpuinfo() {
  ProcCpu cpu;
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) {
      if (cpu.found) break;  // the end of the first processor
      continue;
    }
    std::string key = line.substr(0, colon);
    key.erase(key.find_last_not_of(" \t") + 1);
    const std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
    if (key == "vendor_id") cpu.vendor = value, cpu.found = true;
    if (key == "cpu family") cpu.family = static_cast<unsigned>(std::stoul(value));
    if (key == "flags") {
      std::istringstream words(value);
      for (std::string w; words >> w;) cpu.flags.insert(w);
    }
  }
  return cpu;
}

// The size in bytes of the data or unified cache of one level that the
// kernel reports for cpu0 (sysfs), 0 where it reports none.
std::int64_t sysfs_cache_bytes(int level) {
  for (int index = 0; index < 8; ++index) {
    const std::string dir = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index) + "/";
    std::ifstream level_file(dir + "level"), type_file(dir + "type"), size_file(dir + "size");
    int l = 0;
    std::string type, size;
    if (!(level_file >> l) || !(type_file >> type) || !(size_file >> size)) continue;
    if (l != level || type == "Instruction") continue;
    std::int64_t bytes = std::stoll(size);
    if (size.back() == 'K') bytes <<= 10;
    if (size.back() == 'M') bytes <<= 20;
    return bytes;
  }
  return 0;
}

TEST(Selector, FeatureDetectionAgreesWithCompilerRuntimeAndOs) {
  __builtin_cpu_init();
  const kovra::CpuFeatures cpu = kovra::detect_cpu_features();
  EXPECT_TRUE(cpu.sse2);
  EXPECT_EQ(cpu.avx2, __builtin_cpu_supports("avx2") != 0);
  EXPECT_EQ(cpu.avx512f, __builtin_cpu_supports("avx512f") != 0);
  const ProcCpu proc = read_proc_cpuinfo();
  if (!proc.found) GTEST_SKIP() << "no /proc/cpuinfo to check the family against";
  // Full width on AMD family 1Ah (26) with AVX-512, whatever family this is.
  EXPECT_EQ(cpu.avx512_full_width,
            proc.vendor == "AuthenticAMD" && proc.family == 26 && proc.flags.count("avx512f") == 1)
      << proc.vendor << " family " << proc.family;
}

TEST(Selector, CacheSizesAgreeWithTheOs) {
  const kovra::CacheSizes caches = kovra::detect_cache_sizes();
  const std::int64_t l1d = sysfs_cache_bytes(1), l2 = sysfs_cache_bytes(2), l3 = sysfs_cache_bytes(3);
  if (l1d == 0 && l2 == 0 && l3 == 0) GTEST_SKIP() << "sysfs reports no caches for cpu0";
  EXPECT_EQ(caches.l1d, l1d);
  EXPECT_EQ(caches.l2, l2);
  EXPECT_EQ(caches.l3, l3);
}

// Other processors' cache leaves, as recorded registers: the sizes must come
// out of each vendor's leaf, and of AMD's older leaves where the newer one is
// absent. Sub-leaf registers: EAX type | level << 5; EBX (ways - 1) << 22 |
// (partitions - 1) << 12 | (line - 1); ECX sets - 1.
struct FakeCpu {
  kovra::CpuidRegisters vendor;  // leaf 0
  unsigned max_ext = 0;          // leaf 8000_0000h's EAX
  bool topology_extensions = false;
  unsigned cache_leaf = 0;  // 4 or 8000_001Dh
  std::vector<kovra::CpuidRegisters> caches;
  kovra::CpuidRegisters amd_l1 = {}, amd_l2_l3 = {};  // leaves 8000_0005h, 8000_0006h
};
const FakeCpu* g_fake = nullptr;
kovra::CpuidRegisters fake_cpuid(unsigned leaf, unsigned sub) {
  const FakeCpu& f = *g_fake;
  if (leaf == 0) return f.vendor;
  if (leaf == 0x80000000) return {f.max_ext, 0, 0, 0};
  if (leaf == 0x80000001) return {0, 0, f.topology_extensions ? 1u << 22 : 0u, 0};
  if (leaf == 0x80000005) return f.amd_l1;
  if (leaf == 0x80000006) return f.amd_l2_l3;
  if (leaf == f.cache_leaf) return sub < f.caches.size() ? f.caches[sub] : kovra::CpuidRegisters{};
  return {};
}
constexpr kovra::CpuidRegisters cache(unsigned type, unsigned level, unsigned ways, unsigned sets) {
  return {type | level << 5, (ways - 1) << 22 | 63u, sets - 1, 0};
}
constexpr kovra::CpuidRegisters kIntel = {0x20, 0x756e6547, 0x6c65746e, 0x49656e69};  // GenuineIntel
constexpr kovra::CpuidRegisters kAmd = {0x10, 0x68747541, 0x444d4163, 0x69746e65};    // AuthenticAMD

TEST(Selector, CacheSizesFromEveryVendorsLeaves) {
  struct Expect {
    const char* name;
    FakeCpu cpu;
    kovra::CacheSizes sizes;
  };
  const Expect table[] = {
      // Data 48 KiB (12 x 64 sets), instruction cache skipped, L2 2 MiB, L3
      // 30 MiB, a level-4 entry ignored, then the end of the list.
      {"intel_leaf_4",
       {kIntel, 0x80000008, false, 4,
        {cache(1, 1, 12, 64), cache(2, 1, 8, 64), cache(3, 2, 16, 2048), cache(3, 3, 15, 32768),
         cache(3, 4, 16, 65536)}},
       {48 << 10, 2 << 20, 30 << 20}},
      {"intel_without_leaf_4", {{2, kIntel.ebx, kIntel.ecx, kIntel.edx}, 0x80000008, false, 4,
                                {cache(1, 1, 8, 64)}},
       {0, 0, 0}},
      {"amd_leaf_8000001d",
       {kAmd, 0x80000021, true, 0x8000001D,
        {cache(1, 1, 8, 64), cache(2, 1, 8, 64), cache(3, 2, 8, 2048), cache(3, 3, 16, 32768)}},
       {32 << 10, 1 << 20, 32 << 20}},
      // No topology extensions: 64 KiB, 512 KiB and 8 MiB from the old leaves.
      {"amd_old_leaves",
       {kAmd, 0x8000001F, false, 0x8000001D, {cache(1, 1, 8, 64)}, {0, 0, 64u << 24, 0},
        {0, 0, 512u << 16, 16u << 18}},
       {64 << 10, 512 << 10, 8 << 20}},
      {"amd_no_extended_leaves", {kAmd, 0x80000004, false, 0, {}}, {0, 0, 0}},
  };
  for (const Expect& e : table) {
    g_fake = &e.cpu;
    const kovra::CacheSizes got = kovra::detect_cache_sizes(fake_cpuid);
    EXPECT_EQ(got.l1d, e.sizes.l1d) << e.name;
    EXPECT_EQ(got.l2, e.sizes.l2) << e.name;
    EXPECT_EQ(got.l3, e.sizes.l3) << e.name;
  }
  g_fake = nullptr;
}

TEST(Selector, CacheClassIsTheLargestTheL2Holds) {
  struct Expect {
    std::int64_t l2;
    int cls;
  };
  const Expect table[] = {
      {0, tuning::kL2ClassUnknown},       // not reported: the measured machines' class
      {128 << 10, 0},                     // smaller than every class: the smallest
      {256 << 10, 0},  {511 << 10, 0},  {512 << 10, 1}, {1 << 20, 2},
      {1280 << 10, 2},                    // 1.25 MiB
      {2 << 20, 3},    {3 << 20, 3},
  };
  for (const Expect& e : table) EXPECT_EQ(tuning::l2_class(e.l2), e.cls) << e.l2;
  EXPECT_EQ(tuning::kL2ClassBytes[tuning::kL2ClassUnknown], 1 << 20);
}

TEST(Selector, PicksFastestPathTheCpuHasAndNeverOneItLacks) {
  struct Expect {
    const char* cpu_name;
    kovra::CpuFeatures cpu;
    Path teststat, generx;
    bool full_width_generx;  // generx_ runs the full-width variant
  };
  // What bench/ measured fastest for each routine when everything is there;
  // the full-width generx_ variant only with both of the instruction sets it
  // is made of.
  const Expect table[] = {
      {"nothing", {false, false, false, false}, Path::scalar, Path::scalar, false},
      {"baseline", {true, false, false, false}, Path::sse2, Path::sse2, false},
      {"avx2", {true, true, false, false}, Path::avx2, Path::avx2, false},
      {"avx512", {true, true, true, false}, Path::avx512, Path::avx2, false},
      {"avx512_without_avx2", {true, false, true, false}, Path::avx512, Path::avx512, false},
      {"full_width", {true, true, true, true}, Path::avx512, Path::avx2, true},
      {"full_width_without_avx2", {true, false, true, true}, Path::avx512, Path::avx512, false},
  };
  for (const Expect& e : table) {
    EXPECT_EQ(kovra::best_teststat_path(e.cpu), e.teststat) << e.cpu_name;
    EXPECT_EQ(kovra::best_generx_path(e.cpu), e.generx) << e.cpu_name;
    EXPECT_EQ(kovra::best_generx_kernel(e.cpu),
              e.full_width_generx ? kovra::full_width::generx : kovra::generx_kernel(e.generx))
        << e.cpu_name;
    for (int c = 0; c < tuning::kL2Classes; ++c)
      EXPECT_EQ(kovra::best_teststat_kernel(e.cpu, {0, tuning::kL2ClassBytes[c], 0}),
                kovra::teststat_kernel(e.teststat, c))
          << e.cpu_name << ", class " << c;
    // The path a full-width call runs on follows the variant's rule.
    const std::int64_t streamed = tuning::kGenerxStreamFromBytes / 8;
    EXPECT_EQ(kovra::generx_call_path(e.cpu, streamed, tuning::kFullWidthAvx512FromWindow - 1),
              e.full_width_generx ? Path::avx2 : e.generx)
        << e.cpu_name;
    EXPECT_EQ(kovra::generx_call_path(e.cpu, streamed - 1, 1),
              e.full_width_generx ? Path::avx512 : e.generx)
        << e.cpu_name;
  }
}

// The resolvers' picks against what the OS reports of this processor, derived
// here without the dispatcher: the widest path for teststat_ (in the cache
// class of sysfs's L2), AVX2 first for generx_, and the full-width variant on
// AMD family 1Ah.
TEST(Selector, ResolversPickWhatTheOsReportsOfThisCpu) {
  const ProcCpu proc = read_proc_cpuinfo();
  if (!proc.found) GTEST_SKIP() << "no /proc/cpuinfo to derive the expected paths from";
  const bool avx2 = proc.flags.count("avx2") == 1, avx512 = proc.flags.count("avx512f") == 1;
  const Path teststat = avx512 ? Path::avx512 : avx2 ? Path::avx2 : Path::sse2;
  const Path generx = avx2 ? Path::avx2 : avx512 ? Path::avx512 : Path::sse2;
  const bool full_width = proc.vendor == "AuthenticAMD" && proc.family == 26 && avx512 && avx2;
  const int cls = tuning::l2_class(sysfs_cache_bytes(2));
  EXPECT_EQ(kovra_resolve_teststat(), kovra::teststat_kernel(teststat, cls))
      << "expected " << kovra::path_name(teststat) << " in L2 class " << cls;
  EXPECT_EQ(kovra_resolve_generx(),
            full_width ? kovra::full_width::generx : kovra::generx_kernel(generx))
      << "expected " << (full_width ? "the full-width variant" : kovra::path_name(generx));
}

}  // namespace
