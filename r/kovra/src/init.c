/* Registration of the module's two routines and the batch library's
 * routines with R, and the C side of kovra_test: the sign-flip replicates,
 * the signs themselves, column centring and the seeds of the Gaussian
 * blocks.
 *
 * The routines are compiled from the libraries' own sources (the other files
 * in this folder are links to them) with hidden visibility, so R finds them
 * only through this table: R_useDynamicSymbols(FALSE) stops R from looking
 * names up with dlsym, and the package's shared object exports R_init_kovra
 * alone. .C("teststat_", ..., PACKAGE = "kovra") then reaches exactly the
 * routine that the standalone module exports under the same name, and
 * .C("teststat_batch_", ...) the one libkovra_batch exports;
 * teststat_work_ and teststat_flip_ are reached through the .Call wrappers
 * below, which allocate their workspaces. */
#if !defined(_WIN32) && !defined(_GNU_SOURCE)
#define _GNU_SOURCE /* sched_getaffinity, CPU_COUNT */
#endif
#include <math.h>
#include <stdint.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#if defined(__linux__)
#include <sched.h>
#endif
#endif

#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

#include "kovra.h"
#include "kovra_batch.h"
#include "philox.h"

/* .C passes an integer vector as int *: the routines take int32_t *. */
typedef char int_is_int32[sizeof(int) == sizeof(int32_t) ? 1 : -1];

static R_NativePrimitiveArgType teststat_types[] = {REALSXP, INTSXP, INTSXP, REALSXP, REALSXP};
static R_NativePrimitiveArgType generx_types[] = {REALSXP, REALSXP, REALSXP,
                                                  INTSXP,  INTSXP,  REALSXP};
static R_NativePrimitiveArgType teststat_batch_types[] = {REALSXP, INTSXP, INTSXP,  REALSXP,
                                                          INTSXP,  INTSXP, REALSXP, REALSXP};

/* Lets R act on a pending interrupt (Ctrl-C) between two library calls of
 * a long bootstrap: the routines themselves run to their end. */
static void kovra_check_interrupt_(void) { R_CheckUserInterrupt(); }

/* The caller's workspace of teststat_work_ is capped at the larger of this
 * many doubles (64 MiB) and the size of x: any workspace gives the same
 * bits, and past that size taller panels gain little. */
#define KOVRA_WORK_CAP ((double)(8 << 20))

/* teststat_work_(x, n, p, e, lde, b, stat, threads, work, lwork) with the
 * workspace it asks for (its query, lwork = -1), capped as above and taken
 * with R_alloc, which R frees when the .Call returns, on an error too. x
 * and e are read in place (.C would copy x on every call). The R code has
 * checked and converted the arguments; the lengths are checked again here,
 * since a short array would be read past its end. */
static SEXP kovra_teststat_work_(SEXP x, SEXP n, SEXP p, SEXP e, SEXP lde, SEXP b,
                                 SEXP threads) {
  if (TYPEOF(x) != REALSXP || TYPEOF(e) != REALSXP || TYPEOF(n) != INTSXP ||
      TYPEOF(p) != INTSXP || TYPEOF(lde) != INTSXP || TYPEOF(b) != INTSXP ||
      TYPEOF(threads) != INTSXP || XLENGTH(n) != 1 || XLENGTH(p) != 1 || XLENGTH(lde) != 1 ||
      XLENGTH(b) != 1 || XLENGTH(threads) != 1)
    error("kovra_teststat_work_: wrong argument types");
  const int32_t rows = INTEGER(n)[0], cols = INTEGER(p)[0], ld = INTEGER(lde)[0];
  const int32_t replicates = INTEGER(b)[0], nthreads = INTEGER(threads)[0];
  const double x_size = (double)(rows > 0 ? rows : 0) * (cols > 0 ? cols : 0);
  if (replicates < 0 || ld < replicates || (double)XLENGTH(x) < x_size ||
      (rows > 0 && (double)XLENGTH(e) < (double)ld * rows))
    error("kovra_teststat_work_: x or e shorter than n, p, lde and b say");
  double query = 0.0;
  const int32_t ask = -1;
  teststat_work_(NULL, &rows, &cols, NULL, NULL, &replicates, NULL, &nthreads, &query, &ask);
  const double cap = x_size > KOVRA_WORK_CAP ? x_size : KOVRA_WORK_CAP;
  const int32_t lwork = (int32_t)(query < cap ? query : cap);
  double *work = lwork > 0 ? (double *)R_alloc((size_t)lwork, sizeof(double)) : &query;
  SEXP stat = PROTECT(allocVector(REALSXP, replicates));
  teststat_work_(REAL(x), &rows, &cols, REAL(e), &ld, &replicates, REAL(stat), &nthreads, work,
                 &lwork);
  UNPROTECT(1);
  return stat;
}

/* The processors this process may run on (its CPU affinity, which taskset,
 * cgroups' cpusets and job schedulers narrow), asked of the system without
 * starting a process: parallel::detectCores() runs a shell on Linux, which
 * fails exactly where processes are scarce, and counts every processor of
 * the machine. NA where the system does not say. */
static SEXP kovra_processors_(void) {
  int count = NA_INTEGER;
#if defined(_WIN32)
  DWORD_PTR process_mask = 0, system_mask = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask)) {
    int bits = 0;
    for (; process_mask; process_mask &= process_mask - 1) ++bits;
    if (bits > 0) count = bits;
  }
#elif defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) count = CPU_COUNT(&set);
#endif
  return ScalarInteger(count);
}

/* parallel's fork blocks SIGCHLD around fork() and, where fork() fails
 * (the process limit), returns with it still blocked: its children are then
 * never reaped, and R's exit prints "Error while shutting down parallel:
 * unable to terminate some child processes". Called after such a failure,
 * this unblocks it again, as a successful fork leaves it. */
static SEXP kovra_unblock_child_signal_(void) {
#if !defined(_WIN32)
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  sigprocmask(SIG_UNBLOCK, &child, NULL);
#endif
  return R_NilValue;
}

/* Seeds and replicate numbers come from R as doubles holding whole numbers
 * (R has no 64-bit integer): the R code has checked them, seeds below 2^53
 * and first + b at most 2^53, so the conversions are exact. */
static uint64_t whole_u64(SEXP v, const char *what) {
  if (TYPEOF(v) != REALSXP || XLENGTH(v) != 1 || !(REAL(v)[0] >= 0) ||
      REAL(v)[0] > 9007199254740992.0 || REAL(v)[0] != (double)(uint64_t)REAL(v)[0])
    error("kovra: %s must be one whole number from 0 to 2^53", what);
  return (uint64_t)REAL(v)[0];
}

/* teststat_flip_(x, n, p, e, seed, first, b, stat, threads, work, lwork)
 * with the workspace it asks for, capped as teststat_work_'s above: the
 * statistics of e times the signs of replicates first .. first + b - 1. */
static SEXP kovra_teststat_flip_(SEXP x, SEXP n, SEXP p, SEXP e, SEXP seed, SEXP first, SEXP b,
                                 SEXP threads) {
  if (TYPEOF(x) != REALSXP || TYPEOF(e) != REALSXP || TYPEOF(n) != INTSXP ||
      TYPEOF(p) != INTSXP || TYPEOF(b) != INTSXP || TYPEOF(threads) != INTSXP ||
      XLENGTH(n) != 1 || XLENGTH(p) != 1 || XLENGTH(b) != 1 || XLENGTH(threads) != 1)
    error("kovra_teststat_flip_: wrong argument types");
  const int32_t rows = INTEGER(n)[0], cols = INTEGER(p)[0];
  const int32_t replicates = INTEGER(b)[0], nthreads = INTEGER(threads)[0];
  const uint64_t key = whole_u64(seed, "seed");
  const int64_t start = (int64_t)whole_u64(first, "first");
  const double x_size = (double)(rows > 0 ? rows : 0) * (cols > 0 ? cols : 0);
  if (replicates < 0 || (double)XLENGTH(x) < x_size || (double)XLENGTH(e) < (rows > 0 ? rows : 0))
    error("kovra_teststat_flip_: x or e shorter than n and p say");
  double query = 0.0;
  const int32_t ask = -1;
  teststat_flip_(NULL, &rows, &cols, NULL, &key, &start, &replicates, NULL, &nthreads, &query,
                 &ask);
  const double cap = x_size > KOVRA_WORK_CAP ? x_size : KOVRA_WORK_CAP;
  const int32_t lwork = (int32_t)(query < cap ? query : cap);
  double *work = lwork > 0 ? (double *)R_alloc((size_t)lwork, sizeof(double)) : &query;
  SEXP stat = PROTECT(allocVector(REALSXP, replicates));
  teststat_flip_(REAL(x), &rows, &cols, REAL(e), &key, &start, &replicates, REAL(stat),
                 &nthreads, work, &lwork);
  UNPROTECT(1);
  return stat;
}

/* The n-by-b matrix of the signs (+1 or -1) of replicates first ..
 * first + b - 1, one column each: what teststat_flip_ multiplies e by. */
static SEXP kovra_signs_(SEXP n, SEXP b, SEXP seed, SEXP first) {
  if (TYPEOF(n) != INTSXP || TYPEOF(b) != INTSXP || XLENGTH(n) != 1 || XLENGTH(b) != 1 ||
      INTEGER(n)[0] < 0 || INTEGER(b)[0] < 0)
    error("kovra_signs_: wrong argument types");
  const int32_t rows = INTEGER(n)[0], replicates = INTEGER(b)[0];
  const uint64_t key = whole_u64(seed, "seed");
  const int64_t start = (int64_t)whole_u64(first, "first");
  SEXP signs = PROTECT(allocMatrix(REALSXP, rows, replicates));
  if (rows > 0 && replicates > 0) kovra_flip_signs(key, (uint64_t)start, rows, replicates, REAL(signs));
  UNPROTECT(1);
  return signs;
}

/* x with each column's mean subtracted: the mean is the column's sum in row
 * order, from +0, divided by n, so that centring is the same on every
 * machine (R's colMeans sums in long double, whose width is the
 * platform's). */
static SEXP kovra_center_(SEXP x) {
  if (TYPEOF(x) != REALSXP || !isMatrix(x)) error("kovra_center_: x must be a double matrix");
  const R_xlen_t rows = nrows(x), cols = ncols(x);
  SEXP centred = PROTECT(allocMatrix(REALSXP, (int)rows, (int)cols));
  const double *in = REAL(x);
  double *out = REAL(centred);
  for (R_xlen_t k = 0; k < cols; ++k) {
    const double *column = in + k * rows;
    double sum = 0.0;
    for (R_xlen_t a = 0; a < rows; ++a) sum += column[a];
    const double mean = sum / (double)rows;
    for (R_xlen_t a = 0; a < rows; ++a) out[k * rows + a] = column[a] - mean;
  }
  UNPROTECT(1);
  return centred;
}

/* Which columns k of x have |sum_a x_ak| > tol * sum_a |x_ak|: the
 * uncentred-column check of kovra_test, in one pass and without the copy
 * that abs(x) makes in R. (A tolerance, not an exact result: the order of
 * the sums does not matter here.) A column with an infinity or a NaN has a
 * sum that compares false, and is never flagged. */
static SEXP kovra_uncentred_(SEXP x, SEXP tol) {
  if (TYPEOF(x) != REALSXP || !isMatrix(x) || TYPEOF(tol) != REALSXP || XLENGTH(tol) != 1)
    error("kovra_uncentred_: x must be a double matrix");
  const R_xlen_t rows = nrows(x), cols = ncols(x);
  const double limit = REAL(tol)[0];
  SEXP off = PROTECT(allocVector(LGLSXP, cols));
  for (R_xlen_t k = 0; k < cols; ++k) {
    const double *column = REAL(x) + k * rows;
    double sum = 0.0, size = 0.0;
    for (R_xlen_t a = 0; a < rows; ++a) {
      sum += column[a];
      size += fabs(column[a]);
    }
    LOGICAL(off)[k] = fabs(sum) > limit * size;
  }
  UNPROTECT(1);
  return off;
}

/* The integer that R's set.seed takes for Gaussian block `block` of seed
 * `seed`: SplitMix64's output function on seed + (block + 1) times its
 * increment, low 32 bits as a signed integer. Each block is then drawn
 * from its seed alone, so that any process can draw any block. R's NA
 * integer (-2^31) would make set.seed take the clock: it becomes 0. */
static SEXP kovra_block_seed_(SEXP seed, SEXP block) {
  uint64_t z = whole_u64(seed, "seed") + (whole_u64(block, "block") + 1) * 0x9E3779B97F4A7C15u;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  z ^= z >> 31;
  const uint32_t low = (uint32_t)z;
  int32_t value = low >= 0x80000000u ? (int32_t)(low - 0x80000000u) - INT32_MAX - 1 : (int32_t)low;
  return ScalarInteger(value == NA_INTEGER ? 0 : value);
}

static const R_CallMethodDef call_routines[] = {
    {"kovra_unblock_child_signal_", (DL_FUNC)&kovra_unblock_child_signal_, 0},
    {"kovra_teststat_work_", (DL_FUNC)&kovra_teststat_work_, 7},
    {"kovra_processors_", (DL_FUNC)&kovra_processors_, 0},
    {"kovra_teststat_flip_", (DL_FUNC)&kovra_teststat_flip_, 8},
    {"kovra_signs_", (DL_FUNC)&kovra_signs_, 4},
    {"kovra_center_", (DL_FUNC)&kovra_center_, 1},
    {"kovra_uncentred_", (DL_FUNC)&kovra_uncentred_, 2},
    {"kovra_block_seed_", (DL_FUNC)&kovra_block_seed_, 2},
    {NULL, NULL, 0}};

static const R_CMethodDef c_routines[] = {
    {"teststat_", (DL_FUNC)&teststat_, 5, teststat_types},
    {"generx_", (DL_FUNC)&generx_, 6, generx_types},
    {"teststat_batch_", (DL_FUNC)&teststat_batch_, 8, teststat_batch_types},
    {"kovra_check_interrupt_", (DL_FUNC)&kovra_check_interrupt_, 0, NULL},
    {NULL, NULL, 0, NULL}};

void attribute_visible R_init_kovra(DllInfo *dll) {
  R_registerRoutines(dll, c_routines, call_routines, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
