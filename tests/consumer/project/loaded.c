/*
 * A program that links nothing of KOVRA and loads the installed module at
 * run time, as R and Python do:
 *   kovra_loaded [/path/to/libkovra.so.1]
 * (the CMake build compiles in the imported target's file as the default).
 */
#include <dlfcn.h>

#include "worked.h"

int main(int argc, char **argv) {
#ifdef KOVRA_MODULE_FILE
  const char *path = argc > 1 ? argv[1] : KOVRA_MODULE_FILE;
#else
  if (argc < 2) {
    fprintf(stderr, "usage: %s /path/to/libkovra.so.1\n", argv[0]);
    return 2;
  }
  const char *path = argv[1];
#endif
  void *module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    fprintf(stderr, "dlopen %s: %s\n", path, dlerror());
    return 1;
  }
  kovra_teststat_fn *teststat;
  kovra_generx_fn *generx;
  /* POSIX's way to turn dlsym's void * into a function pointer. */
  *(void **)&teststat = dlsym(module, "teststat_");
  *(void **)&generx = dlsym(module, "generx_");
  if (!teststat || !generx) {
    fprintf(stderr, "%s lacks teststat_ or generx_\n", path);
    return 1;
  }
  printf("loaded %s\n", path);
  int wrong = kovra_check_worked(teststat, generx);
  dlclose(module);
  return wrong ? 1 : 0;
}
