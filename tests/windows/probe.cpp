// kovra_probe.dll: a test-only DLL, linked as KOVRA.dll is, that reports the
// two CPU feature bits the Windows dispatcher reads (libgcc's CPU model,
// filled by its constructor when the C runtime starts the DLL) beside what
// CPUID and XGETBV report through the module's own detection.
#include "kernels.h"

extern "C" void kovra_probe_features(int* out) {
  out[0] = __builtin_cpu_supports("avx2") ? 1 : 0;
  out[1] = __builtin_cpu_supports("avx512f") ? 1 : 0;
  const kovra::CpuFeatures cpu = kovra::detect_cpu_features();
  out[2] = cpu.avx2 ? 1 : 0;
  out[3] = cpu.avx512f ? 1 : 0;
}
