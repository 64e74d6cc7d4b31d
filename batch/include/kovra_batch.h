/*
 * kovra_batch.h - the C interface of libkovra_batch, KOVRA's companion
 * library for bootstraps: one pass over the rows of x gives the test
 * statistic for many weight vectors at once.
 *
 * A separate shared library (libkovra_batch.so.1, KOVRA_BATCH.dll) exporting
 * exactly one routine; the KOVRA module itself is unchanged. The calling
 * convention is the module's: every argument by address, counts 32-bit,
 * offsets 64-bit, nothing validated, nothing allocated, no state, no threads.
 */
#ifndef KOVRA_BATCH_H
#define KOVRA_BATCH_H

#include <stdint.h>

#if defined(_WIN32)
/* The export table is written by hand in kovra_batch.def. */
#  define KOVRA_BATCH_API
#elif defined(KOVRA_BUILDING_BATCH)
#  define KOVRA_BATCH_API __attribute__((visibility("default")))
#else
#  define KOVRA_BATCH_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * teststat_batch_ - teststat_ for b weight vectors over the same x.
 *
 * x    in   n*p values, column-major with leading dimension n (as teststat_)
 * n    in   rows of x
 * p    in   columns of x
 * e    in   the b weight vectors interleaved: weight a of vector j is
 *           e[j + a*lde] (an lde-by-n column-major matrix whose column a
 *           holds row a's b weights); only j < b is read
 * lde  in   leading dimension of e, lde >= b (padding avoids power-of-two
 *           strides)
 * b    in   number of weight vectors
 * stat out  b values: stat[j] has exactly the bits of
 *           teststat_(x, n, p, e_j, &stat[j]) with e_j[a] = e[j + a*lde]
 *           (where an input NaN propagates, a NaN whenever that call's is)
 * work out  b doubles of scratch; its contents afterwards mean nothing
 *
 * b <= 0 reads and writes nothing. n < 2 stores the default NaN in every
 * stat[j] and reads neither x, e nor work. p <= 0 reads no x and gives what
 * b calls of teststat_ give.
 *
 * Overlap: stat and work are two separate arrays of b doubles each: they
 * must not overlap each other, nor x, e, n, p, lde or b. work holds one of
 * each replicate's sums while stat holds the other, so with stat == work
 * the two sums overwrite each other and the results are silently wrong
 * (for x = (1, 2, 3), e = (1, 1, 1): 7 instead of 11/7). The inputs may
 * overlap each other.
 */
KOVRA_BATCH_API void teststat_batch_(const double *x, const int32_t *n, const int32_t *p,
                                     const double *e, const int32_t *lde, const int32_t *b,
                                     double *stat, double *work);

#ifdef __cplusplus
}
#endif

#endif /* KOVRA_BATCH_H */
