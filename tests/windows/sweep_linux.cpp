// kovra_sweep_linux: the shared sweep through libkovra.so, printing the same
// digest line as `kovra_win_host --digest` does through KOVRA.dll.
#include <cinttypes>
#include <cstdio>

#include "kovra.h"
#include "sweep.h"

int main() {
  std::printf("sweep digest %016" PRIx64 "\n",
              kovra_sweep::digest(kovra_sweep::run(teststat_, generx_)));
  return 0;
}
