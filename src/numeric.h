// Small numeric helpers shared by the reference and the vector kernels.
#pragma once

namespace kovra {

// One correctly rounded square root. The module is built with
// -fno-math-errno, so this is the sqrtsd instruction and never a libm call.
inline double square_root(double v) { return __builtin_sqrt(v); }

// 0.0 / 0.0 evaluated by the processor: x86-64 gives its default NaN, whose
// sign bit is set. A constant expression would be folded by the compiler into
// a positive quiet NaN, so the zero goes through a volatile.
inline double runtime_nan() {
  volatile double zero = 0.0;
  return zero / zero;
}

}  // namespace kovra
