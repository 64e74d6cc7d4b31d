// Differential fuzzing of generx_: every kernel this CPU has and the exported
// routine against the scalar reference, bit for bit, with base and out
// separate or the same array. Arrays have exactly the stated lengths
// (m + q - 1, q, m), so AddressSanitizer reports any access outside them.
#include "decode.h"
#include "kernels.h"
#include "kovra.h"

using namespace kovra_fuzz;

namespace {

void check(const char* path, const Array& got, const Array& want, bool nan_inputs) {
  for (std::size_t i = 0; i < want.size(); ++i)
    if (!same(got[i], want[i], nan_inputs))
      mismatch("generx", path, "an output", got[i], want[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Decoder in(data, size);
  const std::int32_t m = in.shape();
  const std::int32_t q = in.shape();
  const bool in_place = (in.byte() & 1) != 0;
  in.begin_values();
  // q <= 0 reads neither z nor w, so they are then null, as a caller may pass them.
  const std::int64_t z_count = m > 0 && q > 0 ? std::int64_t{m} + q - 1 : 0;
  const Array z = in.array(z_count);
  const Array w = in.array(q);
  const Array base = in.array(m);
  const double* zp = q > 0 ? z.data() : nullptr;
  const double* wp = q > 0 ? w.data() : nullptr;

  // m <= 0 is the exported routine's alone: nothing is read or written.
  if (m <= 0) {
    generx_(nullptr, nullptr, nullptr, &m, &q, nullptr);
    return 0;
  }
  Array want(static_cast<std::size_t>(m));
  kovra::generx_reference(zp, wp, base.data(), m, q, want.data());
  const bool nan_inputs = any_nan(z) || any_nan(w) || any_nan(base);

  // Runs one path with out separate from base, or out == base.
  const auto run = [&](auto&& call) {
    Array out = in_place ? base : Array(base.size());
    call(in_place ? out.data() : base.data(), out.data());
    return out;
  };
  static const kovra::CpuFeatures cpu = kovra::detect_cpu_features();
  for (int i = 0; i < static_cast<int>(kovra::Path::count); ++i) {
    const auto path = static_cast<kovra::Path>(i);
    if (!kovra::path_supported(path, cpu)) continue;
    check(kovra::path_name(path), run([&](const double* b, double* out) {
            kovra::generx_kernel(path)(zp, wp, b, m, q, out);
          }),
          want, nan_inputs);
  }
  // The full-width processors' variant, made of the AVX2 and AVX-512 kernels.
  if (cpu.avx2 && cpu.avx512f)
    check("full_width", run([&](const double* b, double* out) {
            kovra::full_width::generx(zp, wp, b, m, q, out);
          }),
          want, nan_inputs);
  check("exported", run([&](const double* b, double* out) { generx_(zp, wp, b, &m, &q, out); }),
        want, nan_inputs);
  return 0;
}
