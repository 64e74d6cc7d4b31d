// The fixture and the test-name printer of every suite that runs once per
// code path. A suite's parameter is a runner (support.h: each path of a
// routine, then its exported entry), a kovra::Path, or a tuple led by one of
// those (a path and a data class). A path this CPU, or its OS, lacks is a
// skip that names it, never a silent pass; the test's name is the
// parameter's parts joined by '_' ("avx2", "sse2_spread", "exported").
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "../test_data.h"

namespace kovra_test {

inline bool part_supported(int runner) { return runner_supported(runner); }
inline bool part_supported(kovra::Path path) {
  return kovra::path_supported(path, kovra::detect_cpu_features());
}

inline std::string part_name(int runner) { return runner_name(runner); }
inline std::string part_name(kovra::Path path) { return kovra::path_name(path); }
inline std::string part_name(DataClass data) { return data_class_name(data); }

// The part of a parameter that names the path.
template <class Param>
const Param& path_part(const Param& param) {
  return param;
}
template <class First, class... Rest>
const First& path_part(const std::tuple<First, Rest...>& param) {
  return std::get<0>(param);
}

template <class Param>
std::string param_name(const Param& param) {
  return part_name(param);
}
template <class... Parts>
std::string param_name(const std::tuple<Parts...>& param) {
  std::string name;
  std::apply([&name](const auto&... part) { ((name += (name.empty() ? "" : "_") + part_name(part)), ...); },
             param);
  return name;
}

// The last argument of INSTANTIATE_TEST_SUITE_P for such a suite.
struct ParamName {
  template <class Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
    return param_name(info.param);
  }
};

template <class Param>
class EachPathTest : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    const auto& path = path_part(this->GetParam());
    if (!part_supported(path))
      GTEST_SKIP() << part_name(path) << ": not supported by this CPU (or its OS)";
  }
};

// Runners 0 .. kRunnerCount - 1, instantiated with
// INSTANTIATE_TEST_SUITE_P(Paths, Suite, kovra_test::each_runner(), kovra_test::ParamName());
using EachRunnerTest = EachPathTest<int>;
inline auto each_runner() { return ::testing::Range(0, kRunnerCount); }

}  // namespace kovra_test
