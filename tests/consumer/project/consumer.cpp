// A C++ program linked against the installed module: kovra.h must give the
// routines C linkage, or this fails to link.
#include <kovra.h>

#include "worked.h"

int main() { return kovra_check_worked(teststat_, generx_) ? 1 : 0; }
