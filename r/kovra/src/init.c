/* Registration of the module's two routines and the batch library's one
 * with R.
 *
 * The routines are compiled from the libraries' own sources (the other files
 * in this folder are links to them) with hidden visibility, so R finds them
 * only through this table: R_useDynamicSymbols(FALSE) stops R from looking
 * names up with dlsym, and the package's shared object exports R_init_kovra
 * alone. .C("teststat_", ..., PACKAGE = "kovra") then reaches exactly the
 * routine that the standalone module exports under the same name, and
 * .C("teststat_batch_", ...) the one libkovra_batch exports. */
#include <stdint.h>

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

static const R_CMethodDef c_routines[] = {
    {"teststat_", (DL_FUNC)&teststat_, 5, teststat_types},
    {"generx_", (DL_FUNC)&generx_, 6, generx_types},
    {"teststat_batch_", (DL_FUNC)&teststat_batch_, 8, teststat_batch_types},
    {"kovra_check_interrupt_", (DL_FUNC)&kovra_check_interrupt_, 0, NULL},
    {NULL, NULL, 0, NULL}};

void attribute_visible R_init_kovra(DllInfo *dll) {
  R_registerRoutines(dll, c_routines, NULL, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
