// What the processor and the operating system together allow, and the sizes
// of its caches: read once, by the dispatchers' resolvers, with CPUID and
// XGETBV. Shared by the module and the batch library, which links only this
// of the module's objects.
#include <cpuid.h>
#include <immintrin.h>

#include <cstdint>

#include "cpu_features.h"

namespace kovra {
namespace {

// CPUID leaf 0: the vendor string, "AuthenticAMD" in EBX, EDX, ECX.
constexpr unsigned kVendorAmdEbx = 0x68747541;  // "Auth"
constexpr unsigned kVendorAmdEdx = 0x69746e65;  // "enti"
constexpr unsigned kVendorAmdEcx = 0x444d4163;  // "cAMD"
// AMD family 1Ah (Zen 5) runs 512-bit operations at full width.
constexpr unsigned kFamilyAvx512FullWidth = 0x1A;
// CPUID leaf 1.
constexpr unsigned kLeaf1EdxSse2 = 1u << 26;
constexpr unsigned kLeaf1EcxOsxsave = 1u << 27;
constexpr unsigned kLeaf1EcxAvx = 1u << 28;
// CPUID leaf 7, sub-leaf 0.
constexpr unsigned kLeaf7EbxAvx2 = 1u << 5;
constexpr unsigned kLeaf7EbxAvx512f = 1u << 16;
// XCR0: register state the operating system saves on a context switch.
constexpr unsigned long long kXcr0Sse = 1u << 1;
constexpr unsigned long long kXcr0Avx = 1u << 2;        // upper halves of YMM
constexpr unsigned long long kXcr0Opmask = 1u << 5;     // k0-k7
constexpr unsigned long long kXcr0ZmmHi256 = 1u << 6;   // upper halves of ZMM0-15
constexpr unsigned long long kXcr0Hi16Zmm = 1u << 7;    // ZMM16-31
constexpr unsigned long long kXcr0AvxState = kXcr0Sse | kXcr0Avx;
constexpr unsigned long long kXcr0Avx512State =
    kXcr0AvxState | kXcr0Opmask | kXcr0ZmmHi256 | kXcr0Hi16Zmm;

__attribute__((target("xsave"))) unsigned long long read_xcr0() { return _xgetbv(0); }

}  // namespace

CpuFeatures detect_cpu_features() {
  CpuFeatures cpu;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(0, &eax, &ebx, &ecx, &edx)) return cpu;
  const bool amd = ebx == kVendorAmdEbx && edx == kVendorAmdEdx && ecx == kVendorAmdEcx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return cpu;
  const unsigned base_family = (eax >> 8) & 0xF;
  const unsigned family = base_family + (base_family == 0xF ? (eax >> 20) & 0xFF : 0);
  cpu.sse2 = (edx & kLeaf1EdxSse2) != 0;
  // The wide registers count only if the OS saves them: CPUID alone is not
  // enough (XGETBV, valid once OSXSAVE is set).
  const bool os_saves = (ecx & kLeaf1EcxOsxsave) != 0 && (ecx & kLeaf1EcxAvx) != 0;
  const unsigned long long xcr0 = os_saves ? read_xcr0() : 0;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return cpu;
  cpu.avx2 = (ebx & kLeaf7EbxAvx2) != 0 && (xcr0 & kXcr0AvxState) == kXcr0AvxState;
  cpu.avx512f = (ebx & kLeaf7EbxAvx512f) != 0 && (xcr0 & kXcr0Avx512State) == kXcr0Avx512State;
  cpu.avx512_full_width = cpu.avx512f && amd && family == kFamilyAvx512FullWidth;
  return cpu;
}

namespace {

// The deterministic cache parameters, one sub-leaf per cache, in the same
// layout in Intel's leaf 4 and AMD's leaf 8000_001Dh: EAX[4:0] the type (0
// ends the list, 2 is an instruction cache), EAX[7:5] the level; EBX the
// ways, partitions and line size, ECX the sets, each minus one.
constexpr unsigned kCacheTypeNone = 0;
constexpr unsigned kCacheTypeInstruction = 2;
constexpr unsigned kLeafAmdCaches = 0x8000001D;
constexpr unsigned kLeafIntelCaches = 4;
// CPUID 8000_0001h ECX bit 22: AMD's leaf 8000_001Dh is there.
constexpr unsigned kExtLeaf1EcxTopologyExtensions = 1u << 22;

bool read_cache_leaf(CpuidFunction cpuid, unsigned leaf, CacheSizes& caches) {
  bool any = false;
  for (unsigned sub = 0; sub < 16; ++sub) {
    const CpuidRegisters r = cpuid(leaf, sub);
    const unsigned type = r.eax & 0x1F;
    if (type == kCacheTypeNone) break;
    const unsigned level = (r.eax >> 5) & 0x7;
    if (type == kCacheTypeInstruction || level < 1 || level > 3) continue;
    const std::int64_t ways = ((r.ebx >> 22) & 0x3FF) + 1;
    const std::int64_t partitions = ((r.ebx >> 12) & 0x3FF) + 1;
    const std::int64_t line = (r.ebx & 0xFFF) + 1;
    const std::int64_t sets = std::int64_t{r.ecx} + 1;
    const std::int64_t bytes = ways * partitions * line * sets;
    (level == 1 ? caches.l1d : level == 2 ? caches.l2 : caches.l3) = bytes;
    any = true;
  }
  return any;
}

CpuidRegisters processor_cpuid(unsigned leaf, unsigned sub) {
  CpuidRegisters r;
  __cpuid_count(leaf, sub, r.eax, r.ebx, r.ecx, r.edx);
  return r;
}

}  // namespace

CacheSizes detect_cache_sizes(CpuidFunction cpuid) {
  CacheSizes caches;
  const CpuidRegisters vendor = cpuid(0, 0);
  const bool amd = vendor.ebx == kVendorAmdEbx && vendor.edx == kVendorAmdEdx &&
                   vendor.ecx == kVendorAmdEcx;
  if (!amd) {
    if (vendor.eax >= kLeafIntelCaches) read_cache_leaf(cpuid, kLeafIntelCaches, caches);
    return caches;
  }
  const unsigned max_ext = cpuid(0x80000000, 0).eax;
  if (max_ext >= kLeafAmdCaches &&
      (cpuid(0x80000001, 0).ecx & kExtLeaf1EcxTopologyExtensions) != 0 &&
      read_cache_leaf(cpuid, kLeafAmdCaches, caches))
    return caches;
  // Older AMD processors: L1d in KiB in 8000_0005h ECX[31:24], L2 in KiB in
  // 8000_0006h ECX[31:16], L3 in 512 KiB units in its EDX[31:18].
  if (max_ext >= 0x80000005) caches.l1d = std::int64_t{cpuid(0x80000005, 0).ecx >> 24} << 10;
  if (max_ext >= 0x80000006) {
    const CpuidRegisters r = cpuid(0x80000006, 0);
    caches.l2 = std::int64_t{r.ecx >> 16} << 10;
    caches.l3 = std::int64_t{r.edx >> 18} << 19;
  }
  return caches;
}

CacheSizes detect_cache_sizes() { return detect_cache_sizes(processor_cpuid); }

const char* path_name(Path path) {
#define KOVRA_PATH_NAME(path, tuning, feature, flags) #path,
  static constexpr const char* kNames[] = {"scalar", KOVRA_ISA_LIST(KOVRA_PATH_NAME)};
#undef KOVRA_PATH_NAME
  static_assert(sizeof kNames / sizeof kNames[0] == kPathCount);
  return kNames[static_cast<int>(path)];
}

}  // namespace kovra
