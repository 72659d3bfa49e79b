/* Compiles the host records as C, so their layout checks run for every pointer width this
 * compiler targets (the CI also builds this file with -m32). */
#include "host_interface.h"

int krl_layout_check_formatrecord_size(void) { return (int)sizeof(FormatRecord); }
