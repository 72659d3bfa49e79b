// The PNG checksums, chained as zlib chains them (seed = the value so far): ISA-L's where the
// build has it (several times zlib's speed on the CPUs it supports), zlib's otherwise. The
// combining of two checksums is zlib's everywhere.
#pragma once

#include <zlib.h>
#if KRL_HAVE_ISAL
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#endif

#include <cstddef>
#include <cstdint>

namespace krlcodec {

inline uint32_t Adler32(uint32_t seed, const uint8_t* p, size_t n) {
#if KRL_HAVE_ISAL
    return isal_adler32(seed, p, n);
#else
    return static_cast<uint32_t>(adler32_z(seed, p, n));
#endif
}

inline uint32_t Crc32(uint32_t seed, const uint8_t* p, size_t n) {
#if KRL_HAVE_ISAL
    return crc32_gzip_refl(seed, p, n);
#else
    return static_cast<uint32_t>(crc32_z(seed, p, n));
#endif
}

} // namespace krlcodec
