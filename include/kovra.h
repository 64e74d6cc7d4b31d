/*
 * kovra.h - the C interface of the KOVRA module.
 *
 * Both routines are procedures in the style of Fortran and R's .C: every
 * argument is passed by address, scalars included; nothing is returned,
 * nothing is validated and no error is reported. Counts are 32-bit; the
 * routines index the arrays with 64-bit offsets, so an array may hold more
 * than 2^31 - 1 elements as long as each count fits in int32_t.
 *
 * The caller owns all memory. Arrays are contiguous binary64 values.
 */
#ifndef KOVRA_H
#define KOVRA_H

#include <stdint.h>

#if defined(_WIN32)
/* The export table is written by hand in kovra.def. */
#  define KOVRA_API
#elif defined(KOVRA_BUILDING_MODULE)
#  define KOVRA_API __attribute__((visibility("default")))
#else
#  define KOVRA_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * teststat_ - pairwise test statistic over the rows of an n-by-p matrix.
 *
 *   stat = sum_{a<b} e_a e_b <x_a, x_b>  /  sqrt( sum_{a<b} <x_a, x_b>^2 e_a^2 e_b^2 )
 *
 * x    in   n*p values, column-major with leading dimension n
 * n    in   rows of x, elements of e
 * p    in   columns of x
 * e    in   n values, one per row of x
 * stat out  the statistic, written once
 *
 * n < 2 stores a NaN and reads neither x nor e; p <= 0 gives NaN (0/0).
 *
 * Overlap: stat must not overlap x, e, n or p. The inputs may overlap each
 * other (they are only read).
 */
KOVRA_API void teststat_(const double *x, const int32_t *n, const int32_t *p,
                         const double *e, double *stat);

/*
 * generx_ - base series plus a sliding weighted window:
 *
 *   out_i = base_i + sum_{j=1..q} w_j * z_{i+j-1},   i = 1..m
 *
 * z    in   m + q - 1 values
 * w    in   q weights; w_1 multiplies the first element of each window
 * base in   m values; may be the same array as out
 * m    in   number of outputs
 * q    in   window length
 * out  out  m values; must not overlap z or w
 *
 * m <= 0 reads and writes nothing; q <= 0 copies base into out and reads
 * neither z nor w.
 *
 * Overlap: out must not overlap z, w, m or q: out_i is stored while later
 * windows still read z, so out inside z changes the results that follow.
 * out may be base itself (the same pointer: each base_i is read before
 * out_i is written), but not a shifted part of it (out = base + 1 would
 * overwrite base_2 before it is read). The inputs may overlap each other.
 */
KOVRA_API void generx_(const double *z, const double *w, const double *base,
                       const int32_t *m, const int32_t *q, double *out);

#ifdef __cplusplus
}
#endif

#endif /* KOVRA_H */
