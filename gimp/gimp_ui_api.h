// libgimpui and GTK 2, whose headers are C and are not held to our warning flags.
#pragma once

#if defined(__GNUC__)
#pragma GCC system_header
#endif

#include <libgimp/gimp.h>
#include <libgimp/gimpui.h>
