// kovra_probe.dll: a test-only DLL, linked as KOVRA.dll is, that reports what
// the Windows dispatcher reads (libgcc's CPU model, filled by its constructor
// when the C runtime starts the DLL) and the paths it picks from it, beside
// what CPUID and XGETBV report through the module's own detection and the
// paths the ELF module's resolvers would pick from that.
#include "kernels.h"

extern "C" void kovra_probe_features(int* out) {
  const kovra::CpuFeatures model = kovra::runtime_cpu_features();
  const kovra::CpuFeatures cpu = kovra::detect_cpu_features();
  out[0] = model.avx2 ? 1 : 0;
  out[1] = model.avx512f ? 1 : 0;
  out[2] = cpu.avx2 ? 1 : 0;
  out[3] = cpu.avx512f ? 1 : 0;
  out[4] = static_cast<int>(kovra::best_teststat_path(model));
  out[5] = static_cast<int>(kovra::best_generx_path(model));
  out[6] = static_cast<int>(kovra::best_teststat_path(cpu));
  out[7] = static_cast<int>(kovra::best_generx_path(cpu));
}
