// Prints the shared exact cases (tests/exact_cases.h) as R calls, one per
// case, for the test that runs them through the R package and through the
// standalone module:
//   teststat_case("name", n, p, x = c("hex", ...), e = c(...), expected = "hex")
//   generx_case("name", m, q, z = c(...), w = c(...), base = c(...), expected = c(...))
// Every double is written as the 16 hex digits of its bits, so nothing is
// lost to decimal printing.
#include <cinttypes>
#include <cstdio>

#include "exact_cases.h"

namespace {

void print_bits(const char* label, const double* v, long count) {
  std::printf(", %s = c(", label);
  for (long i = 0; i < count; ++i)
    std::printf("%s\"%016" PRIx64 "\"", i ? ", " : "", kovra_cases::bits(v[i]));
  std::printf(")");
}

long at_least_zero(long v) { return v > 0 ? v : 0; }

}  // namespace

int main() {
  for (const auto& c : kovra_cases::kTeststatCases) {
    std::printf("teststat_case(\"%s\", %" PRId32 "L, %" PRId32 "L", c.name, c.n, c.p);
    // What the routine reads: x and e only from two rows on, x only with columns.
    const long rows = c.n >= 2 ? c.n : 0;
    print_bits("x", c.x, rows * at_least_zero(c.p));
    print_bits("e", c.e, rows);
    std::printf(", expected = \"%016" PRIx64 "\")\n", c.expected);
  }
  for (const auto& c : kovra_cases::kGenerxCases) {
    std::printf("generx_case(\"%s\", %" PRId32 "L, %" PRId32 "L", c.name, c.m, c.q);
    const long window = at_least_zero(c.q);
    print_bits("z", c.z, window ? at_least_zero(c.m) + window - 1 : 0);
    print_bits("w", c.w, window);
    print_bits("base", c.base, at_least_zero(c.m));
    print_bits("expected", c.expected, at_least_zero(c.m));
    std::printf(")\n");
  }
  return 0;
}
