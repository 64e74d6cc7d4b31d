// What the Windows host programs share: failures counted and printed, and
// GetProcAddress results cast to the routine's type.
#pragma once

#include <windows.h>

#include <cstdio>

namespace kovra_win {

inline int g_failures = 0;

inline void fail(const char* what, const char* detail = "") {
  std::printf("FAIL: %s%s%s\n", what, *detail ? ": " : "", detail);
  ++g_failures;
}

template <typename Fn>
Fn as(FARPROC proc) {
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(proc));
}

}  // namespace kovra_win
