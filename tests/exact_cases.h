// Hand-worked cases with exact expected bits, shared by every host test
// (Linux dlopen, the Windows host under wine). Plain data, C++20.
#pragma once

#include <bit>
#include <cstdint>

#include "support/support.h"

namespace kovra_cases {

using kovra_test::bits;
using kovra_test::kDefaultNan;

struct TeststatCase {
  const char* name;
  std::int32_t n, p;
  const double* x;  // column-major, n * p values
  const double* e;  // n values
  std::uint64_t expected;
};

struct GenerxCase {
  const char* name;
  std::int32_t m, q;
  const double* z;     // m + q - 1 values
  const double* w;     // q values
  const double* base;  // m values
  const double* expected;
};

inline constexpr double x123[] = {1, 2, 3};
inline constexpr double e111[] = {1, 1, 1};
inline constexpr double e1m11[] = {1, -1, 1};
inline constexpr double x_tenth[] = {0.1, 0.1};
inline constexpr double e_tenth[] = {0.1, 0.7};
inline constexpr double x23[] = {2, 3};
inline constexpr double e1m1[] = {1, -1};
inline constexpr double x_zero_e[] = {1, 2, 3, 4, 5, 6};  // 3 x 2
inline constexpr double e_zero_row[] = {2, 0, -1};
// Rows a = (1, 1, 1, 1), b = (2^60, 1, -2^60, 1), c = (0, 1, 0, 0). In column
// order g(a,b) = ((2^60 + 1) - 2^60) + 1 = 1 (the first 1 is lost: an ulp of
// 2^60 is 2^8); reversed or pairwise orders give 0 or 2. g(a,c) = g(b,c) = 1,
// so num = den = 3 and stat = 3 / sqrt(3).
inline constexpr double x_order[] = {1, 0x1p60, 0, 1, 1, 1, 1, -0x1p60, 0, 1, 1, 0};
inline constexpr double e_order[] = {1, 1, 1};

inline constexpr TeststatCase kTeststatCases[] = {
    // pair terms 2, 3, 6: num 11, den 49
    {"pair_terms_2_3_6", 3, 1, x123, e111, bits(11.0 / 7.0)},
    // pair terms -2, 3, -6: num -5, den 49
    {"pair_terms_m2_3_m6", 3, 1, x123, e1m11, bits(-5.0 / 7.0)},
    // the left-to-right denominator rounds to 1 - 2^-53; squaring the
    // numerator term instead would give exactly 1
    {"left_to_right_denominator", 2, 1, x_tenth, e_tenth, 0x3FEFFFFFFFFFFFFFu},
    {"single_pair_is_minus_one", 2, 1, x23, e1m1, bits(-1.0)},
    // rows 1,2 and 2,3 vanish with e_2 = 0; only the pair (1,3) remains,
    // g = 1*3 + 4*6 = 27, term 27 * 2 * -1 = -54, stat -54 / 54
    {"row_with_zero_e_adds_nothing", 3, 2, x_zero_e, e_zero_row, bits(-1.0)},
    {"inner_product_in_column_order", 3, 4, x_order, e_order, bits(3.0 / __builtin_sqrt(3.0))},
    {"one_row_is_nan", 1, 1, x123, e111, kDefaultNan},
    {"zero_columns_is_nan", 3, 0, x123, e111, kDefaultNan},
    {"negative_columns_is_nan", 3, -4, x123, e111, kDefaultNan},
};

inline constexpr double z1234[] = {1, 2, 3, 4};
inline constexpr double w_half_quarter[] = {0.5, 0.25};
inline constexpr double base102030[] = {10, 20, 30};
inline constexpr double out_worked[] = {11, 21.75, 32.5};
inline constexpr double w_two[] = {2};
inline constexpr double out_q1[] = {12, 24, 36};
// w = z = 1 + 2^-52 and base = -(1 + 2^-51): the rounded product cancels the
// base to +0; a fused multiply-add would leave 2^-104.
inline constexpr double z_fma[] = {1 + 0x1p-52};
inline constexpr double w_fma[] = {1 + 0x1p-52};
inline constexpr double base_fma[] = {-(1 + 0x1p-51)};
inline constexpr double out_fma[] = {0.0};
// base 1, then +2^53 and -2^53: in window order 1 + 2^53 rounds to 2^53 and
// the result is 0; any other order keeps the 1.
inline constexpr double z_order[] = {0x1p53, -0x1p53};
inline constexpr double w_ones[] = {1, 1};
inline constexpr double base_one[] = {1};
inline constexpr double out_order[] = {0.0};

inline constexpr GenerxCase kGenerxCases[] = {
    {"worked_window", 3, 2, z1234, w_half_quarter, base102030, out_worked},
    {"window_of_one", 3, 1, z1234, w_two, base102030, out_q1},
    {"zero_window_copies_base", 3, 0, nullptr, nullptr, base102030, base102030},
    {"negative_window_copies_base", 3, -2, nullptr, nullptr, base102030, base102030},
    {"product_rounded_before_add", 1, 1, z_fma, w_fma, base_fma, out_fma},
    {"terms_added_in_window_order", 1, 2, z_order, w_ones, base_one, out_order},
};

}  // namespace kovra_cases
