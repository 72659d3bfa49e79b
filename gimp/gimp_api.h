// libgimp, GEGL and babl, whose headers are C and are not held to our warning flags.
#pragma once

#if defined(__GNUC__)
#pragma GCC system_header
#endif

#include <libgimp/gimp.h>
// GEGL's tiles, tile sources and backends (an open hands the layer's backend whole tiles
// itself), declared in the order this header includes them; gegl-tile.h declares its functions
// without C linkage of its own.
extern "C" {
#include <gegl-buffer-backend.h>
}
