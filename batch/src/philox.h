/*
 * philox.h - the signs of teststat_flip_'s replicates: Philox4x64-10, the
 * counter-based generator of Random123 (numpy ships the same one as
 * numpy.random.Philox), and the rule that turns its output into one sign
 * per row and replicate.
 *
 * Row a of replicate r takes its sign from the block for key (seed, 0) and
 * counter (r, a / 256, 0, 0): of the block's four 64-bit words, word
 * (a % 256) / 64, bit a % 64; a set bit means -1. A sign depends on
 * (seed, r, a) alone, so the first n rows of any larger n are the same and
 * any range of replicates can be recomputed anywhere from the seed.
 *
 * Plain C as well as C++ (the R package's C glue includes it): static
 * inline functions, no state, nothing allocated. unsigned __int128 gives
 * the 64 x 64 -> 128-bit products (GCC and Clang on x86-64, MinGW included).
 */
#ifndef KOVRA_PHILOX_H
#define KOVRA_PHILOX_H

#include <stdint.h>

/* The 128-bit product type; __extension__ keeps -pedantic C quiet about it. */
__extension__ typedef unsigned __int128 kovra_flip_u128;

/* Rows that one block gives signs for. */
#define KOVRA_FLIP_ROWS_PER_BLOCK 256

/* Philox4x64 with 10 rounds: Random123's multipliers and Weyl constants. */
static inline void kovra_philox4x64_10(const uint64_t counter[4], const uint64_t key[2],
                                       uint64_t out[4]) {
  uint64_t c0 = counter[0], c1 = counter[1], c2 = counter[2], c3 = counter[3];
  uint64_t k0 = key[0], k1 = key[1];
  int round;
  for (round = 0; round < 10; ++round) {
    const kovra_flip_u128 p0 = (kovra_flip_u128)0xD2E7470EE14C6C93u * c0;
    const kovra_flip_u128 p1 = (kovra_flip_u128)0xCA5A826395121157u * c2;
    const uint64_t hi0 = (uint64_t)(p0 >> 64), lo0 = (uint64_t)p0;
    const uint64_t hi1 = (uint64_t)(p1 >> 64), lo1 = (uint64_t)p1;
    c0 = hi1 ^ c1 ^ k0;
    c1 = lo1;
    c2 = hi0 ^ c3 ^ k1;
    c3 = lo0;
    k0 += 0x9E3779B97F4A7C15u;
    k1 += 0xBB67AE8584CAA73Bu;
  }
  out[0] = c0;
  out[1] = c1;
  out[2] = c2;
  out[3] = c3;
}

/* The block of sign words of rows 256c .. 256c + 255 of replicate r: bit
 * (a % 64) of words[(a % 256) / 64] is row a's sign bit. */
static inline void kovra_flip_sign_block(uint64_t seed, uint64_t replicate, uint64_t block,
                                         uint64_t words[4]) {
  const uint64_t counter[4] = {replicate, block, 0, 0};
  const uint64_t key[2] = {seed, 0};
  kovra_philox4x64_10(counter, key, words);
}

/* The word holding row a's sign bit (bit a % 64) for replicate r. */
static inline uint64_t kovra_flip_sign_word(uint64_t seed, uint64_t replicate, uint64_t row) {
  uint64_t words[4];
  kovra_flip_sign_block(seed, replicate, row / KOVRA_FLIP_ROWS_PER_BLOCK, words);
  return words[row % KOVRA_FLIP_ROWS_PER_BLOCK / 64];
}

/* Row a's sign for replicate r: 1 for -1, 0 for +1. */
static inline int kovra_flip_sign_bit(uint64_t seed, uint64_t replicate, uint64_t row) {
  return (int)(kovra_flip_sign_word(seed, replicate, row) >> (row % 64) & 1u);
}

/* The n-by-b matrix of signs of replicates first .. first + b - 1 as +-1.0,
 * column-major: out[a + j * n] is row a's sign in replicate first + j.
 * n <= 0 or b <= 0 writes nothing. One block per 256 rows of a replicate. */
static inline void kovra_flip_signs(uint64_t seed, uint64_t first, int32_t n, int32_t b,
                                    double *out) {
  int64_t j, a;
  for (j = 0; j < b; ++j) {
    double *column = out + j * (int64_t)(n > 0 ? n : 0);
    for (a = 0; a < n; a += KOVRA_FLIP_ROWS_PER_BLOCK) {
      uint64_t words[4];
      int64_t i;
      kovra_flip_sign_block(seed, first + (uint64_t)j, (uint64_t)a / KOVRA_FLIP_ROWS_PER_BLOCK,
                            words);
      for (i = a; i < n && i < a + KOVRA_FLIP_ROWS_PER_BLOCK; ++i)
        column[i] = (words[i % KOVRA_FLIP_ROWS_PER_BLOCK / 64] >> (i % 64) & 1u) ? -1.0 : 1.0;
    }
  }
}

#ifdef __cplusplus
namespace kovra::flip {
inline void signs(uint64_t seed, uint64_t first, int32_t n, int32_t b, double* out) {
  kovra_flip_signs(seed, first, n, b, out);
}
}  // namespace kovra::flip
#endif

#endif /* KOVRA_PHILOX_H */
