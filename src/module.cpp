// The module's entry routine. On ELF there is none: the loader maps the module
// and runs nothing of ours. On Windows the C runtime calls DllMain for each of
// the four notifications; the module acquires nothing at load, so there is
// nothing to set up or release and every notification succeeds.
#if defined(_WIN32)
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif
