// Writes a synthetic Kinorelle sequence: a ball on a Lissajous path over a smooth background
// whose colours drift, opaque in the fourth channel so that any viewer shows it as it is. Every
// motion is periodic over the sequence, so the last frame leads into the first as smoothly as
// any frame into the next. With no options it writes the bundled sample; the options make the
// large sequences the host is measured on.
//   krl_make_sample OUT.krl [--frames N] [--width W] [--height H]
// The bundled sample is 502 frames of 160 x 120. A grid column holds at most 30000 lines (250 of
// these frames), so the module lays them out as 3 columns of 168 with the last two cells empty:
// a 500 x 20160 image. Every grid of three columns is about 20000 lines tall, whatever the frame
// size; small frames keep it narrow (40 MB of pixels) so that a viewer or an editor holds it at
// once.
// Frames are written one at a time, so a sequence of any size needs one frame of memory.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "krlgen.h"

namespace {

constexpr double kTau = 6.283185307179586;

uint8_t Channel(double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

void Frame(const krlgen::Trailer& t, int k, std::vector<uint8_t>& out) {
    out.clear();
    const double phase = kTau * k / t.numFrames; // one turn over the whole sequence
    const double w = t.width, h = t.height + t.leading;
    const double radius = std::max(3.0, std::min(w, h) / 7.0);
    // Once across and back, twice up and down: a figure of eight that closes after the last frame.
    const double cx = w / 2 + (w / 2 - radius - 2) * std::sin(phase);
    const double cy = h / 2 + (h / 2 - radius - 2) * std::sin(2 * phase + kTau / 4);
    std::vector<double> across(t.width), down(static_cast<size_t>(h));
    for (int x = 0; x < t.width; ++x)
        across[static_cast<size_t>(x)] = std::sin(kTau * x / w + phase);
    for (size_t y = 0; y < down.size(); ++y)
        down[y] = std::cos(kTau * static_cast<double>(y) / h - phase);
    for (size_t y = 0; y < down.size(); ++y)
        for (int x = 0; x < t.width; ++x) {
            const double a = across[static_cast<size_t>(x)], b = down[y];
            double r = 70 + 50 * a + 30 * b, g = 90 + 40 * b, bl = 150 + 40 * a * b + 40 * std::sin(phase);
            // Darker towards the frame's edges, so that each cell of the grid reads as a picture.
            const double edge = std::min({x + 0.5, w - x - 0.5, static_cast<double>(y) + 0.5, h - y - 0.5});
            const double e = std::clamp(edge / (0.12 * std::min(w, h)), 0.0, 1.0);
            const double shade = 0.3 + 0.7 * e * e * (3 - 2 * e);
            r *= shade;
            g *= shade;
            bl *= shade;
            // The ball, shaded towards its upper left, with a one-pixel soft edge.
            const double dx = x + 0.5 - cx, dy = static_cast<double>(y) + 0.5 - cy;
            const double d = std::sqrt(dx * dx + dy * dy);
            const double cover = std::clamp(radius - d + 0.5, 0.0, 1.0);
            if (cover > 0) {
                const double light = 0.75 + 0.25 * std::clamp(-(dx + dy) / (1.5 * radius), -1.0, 1.0);
                r += cover * (250 * light - r);
                g += cover * (190 * light - g);
                bl += cover * (60 * light - bl);
            }
            out.push_back(Channel(r));
            out.push_back(Channel(g));
            out.push_back(Channel(bl));
            out.push_back(255);
        }
}

} // namespace

int main(int argc, char** argv) {
    krlgen::Trailer t = krlgen::Geometry(160, 120, 0, 502);
    t.framesPerSec = 25;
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
    t = krlgen::WithDerivedGrid(t); // so a save reproduces the file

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
    bytes = krlgen::TrailerBlock(t);
    ok = ok && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    ok = std::fclose(f) == 0 && ok;
    if (!ok) {
        std::fprintf(stderr, "krl_make_sample: %s: cannot write\n", path);
        return 1;
    }
    return 0;
}
