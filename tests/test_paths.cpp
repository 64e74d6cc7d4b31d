// Every code path, called directly, against the scalar reference, bit for
// bit; the reference against hand-worked values; the selector against the
// processor; and one digest that every path and every compiler must give.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "exact_cases.h"
#include "kernels.h"
#include "test_data.h"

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

constexpr Path kAllPaths[] = {Path::scalar, Path::sse2, Path::avx2, Path::avx512,
                              Path::avx512_zen5};

// Skips, by name, a path this processor cannot run.
#define REQUIRE_PATH(path)                                                              \
  do {                                                                                  \
    if (!kovra::path_supported((path), kovra::detect_cpu_features()))                   \
      GTEST_SKIP() << "the " << kovra::path_name(path) << " path needs instructions "   \
                   << "this CPU (or its OS) does not provide";                          \
  } while (0)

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

// n around every lane count (2, 4, 8) and block (lanes * unroll, up to 16
// vectors of 8 for long inner products); p on both sides of the switch to
// long blocks at 48 columns, and the empty inner product; n = 300 makes the
// column stride much larger than a vector.
constexpr std::int32_t kRows[] = {2,  3,  4,  5,  7,  8,  9,  11,  12,  13,  16,  17,  23, 24, 25,
                                  31, 32, 33, 47, 48, 49, 50, 63, 64, 65, 97, 127, 129, 131, 257, 300};
constexpr std::int32_t kCols[] = {1, 2, 3, 7, 47, 48, 49, 64, 0, -1};

constexpr std::int32_t kOutputs[] = {1, 2, 3, 4, 5, 7, 8, 9, 11, 12, 13, 15, 16, 17, 23, 24, 25,
                                     31, 32, 33, 47, 48, 49, 63, 64, 65, 95, 96, 97, 129, 257};
constexpr std::int32_t kWindows[] = {1, 2, 3, 5, 17, 0, -1};

using PathData = std::tuple<Path, DataClass>;

std::string path_data_name(const ::testing::TestParamInfo<PathData>& info) {
  return std::string(kovra::path_name(std::get<0>(info.param))) + "_" +
         kovra_test::data_class_name(std::get<1>(info.param));
}

class TeststatPath : public ::testing::TestWithParam<PathData> {};

TEST_P(TeststatPath, MatchesReferenceBitForBit) {
  const auto [path, data] = GetParam();
  REQUIRE_PATH(path);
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
                         path_data_name);

// Matrices beyond L2, where the long blocks prefetch columns ahead: a pass
// of a block that fits in L2 (the near distance) and one that does not (the
// far one), with row counts that leave every kind of last block, and x one
// double off a vector boundary.
class LargeTeststat : public ::testing::TestWithParam<Path> {};

TEST_P(LargeTeststat, MatchesReferenceBitForBit) {
  const Path path = GetParam();
  REQUIRE_PATH(path);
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
                         [](const auto& info) { return std::string(kovra::path_name(info.param)); });

class GenerxPath : public ::testing::TestWithParam<PathData> {};

TEST_P(GenerxPath, MatchesReferenceBitForBitAndInPlace) {
  const auto [path, data] = GetParam();
  REQUIRE_PATH(path);
  const kovra::GenerxKernel kernel = kovra::generx_kernel(path);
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

INSTANTIATE_TEST_SUITE_P(Paths, GenerxPath,
                         ::testing::Combine(::testing::ValuesIn(kAllPaths),
                                            ::testing::Values(DataClass::uniform, DataClass::spread,
                                                              DataClass::special)),
                         path_data_name);

// Outputs enough to be streamed past the caches: out at each of the eight
// placements before a 64-byte boundary (so every head length and, with m
// odd, tails of several lengths), windows up to the longest that streams and
// one beyond it, either side of the window from which the Zen 5 variant
// turns back to AVX-512, and in place. The stores differ, the bits must not.
class StreamedGenerx : public ::testing::TestWithParam<Path> {};

TEST_P(StreamedGenerx, MatchesReferenceBitForBitAndInPlace) {
  const Path path = GetParam();
  REQUIRE_PATH(path);
  const kovra::GenerxKernel kernel = kovra::generx_kernel(path);
  const auto m = static_cast<std::int32_t>(kovra::kGenerxStreamFromBytes / sizeof(double) + 13);
  Generator g(3000);
  for (std::int32_t q : {1, 4, 5, kovra::kGenerxStreamMaxWindow, kovra::kGenerxStreamMaxWindow + 1,
                         kovra::kZen5Avx512FromWindow - 1, kovra::kZen5Avx512FromWindow}) {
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

INSTANTIATE_TEST_SUITE_P(Paths, StreamedGenerx, ::testing::ValuesIn(kAllPaths),
                         [](const auto& info) { return std::string(kovra::path_name(info.param)); });

// Each path on the hand-worked cases (n >= 2 and m >= 1: the shapes the
// kernels receive; the exported routines take the empty-input paths).
class ExactPath : public ::testing::TestWithParam<Path> {};

TEST_P(ExactPath, GivesHandWorkedBits) {
  const Path path = GetParam();
  REQUIRE_PATH(path);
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
                         [](const auto& info) { return std::string(kovra::path_name(info.param)); });

// ------------------------------------------------------------------- digest

// FNV-1a over the bytes of every output of a fixed sweep of shapes and data.
// Compiled once, the comparison above already proves the paths agree; the
// committed value also catches a change that moves every path at once, such
// as a compiler that starts contracting or reassociating the reference.
std::uint64_t sweep_digest(Path path) {
  std::uint64_t hash = 0xCBF29CE484222325u;
  auto mix = [&hash](double v) {
    const std::uint64_t b = bits(v);
    for (int i = 0; i < 8; ++i) {
      hash ^= (b >> (8 * i)) & 0xFF;
      hash *= 0x100000001B3u;
    }
  };
  Generator g(20261220);
  for (std::int32_t n = 2; n <= 70; n += 3) {
    for (std::int32_t p = 0; p <= 9; p += 3) {
      const auto x = kovra_test::make_values(g, std::int64_t{n} * p, DataClass::spread);
      const auto e = kovra_test::make_values(g, n, DataClass::spread);
      mix(kovra::teststat_kernel(path)(x.data(), n, p, e.data()));
    }
  }
  for (std::int32_t m = 1; m <= 140; m += 7) {
    for (std::int32_t q = 0; q <= 20; q += 4) {
      const auto z = kovra_test::make_values(g, m + q - 1, DataClass::spread);
      const auto w = kovra_test::make_values(g, q, DataClass::spread);
      const auto base = kovra_test::make_values(g, m, DataClass::spread);
      std::vector<double> out(m);
      kovra::generx_kernel(path)(z.data(), w.data(), base.data(), m, q, out.data());
      for (double v : out) mix(v);
    }
  }
  return hash;
}

constexpr std::uint64_t kSweepDigest = 0x817550c94fd209eeu;

class Digest : public ::testing::TestWithParam<Path> {};

TEST_P(Digest, SweepReproducesCommittedDigest) {
  const Path path = GetParam();
  REQUIRE_PATH(path);
  EXPECT_EQ(sweep_digest(path), kSweepDigest) << std::hex << "digest 0x" << sweep_digest(path);
}

INSTANTIATE_TEST_SUITE_P(Paths, Digest, ::testing::ValuesIn(kAllPaths),
                         [](const auto& info) { return std::string(kovra::path_name(info.param)); });

// ------------------------------------------------------------------ selector

TEST(Selector, FeatureDetectionAgreesWithCompilerRuntime) {
  __builtin_cpu_init();
  const kovra::CpuFeatures cpu = kovra::detect_cpu_features();
  EXPECT_TRUE(cpu.sse2);
  EXPECT_EQ(cpu.avx2, __builtin_cpu_supports("avx2") != 0);
  EXPECT_EQ(cpu.avx512f, __builtin_cpu_supports("avx512f") != 0);
  EXPECT_EQ(cpu.amd, __builtin_cpu_is("amd") != 0);
  if (__builtin_cpu_is("amdfam19h")) EXPECT_EQ(cpu.family, 0x19u);
}

TEST(Selector, PicksFastestPathTheCpuHasAndNeverOneItLacks) {
  struct Expect {
    const char* cpu_name;
    kovra::CpuFeatures cpu;
    Path teststat, generx;
  };
  // What bench/ measured fastest for each routine when everything is there;
  // the Zen 5 variant only on AMD family 1Ah and only with both of the
  // instruction sets it is made of.
  constexpr unsigned kZen3Or4 = 0x19, kZen5 = 0x1A;
  const Expect table[] = {
      {"baseline", {true, false, false}, Path::sse2, Path::sse2},
      {"avx2", {true, true, false}, Path::avx2, Path::avx2},
      {"avx512", {true, true, true}, Path::avx512, Path::avx2},
      {"avx512_without_avx2", {true, false, true}, Path::avx512, Path::avx512},
      {"nothing", {false, false, false}, Path::scalar, Path::scalar},
      {"zen3", {true, true, false, kZen3Or4, true}, Path::avx2, Path::avx2},
      {"zen4", {true, true, true, kZen3Or4, true}, Path::avx512, Path::avx2},
      {"zen5", {true, true, true, kZen5, true}, Path::avx512, Path::avx512_zen5},
      {"zen5_without_avx512", {true, true, false, kZen5, true}, Path::avx2, Path::avx2},
      {"zen5_avx512_without_avx2", {true, false, true, kZen5, true}, Path::avx512, Path::avx512},
      {"family_1ah_not_amd", {true, true, true, kZen5, false}, Path::avx512, Path::avx2},
  };
  for (const Expect& e : table) {
    EXPECT_EQ(kovra::best_teststat_path(e.cpu), e.teststat) << e.cpu_name;
    EXPECT_EQ(kovra::best_generx_path(e.cpu), e.generx) << e.cpu_name;
  }
}

TEST(Selector, ResolversChooseTheBestPathOfThisCpu) {
  const kovra::CpuFeatures cpu = kovra::detect_cpu_features();
  const Path teststat = kovra::best_teststat_path(cpu);
  const Path generx = kovra::best_generx_path(cpu);
  EXPECT_TRUE(kovra::path_supported(teststat, cpu)) << kovra::path_name(teststat);
  EXPECT_TRUE(kovra::path_supported(generx, cpu)) << kovra::path_name(generx);
  EXPECT_EQ(kovra_resolve_teststat(), kovra::teststat_kernel(teststat)) << kovra::path_name(teststat);
  EXPECT_EQ(kovra_resolve_generx(), kovra::generx_kernel(generx)) << kovra::path_name(generx);
  std::printf("this CPU: teststat_ runs %s, generx_ runs %s\n", kovra::path_name(teststat),
              kovra::path_name(generx));
}

}  // namespace
