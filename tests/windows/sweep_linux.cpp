// kovra_sweep_linux: the shared sweep through libkovra.so, printing the same
// digest line as `kovra_win_host --digest` does through KOVRA.dll; it fails
// when the digest is not the committed one.
#include <cinttypes>
#include <cstdio>

#include "kovra.h"
#include "support/sweep.h"

int main() {
  const std::uint64_t digest = kovra_sweep::digest(kovra_sweep::run(teststat_, generx_));
  std::printf("sweep digest %016" PRIx64 "\n", digest);
  return digest == kovra_sweep::kDigest ? 0 : 1;
}
