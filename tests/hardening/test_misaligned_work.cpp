// teststat_work_ with a work array that is not 8-byte aligned: the regions
// the tiled route lines up on 64-byte boundaries must still end inside
// work[0 .. lwork). A guard page cannot see that (the regions end on a line,
// so an overrun stops before the next page); this runs under valgrind with
// --partial-loads-ok=no, where every work array is its own heap block of
// exactly lwork doubles, so one byte read past it is an error.
#include <gtest/gtest.h>

#include "support/each_path.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hardening.h"
#include "work_runners.h"

namespace {

using kovra_hardening::Bits64;

struct Shape {
  std::int32_t n, p, b;
};
// Tiled shapes: one panel, several, and a k block with a tail.
constexpr Shape kShapes[] = {{20, 16, 1}, {50, 20, 9}, {131, 260, 2}};

// lwork doubles starting offset bytes into a heap block of exactly that
// many bytes more.
class MisalignedWork {
 public:
  MisalignedWork(std::int32_t lwork, std::size_t offset)
      : block_(static_cast<char*>(std::malloc(static_cast<std::size_t>(lwork) * 8 + offset))),
        work_(reinterpret_cast<double*>(block_ + offset)) {}
  ~MisalignedWork() { std::free(block_); }
  MisalignedWork(const MisalignedWork&) = delete;
  MisalignedWork& operator=(const MisalignedWork&) = delete;
  double* data() const { return work_; }

 private:
  char* block_;
  double* work_;
};

class Misaligned : public kovra_test::EachRunnerTest {};

TEST_P(Misaligned, WorkIsTouchedOnlyInItsFirstLworkDoubles) {
  const int runner = GetParam();
  Bits64 gen(0x4A11);
  for (const Shape& s : kShapes) {
    const std::vector<double> x = gen.finite_values(std::int64_t{s.n} * s.p, -8, 8);
    const std::vector<double> e = gen.finite_values(std::int64_t{s.n} * s.b, -4, 4);
    std::vector<double> expected(s.b), scratch(s.b);
    kovra::batch::teststat_batch_reference(x.data(), s.n, s.p, e.data(), s.b, s.b,
                                           expected.data(), scratch.data());
    for (std::int32_t threads : {1, 3}) {
      const std::int32_t sizes[] = {kovra_work_test::runner_least_tiled(runner, s.n, s.p, s.b),
                                    kovra_work_test::runner_optimum(runner, s.n, s.p, s.b, threads)};
      for (std::int32_t lwork : sizes) {
        for (std::size_t offset : {1, 4, 7, 8, 12}) {
          SCOPED_TRACE(testing::Message() << "n=" << s.n << " p=" << s.p << " b=" << s.b
                                          << " threads=" << threads << " lwork=" << lwork
                                          << " offset=" << offset << " bytes");
          MisalignedWork work(lwork, offset);
          std::vector<double> stat(s.b);
          kovra_work_test::run_work(runner, x.data(), s.n, s.p, e.data(), s.b, s.b, stat.data(),
                                    threads, work.data(), lwork);
          EXPECT_EQ(std::memcmp(stat.data(), expected.data(), expected.size() * sizeof(double)), 0);
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, Misaligned, kovra_test::each_runner(), kovra_test::ParamName());

}  // namespace
