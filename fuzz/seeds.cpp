// Seeds small enough to mutate quickly. The geometry classes are drawn from the column height
// of the build (30000 lines; a few in the small-column fuzz build), so each class means the same
// grid in both: several columns come from frames a fraction of a column high.
#include "seeds.h"

#include <algorithm>
#include <string>

#include "tools/krlgen.h"
#include "tests/support/reference.h"

namespace krlfuzz {

namespace {
constexpr int32_t kLines = krlref::kLinesPerColumn;

// A frame geometry with the fields a save carries set to values that show them.
krlgen::Trailer SeedTrailer(int32_t width, int32_t height, int32_t leading, int32_t frames) {
    krlgen::Trailer t = krlgen::Geometry(static_cast<int16_t>(width), static_cast<int16_t>(height),
                                         static_cast<int16_t>(leading), frames);
    t.duration = 1234;
    t.framesPerSec = 25;
    t.spare[0] = 0x11;
    t.spare[9] = 0x99;
    return t;
}

// The first framesHeld frames of t, then its 36-byte trailer without the zero run before it
// (a reader takes the trailer from the last 36 bytes): a file of a wide frame stays small.
std::vector<uint8_t> Held(const krlgen::Trailer& t, int32_t framesHeld) {
    krlgen::Trailer held = t;
    held.numFrames = framesHeld;
    std::vector<uint8_t> file = krlgen::MakeFile(held, 0, 0);
    file.resize(file.size() - 36);
    const std::vector<uint8_t> trailer = krlgen::EncodeTrailer(t);
    file.insert(file.end(), trailer.begin(), trailer.end());
    return file;
}
} // namespace

std::vector<Seed> SeedFiles() {
    std::vector<Seed> seeds;
    auto add = [&](const char* name, const krlgen::Trailer& t) { seeds.push_back({name, krlgen::MakeFile(t), true}); };
    add("one-frame", SeedTrailer(4, std::min(3, kLines - 1), 1, 1));
    add("one-column", SeedTrailer(3, 2, 0, std::min(5, kLines / 2)));
    // A third of a column a frame: 6 frames fill two columns of three.
    const int32_t third = kLines / 3;
    add("several-columns", SeedTrailer(1, third > 1 ? third - 1 : third, third > 1 ? 1 : 0, 6));
    // Frames 2 pixels wide, narrower than the gap, in one grid row of two columns.
    add("narrow-frames", SeedTrailer(2, kLines / 2, 0, 2));
    // 5 frames of at most 4 per column: 2 columns of 3 rows, the last cell empty.
    add("empty-end-of-row", SeedTrailer(1, kLines / 4, 0, 5));

    // The 16-bit edges: frames one line high at the widths where width + gap and the image width
    // reach 32767 (whole files of 64 to 128 KB: the trailer follows the frame without its zero
    // run), and a grid of one-line frames 63 pixels wide in 449 columns, 32767 pixels in all,
    // whose file holds its first grid row and then ends (every frame would be 449 x 30000 of
    // them, or 449 x the column height of the small-column build).
    for (int32_t width : {16378, 16379, 32757, 32767})
        seeds.push_back({"width-" + std::to_string(width), Held(SeedTrailer(width, 1, 0, 1), 1), true});
    seeds.push_back({"grid-32767-wide", Held(SeedTrailer(63, 1, 0, 449 * kLines), 449), false});
    return seeds;
}

} // namespace krlfuzz
