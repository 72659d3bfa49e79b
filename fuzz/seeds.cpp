// Seeds small enough to mutate quickly; the classes that need many grid lines (several
// columns) use frames one pixel wide.
#include "seeds.h"

#include "krlgen.h"

namespace krlfuzz {

namespace {
// A frame geometry with the fields a save carries set to values that show them.
krlgen::Trailer SeedTrailer(int16_t width, int16_t height, int16_t leading, int32_t frames) {
    krlgen::Trailer t = krlgen::Geometry(width, height, leading, frames);
    t.duration = 1234;
    t.framesPerSec = 25;
    t.spare[0] = 0x11;
    t.spare[9] = 0x99;
    return t;
}
} // namespace

std::vector<Seed> SeedFiles() {
    std::vector<Seed> seeds;
    auto add = [&](const char* name, const krlgen::Trailer& t) { seeds.push_back({name, krlgen::MakeFile(t)}); };
    add("one-frame", SeedTrailer(4, 3, 1, 1));
    add("one-column", SeedTrailer(3, 2, 0, 5));
    // 30000 / 10000 = 3 frames per column: 6 frames fill two columns of three.
    add("several-columns", SeedTrailer(1, 9999, 1, 6));
    // Frames 2 pixels wide, narrower than the gap, in one grid row of two columns.
    add("narrow-frames", SeedTrailer(2, 15000, 0, 2));
    // 5 frames of at most 4 per column: 2 columns of 3 rows, the last cell empty.
    add("empty-end-of-row", SeedTrailer(1, 7500, 0, 5));
    return seeds;
}

} // namespace krlfuzz
