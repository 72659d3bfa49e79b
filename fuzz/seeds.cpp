// Seeds small enough to mutate quickly; the classes that need many grid lines (several
// columns) use frames one pixel wide.
#include "seeds.h"

#include "krlgen.h"

namespace krlfuzz {

namespace {
krlgen::Trailer Geometry(int32_t frames, int16_t width, int16_t height, int16_t leading) {
    krlgen::Trailer t;
    t.numFrames = frames;
    t.width = width;
    t.height = height;
    t.leading = leading;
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
    add("one-frame", Geometry(1, 4, 3, 1));
    add("one-column", Geometry(5, 3, 2, 0));
    // 30000 / 10000 = 3 frames per column: 6 frames fill two columns of three.
    add("several-columns", Geometry(6, 1, 9999, 1));
    // Frames 2 pixels wide, narrower than the gap, in one grid row of two columns.
    add("narrow-frames", Geometry(2, 2, 15000, 0));
    // 5 frames of at most 4 per column: 2 columns of 3 rows, the last cell empty.
    add("empty-end-of-row", Geometry(5, 1, 7500, 0));
    return seeds;
}

} // namespace krlfuzz
