/* Registration of the module's two routines and the batch library's two
 * with R.
 *
 * The routines are compiled from the libraries' own sources (the other files
 * in this folder are links to them) with hidden visibility, so R finds them
 * only through this table: R_useDynamicSymbols(FALSE) stops R from looking
 * names up with dlsym, and the package's shared object exports R_init_kovra
 * alone. .C("teststat_", ..., PACKAGE = "kovra") then reaches exactly the
 * routine that the standalone module exports under the same name, and
 * .C("teststat_batch_", ...) the one libkovra_batch exports;
 * teststat_work_ is reached through the .Call wrapper below, which
 * allocates its workspace. */
#if !defined(_WIN32) && !defined(_GNU_SOURCE)
#define _GNU_SOURCE /* sched_getaffinity, CPU_COUNT */
#endif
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

static const R_CallMethodDef call_routines[] = {
    {"kovra_unblock_child_signal_", (DL_FUNC)&kovra_unblock_child_signal_, 0},
    {"kovra_teststat_work_", (DL_FUNC)&kovra_teststat_work_, 7},
    {"kovra_processors_", (DL_FUNC)&kovra_processors_, 0},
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
