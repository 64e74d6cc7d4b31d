/* A C program linked against the installed companion library and the
 * module: two weight vectors in one teststat_batch_ call, each replicate
 * checked against its own teststat_ call and the hand-worked bits (11/7 and
 * -5/7). It stands alone:
 *   cc batch_consumer.c $(pkg-config --cflags --libs kovra_batch kovra)
 */
#include <kovra.h>
#include <kovra_batch.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* Compares bits, not values: == would call -0 and +0 equal and NaN unequal
   to itself. */
static int same_bits(const char *what, double got, uint64_t expected) {
  uint64_t bits;
  memcpy(&bits, &got, sizeof bits);
  printf("%-12s %.17g (bits 0x%016llx)%s\n", what, got, (unsigned long long)bits,
         bits == expected ? "" : "  <-- WRONG");
  return bits == expected;
}

int main(void) {
  const double x[] = {1, 2, 3};
  /* Weight a of replicate j at e[j + a*lde]: (1, 1, 1) and (1, -1, 1), one
     padding element per row. */
  const double e[] = {1, 1, 0, 1, -1, 0, 1, 1, 0};
  const double e0[] = {1, 1, 1}, e1[] = {1, -1, 1};
  const int32_t n = 3, p = 1, lde = 3, b = 2;
  double stat[2], work[2], single[2];
  int wrong = 0;
  teststat_batch_(x, &n, &p, e, &lde, &b, stat, work);
  teststat_(x, &n, &p, e0, &single[0]);
  teststat_(x, &n, &p, e1, &single[1]);
  wrong += !same_bits("batch[0]", stat[0], 0x3FF9249249249249u);
  wrong += !same_bits("batch[1]", stat[1], 0xBFE6DB6DB6DB6DB7u);
  if (memcmp(stat, single, sizeof stat) != 0) {
    printf("the batch call's bits differ from teststat_'s  <-- WRONG\n");
    ++wrong;
  }
  return wrong ? 1 : 0;
}
