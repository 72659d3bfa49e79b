// The generator's trailer (krlgen::Trailer) and the module's record of it (TKinoRelle, the
// revert block's layout in platform/kinogrid.h), field by field: the one mapping between the two,
// for the tests that plant a revert block or read one back. Needs the module's records on the
// include path.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/kinorelle.h"
#include "tools/krlgen.h"

namespace krltest {

// Copies every field of one record to the other (the signature between int32 and uint32).
template <class From, class To>
void CopyTrailerFields(const From& from, To& to) {
    static_assert(sizeof from.spare == 10 && sizeof to.spare == 10);
    to.signature = static_cast<decltype(to.signature)>(from.signature);
    to.numFrames = from.numFrames;
    to.duration = from.duration;
    to.width = from.width;
    to.height = from.height;
    to.leading = from.leading;
    to.framesPerSec = from.framesPerSec;
    to.vskip = from.vskip;
    to.rows = from.rows;
    to.columns = from.columns;
    std::memcpy(to.spare, from.spare, sizeof to.spare);
}

inline TKinoRelle RecordOf(const krlgen::Trailer& t) {
    TKinoRelle r{};
    CopyTrailerFields(t, r);
    return r;
}

inline krlgen::Trailer TrailerOf(const TKinoRelle& r) {
    krlgen::Trailer t;
    CopyTrailerFields(r, t);
    return t;
}

// The revert block a successful open leaves for t: the record in memory byte order.
inline std::vector<uint8_t> RevertBlockFor(const krlgen::Trailer& t) {
    const TKinoRelle r = RecordOf(t);
    std::vector<uint8_t> bytes(sizeof r);
    std::memcpy(bytes.data(), &r, sizeof r);
    return bytes;
}

// A revert block read back as a record; a block of another size gives a zeroed record.
inline TKinoRelle RecordFromBlock(const std::vector<uint8_t>& bytes) {
    TKinoRelle r{};
    if (bytes.size() == sizeof r)
        std::memcpy(&r, bytes.data(), sizeof r);
    return r;
}

} // namespace krltest
