/*
 * kovra_batch.h - the C interface of libkovra_batch, KOVRA's companion
 * library for bootstraps: one pass over the rows of x gives the test
 * statistic for many weight vectors at once.
 *
 * A separate shared library (libkovra_batch.so.1, KOVRA_BATCH.dll) exporting
 * exactly two routines; the KOVRA module itself is unchanged. The calling
 * convention is the module's: every argument by address, counts 32-bit,
 * offsets 64-bit, nothing validated, nothing allocated, no state; only
 * teststat_work_ runs threads, and only within a call.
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

/*
 * teststat_work_ - teststat_batch_ with caller scratch and threads: the
 * inner products of panels of rows are formed into work, many pairs at once,
 * and the pair terms then taken in teststat_'s order.
 *
 * x, n, p, e, lde, b, stat: as teststat_batch_ (b = 1 with lde = 1 is one
 *           plain weight vector); stat[j] has exactly the bits of
 *           teststat_(x, n, p, e_j, &stat[j]) for every lwork and threads
 * threads in   at most this many threads, the caller's included, started and
 *           joined within the call (none left running); <= 1: the caller's
 *           thread only. Fewer where more would not pay.
 * work  out    lwork doubles of scratch; contents afterwards mean nothing
 * lwork in     -1: a workspace query. work[0] receives the number of doubles
 *           that gives the fastest run for these n, p, b and threads (an
 *           integer value; 0 where nothing is computed), and nothing else is
 *           read or written. Any lwork >= 0 computes the same bits, by the
 *           first route whose need lwork meets:
 *             tiled, for p >= 16: b + 7 + S*R*ldc + t*(T*kc + C*(kc + 1))
 *               doubles (each product rounded up to a multiple of 8) for t
 *               threads and a first panel of R rows, with kc = min(p, 256),
 *               ldc = n rounded up to a multiple of C (plus 8 where that is
 *               a multiple of 256), and the processor's register tile of R0
 *               by C rows (8 by 24 with AVX-512, 6 by 8 with AVX2, 6 by 4
 *               with SSE2). One thread: S = 1, T = R, from R = R0 on,
 *               taking the tallest R that fits. t > 1 threads: S = 2t, T =
 *               the panel height that the processor's L2 gives (later
 *               panels are narrower and taller, up to T rows), R from about
 *               1/(3t) of the pairs down to 4*R0 rows; where no R fits, the
 *               next fewer threads;
 *             teststat_batch_'s kernel: b doubles;
 *             that kernel in groups of 64 replicates, below b.
 *           Only work[0 .. lwork) is touched.
 *
 * b <= 0 reads and writes nothing. n < 2 stores the default NaN in every
 * stat[j] and reads neither x, e nor work. p <= 0 reads no x.
 */
KOVRA_BATCH_API void teststat_work_(const double *x, const int32_t *n, const int32_t *p,
                                    const double *e, const int32_t *lde, const int32_t *b,
                                    double *stat, const int32_t *threads, double *work,
                                    const int32_t *lwork);

#ifdef __cplusplus
}
#endif

#endif /* KOVRA_BATCH_H */
