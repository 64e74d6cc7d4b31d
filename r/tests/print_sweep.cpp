// The shared sweep (tests/support/sweep.h) for R, which has no 64-bit
// integers to rebuild its generator or its digest with:
//   print_sweep           prints each call's inputs as an R call,
//                           sweep_teststat(n, p, x = c("hex", ...), e = c(...))
//                           sweep_generx(m, q, z = c(...), w = c(...), base = c(...))
//                         every double as the 16 hex digits of its bits;
//   print_sweep --check F reads the outputs' bits from F, one hex value a
//                         line in call order, and fails unless their digest
//                         is the committed one.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "support/sweep.h"

namespace {

void print_bits(const char* label, const double* v, std::int64_t count) {
  std::printf(", %s = c(", label);
  for (std::int64_t i = 0; i < count; ++i)
    std::printf("%s\"%016" PRIx64 "\"", i ? ", " : "", kovra_test::bits(v[i]));
  std::printf(")");
}

int print_inputs() {
  kovra_sweep::run(
      [](const double* x, const std::int32_t* n, const std::int32_t* p, const double* e,
         double* stat) {
        std::printf("sweep_teststat(%" PRId32 "L, %" PRId32 "L", *n, *p);
        print_bits("x", x, std::int64_t{*n} * *p);
        print_bits("e", e, *n);
        std::printf(")\n");
        *stat = 0.0;
      },
      [](const double* z, const double* w, const double* base, const std::int32_t* m,
         const std::int32_t* q, double* out) {
        std::printf("sweep_generx(%" PRId32 "L, %" PRId32 "L", *m, *q);
        print_bits("z", z, *m + *q - 1);
        print_bits("w", w, *q);
        print_bits("base", base, *m);
        std::printf(")\n");
        for (std::int32_t i = 0; i < *m; ++i) out[i] = 0.0;
      });
  return 0;
}

int check_outputs(const char* path) {
  std::FILE* f = std::fopen(path, "r");
  if (f == nullptr) {
    std::fprintf(stderr, "cannot read %s\n", path);
    return 2;
  }
  std::vector<std::uint64_t> bits;
  std::uint64_t v = 0;
  while (std::fscanf(f, "%" SCNx64, &v) == 1) bits.push_back(v);
  std::fclose(f);
  const std::uint64_t digest = kovra_sweep::digest(bits);
  std::printf("sweep digest %016" PRIx64 " over %zu values (committed %016" PRIx64 ")\n", digest,
              bits.size(), kovra_sweep::kDigest);
  return digest == kovra_sweep::kDigest ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) return print_inputs();
  if (argc == 3 && std::strcmp(argv[1], "--check") == 0) return check_outputs(argv[2]);
  std::fprintf(stderr, "usage: print_sweep [--check OUTPUTS]\n");
  return 2;
}
