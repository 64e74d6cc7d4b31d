// The vector form of both routines, written once and instantiated by each
// instruction-set unit (isa_*.cpp) with its own lane count.
//
// Rounding is fixed by the scalar reference, so the only freedom is to run
// independent sums side by side: one lane per row b for teststat_ (column k of
// x holds rows b, b+1, ... contiguously), one lane per output i for generx_.
// Every lane performs exactly the reference's operations in the reference's
// order; there is no fused multiply-add (the units are built with
// -ffp-contract=off) and no horizontal reduction. The numerator and the
// denominator of teststat_ stay two scalar chains that take the lanes' terms
// one by one, in pair order.
//
// Everything here has internal linkage: each unit gets its own copy compiled
// for its own instruction set, so no inline body can be shared across units
// by the linker and end up running on a CPU that lacks its instructions.
#pragma once

#include <cstdint>

#include "kernels.h"
#include "numeric.h"

namespace kovra {
namespace {

// GCC's generic vectors: + and * act lane by lane and lower to the unit's
// instructions (addpd/mulpd, vaddpd/vmulpd on ymm or zmm).
template <int W>
struct VectorOf;
template <>
struct VectorOf<2> {
  typedef double type __attribute__((vector_size(16)));
};
template <>
struct VectorOf<4> {
  typedef double type __attribute__((vector_size(32)));
};
template <>
struct VectorOf<8> {
  typedef double type __attribute__((vector_size(64)));
};

template <int W>
struct Lanes {
  using V = typename VectorOf<W>::type;

  static V load(const double* p) {
    V v;
    __builtin_memcpy(&v, p, sizeof v);  // unaligned load
    return v;
  }
  static void store(double* p, V v) { __builtin_memcpy(p, &v, sizeof v); }
  // Built lane by lane rather than as s + 0.0, which would turn -0.0 into +0.0.
  static V broadcast(double s) {
    V v;
    for (int l = 0; l < W; ++l) v[l] = s;
    return v;
  }
};

// teststat_ for rows b .. b + U*W - 1 against row a: each lane's inner product
// g starts from +0.0 and takes x(a,k) * x(b,k) for k ascending; then the
// lanes' pair terms join the two chains in ascending b.
template <int W, int U>
inline void pair_block(const double* xa, const double* xb, std::int64_t n, std::int64_t p,
                       double ea, const double* eb, double& num, double& den) {
  using L = Lanes<W>;
  typename L::V g[U] = {};
  for (std::int64_t k = 0; k < p; ++k) {
    const typename L::V xak = L::broadcast(xa[k * n]);
    const double* column = xb + k * n;
    for (int u = 0; u < U; ++u) g[u] = g[u] + xak * L::load(column + u * W);
  }
  const typename L::V eav = L::broadcast(ea);
  for (int u = 0; u < U; ++u) {
    const typename L::V ebv = L::load(eb + u * W);
    const typename L::V tn = g[u] * eav * ebv;
    const typename L::V td = g[u] * g[u] * eav * ebv * eav * ebv;
    for (int l = 0; l < W; ++l) {
      num = num + tn[l];
      den = den + td[l];
    }
  }
}

inline void pair_single(const double* xa, const double* xb, std::int64_t n, std::int64_t p,
                        double ea, double eb, double& num, double& den) {
  double g = 0.0;
  for (std::int64_t k = 0; k < p; ++k) g = g + xa[k * n] * xb[k * n];
  num = num + g * ea * eb;
  den = den + g * g * ea * eb * ea * eb;
}

template <int W, int U>
double teststat_lanes(const double* x, std::int32_t n32, std::int32_t p32, const double* e) {
  const std::int64_t n = n32;
  const std::int64_t p = p32;
  double num = 0.0;
  double den = 0.0;
  for (std::int64_t a = 0; a + 1 < n; ++a) {
    std::int64_t b = a + 1;
    for (; b + U * W <= n; b += U * W) pair_block<W, U>(x + a, x + b, n, p, e[a], e + b, num, den);
    for (; b + W <= n; b += W) pair_block<W, 1>(x + a, x + b, n, p, e[a], e + b, num, den);
    for (; b < n; ++b) pair_single(x + a, x + b, n, p, e[a], e[b], num, den);
  }
  return num / square_root(den);
}

// generx_ for outputs i .. i + U*W - 1: each lane starts from its base value
// and adds w_j * z_{i+j} for j ascending. The block's base values are all
// loaded before any of its outputs is stored, so base may be out.
template <int W, int U>
inline void window_block(const double* z, const double* w, const double* base, std::int64_t q,
                         double* out) {
  using L = Lanes<W>;
  typename L::V s[U];
  for (int u = 0; u < U; ++u) s[u] = L::load(base + u * W);
  for (std::int64_t j = 0; j < q; ++j) {
    const typename L::V wj = L::broadcast(w[j]);
    for (int u = 0; u < U; ++u) s[u] = s[u] + wj * L::load(z + j + u * W);
  }
  for (int u = 0; u < U; ++u) L::store(out + u * W, s[u]);
}

inline void window_single(const double* z, const double* w, const double* base, std::int64_t q,
                          double* out) {
  double s = *base;
  for (std::int64_t j = 0; j < q; ++j) s = s + w[j] * z[j];
  *out = s;
}

template <int W, int U>
void generx_lanes(const double* z, const double* w, const double* base, std::int32_t m32,
                  std::int32_t q32, double* out) {
  const std::int64_t m = m32;
  const std::int64_t q = q32;
  std::int64_t i = 0;
  for (; i + U * W <= m; i += U * W) window_block<W, U>(z + i, w, base + i, q, out + i);
  for (; i + W <= m; i += W) window_block<W, 1>(z + i, w, base + i, q, out + i);
  for (; i < m; ++i) window_single(z + i, w, base + i, q, out + i);
}

}  // namespace
}  // namespace kovra

// Defines kovra::<isa>::teststat and kovra::<isa>::generx for one unit.
#define KOVRA_DEFINE_ISA(isa, lanes, teststat_unroll, generx_unroll)                        \
  namespace kovra::isa {                                                                    \
  double teststat(const double* x, std::int32_t n, std::int32_t p, const double* e) {      \
    return teststat_lanes<lanes, teststat_unroll>(x, n, p, e);                              \
  }                                                                                         \
  void generx(const double* z, const double* w, const double* base, std::int32_t m,         \
              std::int32_t q, double* out) {                                                \
    generx_lanes<lanes, generx_unroll>(z, w, base, m, q, out);                              \
  }                                                                                         \
  }
