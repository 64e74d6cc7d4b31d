// The module as built from an earlier commit, for timing it beside this one in
// the same process (bench/run.sh builds it): that build's objects linked into
// one shared library that exports, besides the two routines, its kernels by
// path. Compiled against the earlier commit's src/kernels.h; its own symbols
// stay hidden, and the benchmark loads it with RTLD_LOCAL, so nothing of it
// meets this build's names.
#include "kernels.h"

#define KOVRA_BASELINE_EXPORT extern "C" __attribute__((visibility("default")))

KOVRA_BASELINE_EXPORT kovra::TeststatKernel kovra_baseline_teststat(int path) {
  return kovra::teststat_kernel(static_cast<kovra::Path>(path));
}
KOVRA_BASELINE_EXPORT kovra::GenerxKernel kovra_baseline_generx(int path) {
  return kovra::generx_kernel(static_cast<kovra::Path>(path));
}
