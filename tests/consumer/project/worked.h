/*
 * The worked examples, checked to the bit, shared by three consumer programs
 * (batch_consumer.c stands alone): consumer.c and consumer.cpp link the
 * module, loaded.c resolves the same routines by name at run time.
 */
#ifndef KOVRA_CONSUMER_WORKED_H
#define KOVRA_CONSUMER_WORKED_H

#include <stdint.h>
#include <stdio.h>
#include <string.h>

typedef void kovra_teststat_fn(const double *, const int32_t *, const int32_t *,
                               const double *, double *);
typedef void kovra_generx_fn(const double *, const double *, const double *,
                             const int32_t *, const int32_t *, double *);

static int kovra_same_bits(const char *what, double got, uint64_t expected) {
  uint64_t bits;
  memcpy(&bits, &got, sizeof bits);
  printf("%-12s %.17g (bits 0x%016llx)%s\n", what, got, (unsigned long long)bits,
         bits == expected ? "" : "  <-- WRONG");
  return bits == expected;
}

/* Returns the number of wrong results. */
static int kovra_check_worked(kovra_teststat_fn *teststat, kovra_generx_fn *generx) {
  const double x[] = {1, 2, 3}, e[] = {1, 1, 1};
  const int32_t n = 3, p = 1;
  double stat = 0;
  const double z[] = {1, 2, 3, 4}, w[] = {0.5, 0.25}, base[] = {10, 20, 30};
  const int32_t m = 3, q = 2;
  double out[3] = {0, 0, 0};
  int wrong = 0;
  teststat(x, &n, &p, e, &stat);
  wrong += !kovra_same_bits("teststat_", stat, 0x3FF9249249249249u); /* 11/7 */
  generx(z, w, base, &m, &q, out);
  wrong += !kovra_same_bits("generx_[1]", out[0], 0x4026000000000000u); /* 11 */
  wrong += !kovra_same_bits("generx_[2]", out[1], 0x4035C00000000000u); /* 21.75 */
  wrong += !kovra_same_bits("generx_[3]", out[2], 0x4040400000000000u); /* 32.5 */
  return wrong;
}

#endif
