// Makes a Kinorelle sequence of real footage for benchmarks: a camera pan across a photograph,
// each frame a window cut out of the picture at a moving position, written frame by frame
// (the whole sequence is never held) and closed by the standard zero run and trailer.
//   krl_make_footage SRC.rgba SRC_WIDTH SRC_HEIGHT OUT.krl FRAME_WIDTH FRAME_HEIGHT FRAMES
// SRC.rgba is the photograph as raw RGBA bytes (vips rawsave gives them).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "krlgen.h"

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr, "usage: %s SRC.rgba SRC_WIDTH SRC_HEIGHT OUT.krl FRAME_WIDTH FRAME_HEIGHT FRAMES\n", argv[0]);
        return 2;
    }
    const long sw = std::atol(argv[2]), sh = std::atol(argv[3]);
    const long fw = std::atol(argv[5]), fh = std::atol(argv[6]), frames = std::atol(argv[7]);
    if (sw <= 0 || sh <= 0 || fw <= 0 || fh <= 0 || fw > sw || fh > sh || fw > 32767 || fh > 32767 || frames <= 0) {
        std::fprintf(stderr, "krl_make_footage: the frame must fit in the source and sizes must be positive\n");
        return 2;
    }
    const std::vector<uint8_t> src = krlgen::ReadFile(argv[1]);
    if (src.size() != static_cast<size_t>(sw) * static_cast<size_t>(sh) * 4) {
        std::fprintf(stderr, "krl_make_footage: %s holds %zu bytes, not %ld x %ld x 4\n", argv[1], src.size(), sw, sh);
        return 1;
    }
    std::FILE* out = std::fopen(argv[4], "wb");
    if (out == nullptr) {
        std::perror(argv[4]);
        return 1;
    }
    bool ok = true;
    std::vector<uint8_t> frame(static_cast<size_t>(fw) * static_cast<size_t>(fh) * 4);
    for (long k = 0; k < frames && ok; ++k) {
        // Across the picture left to right, and once down and back up, at a steady pace.
        const double t = frames > 1 ? static_cast<double>(k) / static_cast<double>(frames - 1) : 0.0;
        const long x = static_cast<long>(t * static_cast<double>(sw - fw));
        const double wave = t < 0.5 ? 2 * t : 2 - 2 * t;
        const long y = static_cast<long>(wave * static_cast<double>(sh - fh));
        for (long r = 0; r < fh; ++r) {
            const uint8_t* from = src.data() + ((static_cast<size_t>(y + r) * static_cast<size_t>(sw)) + static_cast<size_t>(x)) * 4;
            std::copy(from, from + fw * 4, frame.data() + static_cast<size_t>(r) * static_cast<size_t>(fw) * 4);
        }
        ok = std::fwrite(frame.data(), 1, frame.size(), out) == frame.size();
    }
    const krlgen::Trailer t = krlgen::WithDerivedGrid(
        krlgen::Geometry(static_cast<int16_t>(fw), static_cast<int16_t>(fh), 0, static_cast<int32_t>(frames)));
    const std::vector<uint8_t> tail = krlgen::TrailerBlock(t);
    ok = ok && std::fwrite(tail.data(), 1, tail.size(), out) == tail.size();
    if (std::fclose(out) != 0 || !ok) {
        std::fprintf(stderr, "krl_make_footage: %s could not be written\n", argv[4]);
        return 1;
    }
    return 0;
}
