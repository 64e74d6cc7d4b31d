/*
 * kovra_batch.h - the C interface of libkovra_batch, KOVRA's companion
 * library for bootstraps: one pass over the rows of x gives the test
 * statistic for many weight vectors at once.
 *
 * A separate shared library (libkovra_batch.so.1, KOVRA_BATCH.dll) exporting
 * exactly three routines; the KOVRA module itself is unchanged. The calling
 * convention is the module's: every argument by address, counts 32-bit,
 * offsets 64-bit, nothing validated, nothing allocated, no state; only
 * teststat_work_ and teststat_flip_ run threads, and only within a call.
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
 *           teststat_(x, n, p, e_j, &stat[j]) for every lwork and threads,
 *           except where an input NaN propagates: then stat[j] is a NaN
 *           whenever that call's is, but its payload and sign may depend on
 *           lwork, threads and the route (which NaN operand of an add the
 *           processor keeps depends on the order the route adds in)
 * threads in   at most this many threads, the caller's included, started and
 *           joined within the call (none left running), each in the
 *           caller's floating-point environment (MXCSR and x87 control
 *           word, on Windows as elsewhere); <= 1: the caller's thread only;
 *           at most 64 (more are taken as 64). Fewer where more would not
 *           pay, and fewer where the system cannot start one (the caller's
 *           thread does its share).
 * work  out    lwork doubles of scratch; contents afterwards mean nothing
 * lwork in     -1: a workspace query. work[0] receives the number of doubles
 *           that gives the fastest run for these n, p, b and threads (an
 *           integer value; 0 where nothing is computed), and nothing else is
 *           read or written. The answer fits in an int32: where the fastest
 *           run needs more than 2^31 - 1 doubles, it is the need of the plan
 *           with the most threads for which some panel fits, with the
 *           tallest panels that fit at that many threads (e.g. n = 2^20,
 *           p = 256, b = 1, threads = 64 with AVX2 and a 512 KiB L2:
 *           2,115,386,456 doubles, 17 GB); where not even one panel of R0 rows on one thread fits
 *           (n above about 2^31 / R0), it is b, for teststat_batch_'s
 *           kernel. Any lwork >= 0 computes the same bits, by the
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
 *               1/(2t) of the pairs down to 4*R0 rows; for t >= 4 and
 *               p >= 256, R from the side of a square of 1/(2t) of the
 *               pairs (at least 4*R0, at most T) down to 4*R0, each panel
 *               then formed by any threads in parts of R rows by about as
 *               many rows b; where no R fits, or (t >= 4, p >= 256) the
 *               pairs make fewer than t such parts, the next fewer threads. With x packed once for the call, where
 *               n - 1 >= 8*T1 (T1 the one-thread panel height the L2
 *               gives) and, for t > 1, n*p >= L3/16 (half the L3 the
 *               processor reports, in doubles; 2^21 where none is
 *               reported, at least 2^17): t*C*(kc + 1) gives way
 *               to N*p + C, N = n rounded up to a multiple of C, taken at
 *               each R where it fits, else that R packs per panel;
 *             teststat_batch_'s kernel: b doubles;
 *             that kernel in groups of 64 replicates, below b.
 *           Only work[0 .. lwork) is touched, whatever work's alignment
 *           (the 7 doubles of slack align the panels to 64 bytes where work
 *           is 8-byte aligned, and as near as whole doubles allow where not).
 *
 * b <= 0 reads and writes nothing. n < 2 stores the default NaN in every
 * stat[j] and reads neither x, e nor work. p <= 0 reads no x.
 */
KOVRA_BATCH_API void teststat_work_(const double *x, const int32_t *n, const int32_t *p,
                                    const double *e, const int32_t *lde, const int32_t *b,
                                    double *stat, const int32_t *threads, double *work,
                                    const int32_t *lwork);

/*
 * teststat_flip_ - sign-flip replicates of teststat_ for one weight vector:
 * replicate j is teststat_(x, n, p, e * s) for the signs s in {-1, +1}^n of
 * replicate first + j, with one denominator for all and one signed add per
 * pair and replicate.
 *
 * x, n, p in   as teststat_
 * e     in     n weights
 * seed  in     any 64-bit value
 * first in     the first replicate's index, 0 <= first <= 2^63 - b
 * b     in     number of replicates
 * stat  out    b values: stat[j] has exactly the bits of
 *              teststat_(x, n, p, e_j, &stat[j]) with e_j[a] = s_a * e[a],
 *              s the signs of replicate r = first + j (where that statistic
 *              is a NaN, a NaN, of either sign), for every lwork and threads
 * threads in   at most this many threads, the caller's included, started
 *              and joined within the call (none left running); <= 1: the
 *              caller's thread only. Fewer where more would not pay.
 * work  out    lwork doubles of scratch; contents afterwards mean nothing
 * lwork in     -1: a workspace query. work[0] receives the number of doubles
 *              that gives the fastest run for these n, p, b and threads (an
 *              integer value; 0 where nothing is computed, or where the
 *              fastest route does not fit in an int32_t count), and nothing
 *              else is read or written. Any lwork >= 0 computes the same
 *              bits, by the first route whose need lwork meets:
 *                stored: the two terms of a block of pairs at a time
 *                  (every pair up to n = 2000) are formed into work, the
 *                  threads splitting its rows, then added to every
 *                  replicate's sums, the threads splitting the replicates,
 *                  each making its replicates' signs in its own part of
 *                  work. Its need is
 *                    8 + 2 * P + t * (S + G)
 *                  doubles for t threads, each term rounded up to a
 *                  multiple of 8: P the pairs of a block, at most 2^21 (32
 *                  MiB of terms) and at least those of the first row (p <
 *                  16) or of the first Gram panel's rows; S = n * T / W / 8
 *                  for the processor's T replicates a tile in vectors of W
 *                  (T = 64 with AVX-512, 32 with AVX2, 16 with SSE2); G, for
 *                  p >= 16, a Gram panel's scratch as teststat_work_'s tiled
 *                  route lays it out. The query gives the largest block; any
 *                  lwork from the least one up takes the largest that fits;
 *                none: no workspace at all (lwork = 0 included): each row's
 *                  inner products formed in chunks of 256 rows and the
 *                  signs made again for each chunk; slower, same bits.
 *              Only work[0 .. lwork) is touched, whatever work's alignment.
 *
 * The signs: Philox4x64-10 (Random123's; numpy.random.Philox) with key
 * (seed, 0) and counter (r, floor(a / 256), 0, 0) gives four 64-bit words;
 * bit a % 64 of word floor((a % 256) / 64) is row a's sign in replicate r, a
 * set bit meaning -1. A sign depends on (seed, r, a) alone: the same seed
 * gives the same signs, and so the same bits, on every path, thread count,
 * host and machine, and any range of replicates can be computed anywhere.
 *
 * Rounding modes: the identity with teststat_ rests on rounding being
 * symmetric (round(-u) = -round(u)), true of rounding to nearest and toward
 * zero. In the upward and downward modes the results differ from those
 * teststat_ calls (the sign of a product changes its rounding); they are
 * still the same for every thread count, lwork and path.
 *
 * b <= 0 reads and writes nothing. n < 2 stores the default NaN in every
 * stat[j] and reads neither x, e, seed, first nor work. p <= 0 reads no x
 * and gives what b calls of teststat_ give.
 *
 * Overlap: stat and work must not overlap each other nor any input; the
 * inputs may overlap each other.
 */
KOVRA_BATCH_API void teststat_flip_(const double *x, const int32_t *n, const int32_t *p,
                                    const double *e, const uint64_t *seed, const int64_t *first,
                                    const int32_t *b, double *stat, const int32_t *threads,
                                    double *work, const int32_t *lwork);

#ifdef __cplusplus
}
#endif

#endif /* KOVRA_BATCH_H */
