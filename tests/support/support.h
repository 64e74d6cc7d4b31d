// What the C++ tests and the fuzzers share: bit comparison, the default NaN
// and the sentinel; a library loaded by path, as a host loads it; and the
// runners, every code path of a routine and then its exported entry, by
// index (the suites that run once per runner take their fixture from
// each_path.h, the checks of the sentinels around a buffer from
// sentinels.h). Only standard headers besides, so the Windows host and the
// exact-case printer can include it too (the parts they cannot build are
// left out for them).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

namespace kovra_test {

// Compare bits, never with ==: -0 == +0, and a NaN is unequal to itself.
constexpr std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

inline bool same_bits(const double* a, const double* b, std::int64_t count) {
  return count <= 0 || std::memcmp(a, b, static_cast<std::size_t>(count) * sizeof(double)) == 0;
}

// x86-64's default NaN (what 0/0, 0*inf and inf-inf give): sign bit set.
constexpr std::uint64_t kDefaultNan = 0xFFF8000000000000u;

// A signalling-NaN pattern no routine produces: written where a routine must
// not write (or has not written yet), so a stray or a missing write shows.
constexpr std::uint64_t kSentinel = 0x7FF4DEADBEEF0001u;

}  // namespace kovra_test

#if !defined(_WIN32)
#include <dlfcn.h>

namespace kovra_test {

// A shared library loaded by path with RTLD_NOW | RTLD_LOCAL, closed when
// this goes; symbol() is null when the library or the name is missing.
class Loaded {
 public:
  explicit Loaded(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
  ~Loaded() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;
  explicit operator bool() const { return handle_ != nullptr; }
  template <class Function = void*>
  Function symbol(const char* name) const {
    return handle_ == nullptr ? nullptr : reinterpret_cast<Function>(dlsym(handle_, name));
  }

 private:
  void* handle_;
};

}  // namespace kovra_test
#endif

#if __has_include("kernels.h")
#include "kernels.h"

namespace kovra_test {

// Runners 0 .. Path::count - 1 are a routine's kernels, one per path; the
// last is its exported entry as linked from the library's own objects.
constexpr int kExported = static_cast<int>(kovra::Path::count);
constexpr int kRunnerCount = kExported + 1;

inline std::string runner_name(int r) {
  return r == kExported ? "exported" : kovra::path_name(static_cast<kovra::Path>(r));
}
inline bool runner_supported(int r) {
  return r == kExported ||
         kovra::path_supported(static_cast<kovra::Path>(r), kovra::detect_cpu_features());
}

}  // namespace kovra_test
#endif
