// What every library builds from the instruction-set list (isa_registry.h):
// each path's tuning, the fan-outs over paths and L2 classes that fill the
// dispatch tables, the check each per-instruction-set unit makes of its own
// flags, and the one split between ELF's load-time choice and PE's per-call
// one.
#pragma once

#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "cpu_features.h"
#include "isa_registry.h"
#include "tuning.h"

namespace kovra {

namespace tuning {
// The tuning struct of an instruction set's path (tuning.h).
template <Path kPath>
struct ForPath;
#define KOVRA_TUNING_FOR_PATH(path, tuning_struct, feature, flags) \
  template <>                                                      \
  struct ForPath<Path::path> {                                     \
    using type = tuning_struct;                                    \
  };
KOVRA_ISA_LIST(KOVRA_TUNING_FOR_PATH)
#undef KOVRA_TUNING_FOR_PATH
template <Path kPath>
using For = typename ForPath<kPath>::type;
}  // namespace tuning

template <int kValue>
using IntConstant = std::integral_constant<int, kValue>;
template <Path kValue>
using PathConstant = std::integral_constant<Path, kValue>;

// {make(IntConstant<0>), ..., make(IntConstant<kL2Classes - 1>)}: one entry
// per cache class (tuning::kL2ClassBytes), so that a new class is one entry
// there and every table grows with it.
template <class Make, std::size_t... C>
constexpr auto per_l2_class(Make make, std::index_sequence<C...>) {
  return std::array{make(IntConstant<static_cast<int>(C)>{})...};
}
template <class Make>
constexpr auto per_l2_class(Make make) {
  return per_l2_class(make, std::make_index_sequence<tuning::kL2Classes>());
}

// {make(PathConstant<Path::scalar>), ...}: one entry per path, indexed by Path.
template <class Make, std::size_t... P>
constexpr auto per_path(Make make, std::index_sequence<P...>) {
  return std::array{make(PathConstant<static_cast<Path>(P)>{})...};
}
template <class Make>
constexpr auto per_path(Make make) {
  return per_path(make, std::make_index_sequence<kPathCount>());
}

// The features a dispatcher goes by: CPUID and XGETBV, once, in an ELF
// resolver; libgcc's CPU model on PE, where there is no resolver.
inline CpuFeatures dispatch_cpu_features() {
#if defined(__ELF__)
  return detect_cpu_features();
#else
  return runtime_cpu_features();
#endif
}

// Any call's cache class where none is read (the DLLs' small calls).
template <class... Args>
constexpr int unknown_l2_class(Args...) {
  return tuning::kL2ClassUnknown;
}

}  // namespace kovra

// A dispatched routine `ret name params`, forwarding `args` to the kernel
// choose(CpuFeatures, int l2_class) returns.
//
// ELF: an IFUNC symbol. The dynamic loader runs the resolver once, while it
// relocates the library (linked with -z now), and writes the chosen address
// into the read-only-after-relocation GOT: no call pays for CPUID, and the
// library holds no mutable state of its own. The resolver is extern "C" so
// that the ifunc attribute can name it.
//
// PE has no IFUNC: each call reads libgcc's CPU model, which its start-up
// code filled once per process, and takes the cache class pe_l2_class(args)
// gives. A CPUID per call would cost more than a small call itself (it traps
// to the hypervisor in a virtual machine), so a routine reads the cache sizes
// there only for calls large enough to pay for it, or never
// (unknown_l2_class).
#if defined(__ELF__)
#define KOVRA_DISPATCHED(ret, name, params, args, resolver, choose, pe_l2_class)           \
  extern "C" __attribute__((used)) auto resolver()->ret(*) params {                        \
    return choose(::kovra::detect_cpu_features(),                                          \
                  ::kovra::tuning::l2_class(::kovra::detect_cache_sizes().l2));            \
  }                                                                                        \
  ret name params __attribute__((ifunc(#resolver)));
#else
#define KOVRA_DISPATCHED(ret, name, params, args, resolver, choose, pe_l2_class) \
  ret name params { return choose(::kovra::runtime_cpu_features(), pe_l2_class args) args; }
#endif

namespace kovra {

// A routine's preference list (fastest first) names every path exactly once
// and ends with Path::scalar, which every processor runs: a path added to the
// registry cannot be left out of a routine's choice.
template <std::size_t N>
constexpr bool names_every_path_once(const Path (&preference)[N]) {
  if (N != static_cast<std::size_t>(kPathCount) || preference[N - 1] != Path::scalar) return false;
  for (std::size_t i = 0; i < N; ++i)
    for (std::size_t j = i + 1; j < N; ++j)
      if (preference[i] == preference[j]) return false;
  return true;
}

}  // namespace kovra
