// The module as built from an earlier commit, for timing it beside this one in
// the same process (bench/run.sh builds it): that commit's own kovra_objects
// target linked into one shared library that exports, besides the two
// routines, its kernels by path name (names, unlike the numbers of Path,
// stay the same from commit to commit). Compiled against the earlier commit's
// src/kernels.h; its own symbols stay hidden, and the benchmark loads it with
// RTLD_LOCAL, so nothing of it meets this build's names.
#include <cstring>

#include "kernels.h"

#define KOVRA_BASELINE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
int path_named(const char* name) {
  for (int path = 0; path < static_cast<int>(kovra::Path::count); ++path)
    if (std::strcmp(kovra::path_name(static_cast<kovra::Path>(path)), name) == 0) return path;
  return -1;
}
}  // namespace

// Null for a path the earlier commit does not have.
KOVRA_BASELINE_EXPORT kovra::TeststatKernel kovra_baseline_teststat(const char* name) {
  const int path = path_named(name);
  return path < 0 ? nullptr : kovra::teststat_kernel(static_cast<kovra::Path>(path));
}
KOVRA_BASELINE_EXPORT kovra::GenerxKernel kovra_baseline_generx(const char* name) {
  const int path = path_named(name);
  return path < 0 ? nullptr : kovra::generx_kernel(static_cast<kovra::Path>(path));
}
