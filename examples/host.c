/*
 * A host that does what R's dyn.load or Python's ctypes do: load the module
 * from a path at run time, look both routines up by name and call them with
 * every argument passed by address.
 *
 *   kovra_host /path/to/libkovra.so
 */
#include <dlfcn.h>
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* dlsym returns an untyped pointer, so nothing checks these signatures against the module; a
   mismatch would show only at run time. */
typedef void teststat_fn(const double *, const int32_t *, const int32_t *, const double *,
                         double *);
typedef void generx_fn(const double *, const double *, const double *, const int32_t *,
                       const int32_t *, double *);

/* 17 significant digits are enough to recover a double exactly. A length of 0 prints empty
   parentheses, as for w when q = 0. */
static void print_vector(const char *name, const double *v, int32_t len) {
  printf("  %-5s = (", name);
  for (int32_t i = 0; i < len; ++i) printf("%s%.17g", i ? ", " : "", v[i]);
  printf(")\n");
}

/* Shows the bit pattern too, so results one rounding step apart are easy to tell apart. memcpy
   reads the bits without breaking aliasing rules. */
static void print_real(const char *name, double v) {
  uint64_t bits;
  memcpy(&bits, &v, sizeof bits);
  printf("  %-5s = %.17g  [bits 0x%016" PRIx64 "]\n", name, v, bits);
}

static void show_teststat(teststat_fn *teststat, const char *title, const double *x, int32_t n,
                          int32_t p, const double *e) {
  double stat;
  printf("teststat_: %s (n = %d, p = %d)\n", title, (int)n, (int)p);
  for (int32_t k = 0; k < p; ++k) {
    char label[16];
    /* Columns are stored one after another, so column k starts at x + k * n; the label counts from
       1, as R does. */
    snprintf(label, sizeof label, "x[,%d]", (int)k + 1);
    print_vector(label, x + (int64_t)k * n, n);
  }
  print_vector("e", e, n);
  teststat(x, &n, &p, e, &stat);
  print_real("stat", stat);
  printf("\n");
}

static void show_generx(generx_fn *generx, const char *title, const double *z, const double *w,
                        const double *base, int32_t m, int32_t q) {
  /* Room for 16 results, so m must not exceed 16; the callers pass 3 and 8. */
  double out[16];
  printf("generx_: %s (m = %d, q = %d)\n", title, (int)m, (int)q);
  /* Each output uses a window of q values and the window moves by one, so m outputs need m + q -
     1: for m = 3 and q = 2 that is 4. */
  print_vector("z", z, m + q - 1);
  print_vector("w", w, q);
  print_vector("base", base, m);
  generx(z, w, base, &m, &q, out);
  print_vector("out", out, m);
  printf("\n");
}

/* A small generator of our own, so the example prints the same data everywhere. */
static double next_uniform(uint64_t *state) {
  *state = *state * 6364136223846793005u + 1442695040888963407u;
  /* The top 53 bits fill a double's precision and give a value in [0, 1), which is then stretched
     to [-1, 1). */
  return (double)(*state >> 11) * 0x1.0p-53 * 2.0 - 1.0;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s /path/to/libkovra.so\n", argv[0]);
    return 2;
  }
  /* RTLD_NOW resolves the symbols at load, so an unresolved one is reported here and not in a
     later call. */
  void *module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
    return 1;
  }
  teststat_fn *teststat = (teststat_fn *)dlsym(module, "teststat_");
  generx_fn *generx = (generx_fn *)dlsym(module, "generx_");
  if (!teststat || !generx) {
    fprintf(stderr, "%s does not export teststat_ and generx_\n", argv[1]);
    return 1;
  }
  printf("loaded %s\n\n", argv[1]);

  static const double x3[] = {1, 2, 3};
  static const double ones[] = {1, 1, 1};
  static const double alternating[] = {1, -1, 1};
  /* The pair products are 1*2, 1*3 and 2*3. Their sum is 11 and the root of 4 + 9 + 36 is 7. */
  show_teststat(teststat, "pair terms 2, 3, 6; expect 11/7", x3, 3, 1, ones);
  /* The sign products of e are -1, 1 and -1, so the sum becomes -2 + 3 - 6 = -5 over the same 7. */
  show_teststat(teststat, "pair terms -2, 3, -6; expect -5/7", x3, 3, 1, alternating);
  static const double tenth[] = {0.1, 0.1};
  static const double e_tenth[] = {0.1, 0.7};
  /* With one pair the exact ratio is 1, so the expected last-bit difference comes from rounding
     alone. */
  show_teststat(teststat, "expect 1 - 2^-53, not 1", tenth, 2, 1, e_tenth);
  /* One row forms no pair, so both sums are zero and 0/0 gives NaN. */
  show_teststat(teststat, "one row: expect NaN", x3, 1, 1, ones);

  static const double z[] = {1, 2, 3, 4};
  static const double w[] = {0.5, 0.25};
  static const double base[] = {10, 20, 30};
  /* The first output is 10 + 0.5*1 + 0.25*2 = 11, and the next window starts at z[1]: 20 + 0.5*2 +
     0.25*3 = 21.75. */
  show_generx(generx, "expect (11, 21.75, 32.5)", z, w, base, 3, 2);
  show_generx(generx, "q = 0: expect a copy of base", z, w, base, 3, 0);

  enum { N = 6, P = 3, M = 8, Q = 3 };
  /* The fixed seed and the order of the fills below decide the data; reordering them changes the
     printed digits. */
  uint64_t state = 20261220;
  double xr[N * P], er[N], zr[M + Q - 1], wr[Q], br[M];
  for (int i = 0; i < N * P; ++i) xr[i] = next_uniform(&state);
  for (int i = 0; i < N; ++i) er[i] = next_uniform(&state);
  for (int i = 0; i < M + Q - 1; ++i) zr[i] = next_uniform(&state);
  for (int i = 0; i < Q; ++i) wr[i] = next_uniform(&state);
  for (int i = 0; i < M; ++i) br[i] = next_uniform(&state);
  show_teststat(teststat, "random data", xr, N, P, er);
  show_generx(generx, "random data", zr, wr, br, M, Q);

  /* The two function pointers are invalid once the module is unloaded, so this follows the last
     call. */
  dlclose(module);
  return 0;
}
