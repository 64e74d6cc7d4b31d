// Internal interface of teststat_flip_: the reference, the sign helpers and
// the dispatcher. Not installed; the tests include it to reach every path
// and every route.
#pragma once

#include <cstdint>

namespace kovra::flip {

// v with its sign bit flipped when negate is 1: exact for every value
// (a NaN keeps its payload), unlike 0.0 - v, which turns +0 into +0.
inline double with_sign(double v, int negate) {
  return __builtin_bit_cast(double, __builtin_bit_cast(std::uint64_t, v) ^
                                        (static_cast<std::uint64_t>(negate) << 63));
}

// The portable scalar reference: replicate j is teststat_(x, n, p, e * s)
// for the signs s of replicate first + j (philox.h), for n >= 2, b >= 1.
void teststat_flip_reference(const double* x, std::int32_t n, std::int32_t p, const double* e,
                             std::uint64_t seed, std::uint64_t first, std::int32_t b,
                             double* stat);

// What teststat_flip_ calls: the query (lwork = -1: x, e and stat unused),
// or n >= 2, b >= 1 on the best path for this processor.
void teststat_flip_dispatch(const double* x, std::int32_t n, std::int32_t p, const double* e,
                            std::uint64_t seed, std::uint64_t first, std::int32_t b,
                            double* stat, std::int32_t threads, double* work,
                            std::int32_t lwork);

}  // namespace kovra::flip
