// What the processor and the operating system together allow: read once, by
// the dispatchers' resolvers, with CPUID and XGETBV. Shared by the module and
// the batch library, which links only this of the module's objects.
#include <cpuid.h>
#include <immintrin.h>

#include "kernels.h"

namespace kovra {
namespace {

// CPUID leaf 0: the vendor string, "AuthenticAMD" in EBX, EDX, ECX.
constexpr unsigned kVendorAmdEbx = 0x68747541;  // "Auth"
constexpr unsigned kVendorAmdEdx = 0x69746e65;  // "enti"
constexpr unsigned kVendorAmdEcx = 0x444d4163;  // "cAMD"
// CPUID leaf 1.
constexpr unsigned kLeaf1EdxSse2 = 1u << 26;
constexpr unsigned kLeaf1EcxOsxsave = 1u << 27;
constexpr unsigned kLeaf1EcxAvx = 1u << 28;
// CPUID leaf 7, sub-leaf 0.
constexpr unsigned kLeaf7EbxAvx2 = 1u << 5;
constexpr unsigned kLeaf7EbxAvx512f = 1u << 16;
// CPUID's cache leaves: AMD's extended one (leaf 4 on other vendors), and
// more sub-leaves than any processor has caches.
constexpr unsigned kLeafAmdCaches = 0x8000001D;
constexpr unsigned kMaxCacheSubleaves = 16;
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
  cpu.amd = ebx == kVendorAmdEbx && edx == kVendorAmdEdx && ecx == kVendorAmdEcx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return cpu;
  const unsigned base_family = (eax >> 8) & 0xF;
  cpu.family = base_family + (base_family == 0xF ? (eax >> 20) & 0xFF : 0);
  cpu.sse2 = (edx & kLeaf1EdxSse2) != 0;
  // The wide registers count only if the OS saves them: CPUID alone is not
  // enough (XGETBV, valid once OSXSAVE is set).
  const bool os_saves = (ecx & kLeaf1EcxOsxsave) != 0 && (ecx & kLeaf1EcxAvx) != 0;
  const unsigned long long xcr0 = os_saves ? read_xcr0() : 0;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return cpu;
  cpu.avx2 = (ebx & kLeaf7EbxAvx2) != 0 && (xcr0 & kXcr0AvxState) == kXcr0AvxState;
  cpu.avx512f = (ebx & kLeaf7EbxAvx512f) != 0 && (xcr0 & kXcr0Avx512State) == kXcr0Avx512State;
  return cpu;
}

CacheSizes detect_cache_sizes() {
  CacheSizes sizes;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(0, &eax, &ebx, &ecx, &edx)) return sizes;
  const unsigned max_leaf = eax;
  const bool amd = ebx == kVendorAmdEbx && edx == kVendorAmdEdx && ecx == kVendorAmdEcx;
  // AMD describes its caches in the extended leaf 0x8000001D, others in leaf
  // 4; both give one sub-leaf per cache in the same layout.
  unsigned leaf = 4;
  if (amd) {
    leaf = kLeafAmdCaches;
    if (__get_cpuid_max(0x80000000u, nullptr) < kLeafAmdCaches) return sizes;
  } else if (max_leaf < 4) {
    return sizes;
  }
  for (unsigned sub = 0; sub < kMaxCacheSubleaves; ++sub) {
    __cpuid_count(leaf, sub, eax, ebx, ecx, edx);
    const unsigned type = eax & 0x1F;  // 0: no more caches, 1: data, 3: unified
    if (type == 0) break;
    if (type != 1 && type != 3) continue;
    const unsigned level = (eax >> 5) & 0x7;
    const std::int64_t ways = ((ebx >> 22) & 0x3FF) + 1;
    const std::int64_t partitions = ((ebx >> 12) & 0x3FF) + 1;
    const std::int64_t line = (ebx & 0xFFF) + 1;
    const std::int64_t sets = std::int64_t{ecx} + 1;
    const std::int64_t bytes = ways * partitions * line * sets;
    if (level == 1) sizes.l1d = bytes;
    if (level == 2) sizes.l2 = bytes;
    if (level == 3) sizes.l3 = bytes;
  }
  return sizes;
}

bool path_supported(Path path, CpuFeatures cpu) {
  switch (path) {
    case Path::scalar: return true;
    case Path::sse2: return cpu.sse2;
    case Path::avx2: return cpu.avx2;
    case Path::avx512: return cpu.avx512f;
    case Path::avx512_zen5: return cpu.avx512f && cpu.avx2;
    default: return false;
  }
}

}  // namespace kovra
