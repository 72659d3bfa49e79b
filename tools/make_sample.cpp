// Writes the bundled sample: a short Kinorelle sequence of a disc crossing a shifting
// gradient, opaque in the fourth channel so that any viewer shows it as it is.
//   krl_make_sample OUT.krl
#include <cmath>
#include <cstdio>
#include <vector>

#include "krlgen.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: krl_make_sample OUT.krl\n");
        return 2;
    }
    krlgen::Trailer t;
    t.numFrames = 40;
    t.width = 80;
    t.height = 60;
    t.framesPerSec = 12;
    t.duration = t.numFrames * 1000 / t.framesPerSec;
    int32_t rows = 0, columns = 0;
    krlgen::ExpectedGrid(t.numFrames, t.height + t.leading, &rows, &columns);
    t.rows = static_cast<int16_t>(rows); // as a reader derives them, so a save reproduces the file
    t.columns = static_cast<int16_t>(columns);

    std::vector<uint8_t> file;
    for (int k = 0; k < t.numFrames; ++k) {
        const double phase = 2.0 * 3.14159265358979 * k / t.numFrames;
        const double cx = t.width / 2.0 + (t.width / 2.0 - 12) * std::cos(phase);
        const double cy = t.height / 2.0 + (t.height / 2.0 - 12) * std::sin(2 * phase);
        for (int y = 0; y < t.height; ++y)
            for (int x = 0; x < t.width; ++x) {
                const bool disc = (x - cx) * (x - cx) + (y - cy) * (y - cy) < 81.0;
                file.push_back(disc ? 250 : static_cast<uint8_t>((x * 3 + k * 6) & 0xFF));
                file.push_back(disc ? 200 : static_cast<uint8_t>(y * 4));
                file.push_back(disc ? 40 : static_cast<uint8_t>(255 - ((x + y + k * 4) & 0xFF)));
                file.push_back(255);
            }
    }
    file.insert(file.end(), static_cast<size_t>(t.width) * 64 - 36, 0);
    const std::vector<uint8_t> trailer = krlgen::EncodeTrailer(t);
    file.insert(file.end(), trailer.begin(), trailer.end());
    if (!krlgen::WriteFile(argv[1], file)) {
        std::fprintf(stderr, "krl_make_sample: %s: cannot write\n", argv[1]);
        return 1;
    }
    return 0;
}
