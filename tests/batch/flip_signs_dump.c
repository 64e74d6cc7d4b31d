/* Prints the signs that philox.h gives (the matrix teststat_flip_ uses and
 * the R package computes from the same header): one line per replicate,
 * '+' or '-' per row. Plain C, so it also shows that the header compiles as
 * C for the bindings' glue.
 *   flip_signs_dump seed first n b */
#include <stdio.h>
#include <stdlib.h>

#include "philox.h"

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s seed first n b\n", argv[0]);
    return 2;
  }
  const uint64_t seed = strtoull(argv[1], NULL, 0), first = strtoull(argv[2], NULL, 0);
  const int32_t n = (int32_t)atoi(argv[3]), b = (int32_t)atoi(argv[4]);
  double *signs = malloc(sizeof(double) * (size_t)(n > 0 ? n : 1) * (size_t)(b > 0 ? b : 1));
  if (signs == NULL) return 1;
  kovra_flip_signs(seed, first, n, b, signs);
  for (int32_t j = 0; j < b; ++j) {
    for (int32_t a = 0; a < n; ++a) putchar(signs[a + (int64_t)j * n] < 0 ? '-' : '+');
    putchar('\n');
  }
  free(signs);
  return 0;
}
