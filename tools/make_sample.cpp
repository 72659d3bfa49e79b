// Writes a synthetic Kinorelle sequence: a disc circling over a gradient that drifts from frame
// to frame, opaque in the fourth channel so that any viewer shows it as it is. With no options
// it writes the bundled sample; the options make the large sequences the host is measured on.
//   krl_make_sample OUT.krl [--frames N] [--width W] [--height H]
// Frames are written one at a time, so a sequence of any size needs one frame of memory.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "krlgen.h"

namespace {

void Frame(const krlgen::Trailer& t, int k, std::vector<uint8_t>& out) {
    out.clear();
    const double phase = 2.0 * 3.14159265358979 * k / t.numFrames;
    const double radius = std::max(3.0, std::min(t.width, t.height) / 8.0);
    const double cx = t.width / 2.0 + (t.width / 2.0 - radius - 1) * std::cos(phase);
    const double cy = t.height / 2.0 + (t.height / 2.0 - radius - 1) * std::sin(2 * phase);
    for (int y = 0; y < t.height + t.leading; ++y)
        for (int x = 0; x < t.width; ++x) {
            const bool disc = (x - cx) * (x - cx) + (y - cy) * (y - cy) < radius * radius;
            out.push_back(disc ? 250 : static_cast<uint8_t>((x * 3 + k * 6) & 0xFF));
            out.push_back(disc ? 200 : static_cast<uint8_t>(y * 4));
            out.push_back(disc ? 40 : static_cast<uint8_t>(255 - ((x + y + k * 4) & 0xFF)));
            out.push_back(255);
        }
}

} // namespace

int main(int argc, char** argv) {
    krlgen::Trailer t;
    t.numFrames = 40;
    t.width = 80;
    t.height = 60;
    t.framesPerSec = 12;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--frames") == 0 && hasValue)
            t.numFrames = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--width") == 0 && hasValue)
            t.width = static_cast<int16_t>(std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--height") == 0 && hasValue)
            t.height = static_cast<int16_t>(std::atoi(argv[++i]));
        else if (path == nullptr && argv[i][0] != '-')
            path = argv[i];
        else
            path = nullptr, i = argc;
    }
    if (path == nullptr || t.numFrames < 1 || t.width < 1 || t.height < 1) {
        std::fprintf(stderr, "usage: krl_make_sample OUT.krl [--frames N] [--width W] [--height H]\n");
        return 2;
    }
    t.duration = t.numFrames * 1000 / t.framesPerSec;
    int32_t rows = 0, columns = 0;
    krlgen::ExpectedGrid(t.numFrames, t.height + t.leading, &rows, &columns);
    t.rows = static_cast<int16_t>(rows); // as a reader derives them, so a save reproduces the file
    t.columns = static_cast<int16_t>(columns);

    std::FILE* f = std::fopen(path, "wb");
    if (f == nullptr) {
        std::fprintf(stderr, "krl_make_sample: %s: cannot create\n", path);
        return 1;
    }
    std::vector<uint8_t> bytes;
    bool ok = true;
    for (int k = 0; k < t.numFrames && ok; ++k) {
        Frame(t, k, bytes);
        ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    }
    bytes.assign(static_cast<size_t>(t.width) * 64 - 36, 0);
    const std::vector<uint8_t> trailer = krlgen::EncodeTrailer(t);
    bytes.insert(bytes.end(), trailer.begin(), trailer.end());
    ok = ok && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    ok = std::fclose(f) == 0 && ok;
    if (!ok) {
        std::fprintf(stderr, "krl_make_sample: %s: cannot write\n", path);
        return 1;
    }
    return 0;
}
