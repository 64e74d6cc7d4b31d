/* A C program linked against the installed module. */
#include <kovra.h>

#include "worked.h"

int main(void) { return kovra_check_worked(teststat_, generx_) ? 1 : 0; }
