/* A C host built against the public header and linked with the module. */
#include <kovra.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  const double x[] = {2, 3}, e[] = {1, -1};
  const int32_t n = 2, p = 1;
  double stat = 0.0;
  teststat_(x, &n, &p, e, &stat);

  const double z[] = {1, 2, 3, 4}, w[] = {0.5, 0.25}, base[] = {10, 20, 30};
  const double expected[] = {11, 21.75, 32.5};
  const int32_t m = 3, q = 2;
  double out[3];
  generx_(z, w, base, &m, &q, out);

  if (stat != -1.0 || memcmp(out, expected, sizeof out) != 0) {
    printf("wrong results: stat %.17g, out %.17g %.17g %.17g\n", stat, out[0], out[1], out[2]);
    return 1;
  }
  return 0;
}
