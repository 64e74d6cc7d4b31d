// The instruction sets every library dispatches to, written once. Each entry
// is X(path, tuning, feature, flags):
//   path     the Path enumerator, the namespace of its kernels in every
//            library and the suffix of its units (isa_<path>.cpp ...);
//   tuning   its struct in tuning.h (lane count, unrolls, tiles, prefetch);
//   feature  the CpuFeatures field that says the processor and the OS allow it;
//   flags    the compiler flags of its units, and only of its units.
// Listed in the order of what they need; Path::scalar, the portable
// reference every processor runs, comes before them all. cmake/isa_units.cmake
// reads this list for the build's per-instruction-set units, and a test checks
// that r/kovra/src/Makevars builds the same units with the same flags, so the
// entries keep to one line each and to this exact form.
//
// Never -mfma: GCC fuses a multiply and the add that follows it whenever FMA
// is enabled, and -ffp-contract=off is the only guard. -mavx512f implies FMA,
// so the AVX-512 units rely on that flag alone.
#pragma once

#define KOVRA_ISA_LIST(X)              \
  X(sse2, Sse2, sse2, "")              \
  X(avx2, Avx2, avx2, "-mavx2")        \
  X(avx512, Avx512, avx512f, "-mavx512f")
