/* Checked arithmetic for turning trailer fields into sizes, offsets and image dimensions:
 * everything is computed in 64 bits first and tested against the width it must fit. */
#ifndef KRL_CORE_CHECKED_H
#define KRL_CORE_CHECKED_H

#include <stdint.h>

inline bool FitsInt16(int64_t v) { return v >= INT16_MIN && v <= INT16_MAX; }
inline bool FitsInt32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

/* a * b into *out when the product fits an int32 (operands at most 32 bits wide). */
inline bool CheckedMul32(int64_t a, int64_t b, int32_t* out) {
    int64_t p = a * b;
    if (!FitsInt32(p))
        return false;
    *out = static_cast<int32_t>(p);
    return true;
}

#endif
