// Makes a Kinorelle sequence of real footage for benchmarks: a camera pan across a photograph,
// each frame a window cut out of the picture at a moving position, written frame by frame
// (the whole sequence is never held) and closed by the standard zero run and trailer.
//   krl_make_footage [--grain SIGMA SEED] SRC.rgba SRC_WIDTH SRC_HEIGHT OUT.krl FRAME_WIDTH FRAME_HEIGHT FRAMES
// SRC.rgba is the photograph as raw RGBA bytes (vips rawsave gives them). --grain adds sensor-like
// noise to every frame, new in each: Gaussian, SIGMA levels (0 to 64) in each colour channel, part
// of it shared by the three channels as a camera's luminance noise is; alpha is left alone. The
// noise of frame k depends only on SEED and k, so the same arguments give the same file.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "krlgen.h"

namespace {

// SplitMix64: small, fast and seedable per frame.
struct SplitMix64 {
    uint64_t state;
    uint64_t Next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
};

// The standard normal quantiles of 65536 equally likely slices: a 16-bit random index picks a
// Gaussian sample, exact to the table's resolution and free of the tails a sum of uniforms lacks.
std::vector<float> NormalQuantiles() {
    std::vector<float> q(65536);
    for (size_t i = 0; i < q.size(); ++i) {
        const double p = (static_cast<double>(i) + 0.5) / 65536.0;
        double lo = -8.0, hi = 8.0;
        for (int step = 0; step < 48; ++step) {
            const double mid = (lo + hi) / 2;
            (0.5 * std::erfc(-mid / std::sqrt(2.0)) < p ? lo : hi) = mid;
        }
        q[i] = static_cast<float>((lo + hi) / 2);
    }
    return q;
}

// Adds the grain of frame k to its RGB channels: per pixel one luminance sample shared by the three
// channels and one sample of each channel's own, weighted 0.8 and 0.6 so that every channel's
// deviation is sigma.
void AddGrain(std::vector<uint8_t>& frame, const std::vector<float>& quantile, double sigma, uint64_t seed, long k) {
    SplitMix64 rng{seed ^ (static_cast<uint64_t>(k) * 0xD1B54A32D192ED03ull)};
    const float shared = static_cast<float>(0.8 * sigma), own = static_cast<float>(0.6 * sigma);
    for (size_t p = 0; p + 4 <= frame.size(); p += 4) {
        const uint64_t r = rng.Next();
        const float luma = shared * quantile[r & 0xFFFF];
        for (size_t c = 0; c < 3; ++c) {
            const float v = static_cast<float>(frame[p + c]) + luma + own * quantile[(r >> (16 * (c + 1))) & 0xFFFF];
            frame[p + c] = static_cast<uint8_t>(std::clamp(std::lround(v), 0l, 255l));
        }
    }
}

int Usage(const char* self) {
    std::fprintf(stderr,
                 "usage: %s [--grain SIGMA SEED] SRC.rgba SRC_WIDTH SRC_HEIGHT OUT.krl FRAME_WIDTH FRAME_HEIGHT FRAMES\n",
                 self);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    double sigma = 0;
    uint64_t seed = 0;
    if (!args.empty() && args[0] == "--grain") {
        if (args.size() < 3) return Usage(argv[0]);
        char* end = nullptr;
        sigma = std::strtod(args[1].c_str(), &end);
        if (*end != '\0' || !(sigma > 0 && sigma <= 64)) {
            std::fprintf(stderr, "krl_make_footage: --grain takes a SIGMA above 0 and at most 64, not %s\n", args[1].c_str());
            return 2;
        }
        seed = std::strtoull(args[2].c_str(), &end, 10);
        if (*end != '\0' || args[2].empty()) {
            std::fprintf(stderr, "krl_make_footage: --grain takes a decimal SEED, not %s\n", args[2].c_str());
            return 2;
        }
        args.erase(args.begin(), args.begin() + 3);
    }
    if (args.size() != 7) return Usage(argv[0]);
    const long sw = std::atol(args[1].c_str()), sh = std::atol(args[2].c_str());
    const long fw = std::atol(args[4].c_str()), fh = std::atol(args[5].c_str()), frames = std::atol(args[6].c_str());
    if (sw <= 0 || sh <= 0 || fw <= 0 || fh <= 0 || fw > sw || fh > sh || fw > 32767 || fh > 32767 || frames <= 0) {
        std::fprintf(stderr, "krl_make_footage: the frame must fit in the source and sizes must be positive\n");
        return 2;
    }
    const std::vector<uint8_t> src = krlgen::ReadFile(args[0]);
    if (src.size() != static_cast<size_t>(sw) * static_cast<size_t>(sh) * 4) {
        std::fprintf(stderr, "krl_make_footage: %s holds %zu bytes, not %ld x %ld x 4\n", args[0].c_str(), src.size(), sw, sh);
        return 1;
    }
    std::FILE* out = std::fopen(args[3].c_str(), "wb");
    if (out == nullptr) {
        std::perror(args[3].c_str());
        return 1;
    }
    const std::vector<float> quantile = sigma > 0 ? NormalQuantiles() : std::vector<float>();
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
        if (sigma > 0) AddGrain(frame, quantile, sigma, seed, k);
        ok = std::fwrite(frame.data(), 1, frame.size(), out) == frame.size();
    }
    const krlgen::Trailer t = krlgen::WithDerivedGrid(
        krlgen::Geometry(static_cast<int16_t>(fw), static_cast<int16_t>(fh), 0, static_cast<int32_t>(frames)));
    const std::vector<uint8_t> tail = krlgen::TrailerBlock(t);
    ok = ok && std::fwrite(tail.data(), 1, tail.size(), out) == tail.size();
    if (std::fclose(out) != 0 || !ok) {
        std::fprintf(stderr, "krl_make_footage: %s could not be written\n", args[3].c_str());
        return 1;
    }
    return 0;
}
