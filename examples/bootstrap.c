/*
 * The worked example: is a response related to a set of covariates?
 *
 * The covariates are moving averages of one noise series (generx_), the
 * response depends weakly on the first of them, and the statistic asks
 * whether the rows of x are aligned by the residuals e of the null model
 * (here: the centred response). A multiplier bootstrap gives the p-value:
 * the residuals are redrawn as e_a * g_a with random signs g_a, B times in
 * one teststat_batch_ call, and the observed |stat| is ranked among the B
 * bootstrap values.
 *
 * The data come from a small generator of our own, so the example prints
 * the same digits on every machine.
 */
#include <kovra.h>
#include <kovra_batch.h>

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

enum { N = 400, P = 6, Q = 4, B = 999, LDE = B + 9 };

static uint64_t next_bits(uint64_t *state) {   /* splitmix64 */
  uint64_t z = (*state += 0x9e3779b97f4a7c15u);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

/* Roughly standard normal: twelve uniforms on [0, 1) minus 6, summed in a
   fixed order with no library call, so every machine gets the same bits. */
static double next_noise(uint64_t *state) {
  double sum = -6.0;
  for (int k = 0; k < 12; ++k) sum += (double)(next_bits(state) >> 11) * 0x1.0p-53;
  return sum;
}

int main(void) {
  static double x[N * P], z[N + Q - 1], base[N], y[N], e[N];
  static double g_e[(size_t)LDE * N], boot[B], work[B];
  uint64_t state = 2026;

  /* Column k of x: base 0 plus an MA(Q) window over fresh noise, its
     weights falling off with the lag. */
  const double w[Q] = {1.0, 0.75, 0.5, 0.25};
  const int32_t m = N, q = Q, n = N, p = P, lde = LDE, b = B;
  for (int i = 0; i < N; ++i) base[i] = 0.0;
  for (int k = 0; k < P; ++k) {
    for (int i = 0; i < N + Q - 1; ++i) z[i] = next_noise(&state);
    generx_(z, w, base, &m, &q, x + (size_t)k * N);
  }

  /* The response: a weak effect of the first covariate plus noise. Under
     the null model (no effect) its residuals are the centred response. */
  double mean = 0.0;
  for (int i = 0; i < N; ++i) {
    y[i] = 0.1 * x[i] + next_noise(&state);
    mean += y[i];
  }
  mean /= N;
  for (int i = 0; i < N; ++i) e[i] = y[i] - mean;

  double stat;
  teststat_(x, &n, &p, e, &stat);

  /* Replicate j's weights e_a * g_a with random signs g_a, at g_e[j + a*LDE]. */
  for (int a = 0; a < N; ++a)
    for (int j = 0; j < B; ++j)
      g_e[j + (size_t)a * LDE] = (next_bits(&state) >> 63) ? e[a] : -e[a];
  teststat_batch_(x, &n, &p, g_e, &lde, &b, boot, work);

  int as_large = 0;
  for (int j = 0; j < B; ++j) as_large += fabs(boot[j]) >= fabs(stat);
  double p_value = (1.0 + as_large) / (B + 1.0);

  printf("KOVRA worked example: n = %d rows, p = %d moving-average covariates (order %d)\n",
         N, P, Q);
  printf("statistic = %.6f\n", stat);
  printf("p-value   = %.4f  (multiplier bootstrap, %d random-sign replicates)\n", p_value, B);
  return EXIT_SUCCESS;
}
