// kovra_win_host: a Windows program that uses KOVRA.dll the way any Windows
// host does, by name through the loader, and checks what it gets.
//
//   kovra_win_host             every check below; exit 0 when all pass
//   kovra_win_host --digest    print the digest of the shared sweep only
//   kovra_win_host --features  compare the DLL-side CPU feature bits with CPUID
//
// The checks: LoadLibrary("KOVRA.dll"); both names and ordinals 1 and 2
// resolve, to the same addresses; nothing else resolves; the shared exact
// cases give their bits (generx_ also in place, base == out); several threads
// calling both routines at once get the single-threaded bits; FreeLibrary
// really unloads, and a second load gives the same bits again. Each failure
// is printed.
#include <windows.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "exact_cases.h"
#include "host_checks.h"
#include "support/sweep.h"

namespace {

using kovra_sweep::GenerxFn;
using kovra_sweep::TeststatFn;

using kovra_win::as;
using kovra_win::fail;
using kovra_win::g_failures;

struct Module {
  HMODULE handle = nullptr;
  TeststatFn teststat = nullptr;
  GenerxFn generx = nullptr;
};

// Loads KOVRA.dll by name (the program's own folder comes first in the
// search order) and resolves both routines by name.
bool load(Module& module) {
  module.handle = LoadLibraryA("KOVRA.dll");
  if (!module.handle) {
    char detail[64];
    std::snprintf(detail, sizeof detail, "error %lu", GetLastError());
    fail("LoadLibraryA(\"KOVRA.dll\")", detail);
    return false;
  }
  module.teststat = as<TeststatFn>(GetProcAddress(module.handle, "teststat_"));
  module.generx = as<GenerxFn>(GetProcAddress(module.handle, "generx_"));
  if (!module.teststat) fail("GetProcAddress(\"teststat_\")");
  if (!module.generx) fail("GetProcAddress(\"generx_\")");
  return module.teststat && module.generx;
}

void check_lookups(const Module& module) {
  // The ordinals of kovra.def: generx_ @1, teststat_ @2.
  const FARPROC by_ordinal_1 = GetProcAddress(module.handle, MAKEINTRESOURCEA(1));
  const FARPROC by_ordinal_2 = GetProcAddress(module.handle, MAKEINTRESOURCEA(2));
  if (as<GenerxFn>(by_ordinal_1) != module.generx) fail("ordinal 1 is not generx_");
  if (as<TeststatFn>(by_ordinal_2) != module.teststat) fail("ordinal 2 is not teststat_");
  for (WORD ordinal : {0, 3, 4, 100}) {
    if (GetProcAddress(module.handle, MAKEINTRESOURCEA(ordinal))) {
      char detail[32];
      std::snprintf(detail, sizeof detail, "ordinal %u", ordinal);
      fail("an ordinal outside 1..2 resolves", detail);
    }
  }
  // Near misses of the two names, and what the module has inside but must
  // not export: its entry routine, the dispatcher, the runtime's helpers.
  static const char* const kNotExported[] = {
      "teststat", "generx", "TESTSTAT_", "GENERX_", "Teststat_", "_teststat_", "teststat__",
      "teststat_@20", "generx_@24", "DllMain", "DllMainCRTStartup", "DllEntryPoint",
      "kovra_resolve_teststat", "kovra_resolve_generx", "teststat_reference",
      "__cpu_model", "__cpu_indicator_init", "memcpy", "",
  };
  for (const char* name : kNotExported)
    if (GetProcAddress(module.handle, name)) fail("a name that is not exported resolves", name);
}

void check_exact_cases(const Module& module) {
  using namespace kovra_cases;
  for (const TeststatCase& c : kTeststatCases) {
    // A distinct NaN first, so that a routine that writes nothing shows.
    double stat = std::bit_cast<double>(std::uint64_t{0x7FF4DEADBEEF0001u});
    module.teststat(c.x, &c.n, &c.p, c.e, &stat);
    if (bits(stat) != c.expected) {
      char detail[96];
      std::snprintf(detail, sizeof detail, "%s: got 0x%016" PRIx64 ", want 0x%016" PRIx64,
                    c.name, bits(stat), c.expected);
      fail("teststat_ exact case", detail);
    }
  }
  for (const GenerxCase& c : kGenerxCases) {
    const std::size_t m = static_cast<std::size_t>(c.m);
    std::vector<double> out(m, std::bit_cast<double>(std::uint64_t{0x7FF4DEADBEEF0002u}));
    std::vector<double> in_place(c.base, c.base + m);
    module.generx(c.z, c.w, c.base, &c.m, &c.q, out.data());
    module.generx(c.z, c.w, in_place.data(), &c.m, &c.q, in_place.data());
    for (std::size_t i = 0; i < m; ++i) {
      for (const auto& [kind, got] : {std::pair{"", out[i]}, std::pair{" (in place)", in_place[i]}}) {
        if (bits(got) != bits(c.expected[i])) {
          char detail[128];
          std::snprintf(detail, sizeof detail, "%s%s: out[%zu] 0x%016" PRIx64 ", want 0x%016" PRIx64,
                        c.name, kind, i, bits(got), bits(c.expected[i]));
          fail("generx_ exact case", detail);
        }
      }
    }
  }
}

struct ThreadWork {
  const Module* module;
  HANDLE start;
  std::vector<std::uint64_t> bits;
};

DWORD WINAPI sweep_thread(LPVOID arg) {
  auto* work = static_cast<ThreadWork*>(arg);
  WaitForSingleObject(work->start, INFINITE);
  work->bits = kovra_sweep::run(work->module->teststat, work->module->generx);
  return 0;
}

// Several threads run the whole sweep at the same moment (each thread's
// start and end also reach DllMain as thread attach and detach).
void check_threads(const Module& module, const std::vector<std::uint64_t>& expected) {
  constexpr int kThreads = 8;
  HANDLE start = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ThreadWork work[kThreads];
  HANDLE threads[kThreads];
  int started = 0;
  for (int t = 0; t < kThreads; ++t) {
    work[t].module = &module;
    work[t].start = start;
    threads[t] = CreateThread(nullptr, 0, sweep_thread, &work[t], 0, nullptr);
    if (!threads[t]) {
      fail("CreateThread");
      break;
    }
    ++started;
  }
  SetEvent(start);
  WaitForMultipleObjects(static_cast<DWORD>(started), threads, TRUE, INFINITE);
  for (int t = 0; t < started; ++t) {
    CloseHandle(threads[t]);
    if (work[t].bits != expected) {
      char detail[32];
      std::snprintf(detail, sizeof detail, "thread %d", t);
      fail("a concurrent sweep differs from the single-threaded one", detail);
    }
  }
  CloseHandle(start);
}

int run_checks() {
  Module first;
  if (!load(first)) return 1;
  check_lookups(first);
  check_exact_cases(first);
  const std::vector<std::uint64_t> sweep = kovra_sweep::run(first.teststat, first.generx);
  check_threads(first, sweep);

  if (!FreeLibrary(first.handle)) fail("FreeLibrary");
  if (GetModuleHandleA("KOVRA.dll")) fail("KOVRA.dll still mapped after FreeLibrary");

  Module second;
  if (load(second)) {
    check_lookups(second);
    check_exact_cases(second);
    if (kovra_sweep::run(second.teststat, second.generx) != sweep)
      fail("the sweep differs after FreeLibrary and a second LoadLibrary");
    FreeLibrary(second.handle);
  }

  std::printf("sweep digest %016" PRIx64 "\n", kovra_sweep::digest(sweep));
  if (kovra_sweep::digest(sweep) != kovra_sweep::kDigest)
    fail("the sweep's digest differs from the committed one");
  if (g_failures) {
    std::printf("kovra_win_host: %d failure(s)\n", g_failures);
    return 1;
  }
  std::printf("kovra_win_host: all checks passed\n");
  return 0;
}

int print_digest() {
  Module module;
  if (!load(module)) return 1;
  std::printf("sweep digest %016" PRIx64 "\n",
              kovra_sweep::digest(kovra_sweep::run(module.teststat, module.generx)));
  return 0;
}

// kovra_probe.dll is linked as KOVRA.dll is and reads the same libgcc CPU
// model that the dispatcher reads. If the runtime's start-up code had not
// filled it before the DLL's first call, the bits would all be zero and the
// module would quietly run its baseline path; CPUID and XGETBV say what they
// should be. The paths picked from the model must be those the ELF module's
// resolvers pick from CPUID on the same processor (the per-processor variant
// included, which the model names only by vendor and type).
int compare_features() {
  HMODULE probe = LoadLibraryA("kovra_probe.dll");
  if (!probe) {
    fail("LoadLibraryA(\"kovra_probe.dll\")");
    return 1;
  }
  using ProbeFn = void (*)(int*);
  const auto features = as<ProbeFn>(GetProcAddress(probe, "kovra_probe_features"));
  if (!features) {
    fail("GetProcAddress(\"kovra_probe_features\")");
    return 1;
  }
  // The model's avx2, avx512f; CPUID's avx2, avx512f; the paths (teststat_,
  // generx_) from the model, then from CPUID.
  int f[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  features(f);
  std::printf("dispatch sees avx2 %d avx512f %d; CPUID and XCR0 say avx2 %d avx512f %d\n",
              f[0], f[1], f[2], f[3]);
  std::printf("dispatch picks paths %d and %d (numbered as in src/kernels.h); from CPUID, %d and %d\n",
              f[4], f[5], f[6], f[7]);
  if (f[0] != f[2] || f[1] != f[3]) fail("the dispatcher's CPU model disagrees with CPUID");
  if (f[4] != f[6]) fail("the DLL's teststat_ path differs from the one CPUID gives");
  if (f[5] != f[7]) fail("the DLL's generx_ path differs from the one CPUID gives");
  FreeLibrary(probe);
  return g_failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc == 2 && std::strcmp(argv[1], "--digest") == 0) return print_digest();
  if (argc == 2 && std::strcmp(argv[1], "--features") == 0) return compare_features();
  if (argc != 1) {
    std::printf("usage: kovra_win_host [--digest | --features]\n");
    return 2;
  }
  return run_checks();
}
