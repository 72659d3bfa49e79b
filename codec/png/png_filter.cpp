// PNG filters. Sub and Up, the ones the writer uses and a reader meets most, go sixteen bytes
// a step; the Sub inverse on four-byte pixels a pixel a step; the others are plain byte loops.
#include "png_filter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace krlcodec {

namespace {

inline uint8_t Paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc)
        return static_cast<uint8_t>(a);
    return static_cast<uint8_t>(pb <= pc ? b : c);
}

// Adds four byte lanes without carries between them.
inline uint32_t AddLanes(uint32_t a, uint32_t b) {
    return ((a & 0x7F7F7F7Fu) + (b & 0x7F7F7F7Fu)) ^ ((a ^ b) & 0x80808080u);
}

// Sixteen byte lanes, one SSE2 register on x86-64 (a generic vector elsewhere): the compiler
// cannot know that a filter's output never overlaps its inputs, so it leaves the plain byte
// loops scalar; on a 1 MB range of photograph rows this runs Sub about four times as fast as
// eight-byte lanes in a word.
using Lanes = uint8_t __attribute__((vector_size(16)));

// out[i] = a[i] - b[i] (Minus) or a[i] + b[i] for i < n; out may be a itself.
template <bool Minus>
inline void CombineBytes(const uint8_t* a, const uint8_t* b, uint8_t* out, size_t n) {
    size_t i = 0;
    for (; i + sizeof(Lanes) <= n; i += sizeof(Lanes)) {
        Lanes x, y;
        std::memcpy(&x, a + i, sizeof x);
        std::memcpy(&y, b + i, sizeof y);
        const Lanes d = Minus ? x - y : x + y;
        std::memcpy(out + i, &d, sizeof d);
    }
    for (; i < n; ++i)
        out[i] = static_cast<uint8_t>(Minus ? a[i] - b[i] : a[i] + b[i]);
}

void Filter(PngFilter f, const uint8_t* row, const uint8_t* above, size_t n, size_t bpp, uint8_t* out) {
    switch (f) {
    case PngFilter::none:
        if (n > 0) // an empty row may have no storage at all
            std::memcpy(out, row, n);
        return;
    case PngFilter::sub: // the default filter of every PNG written here
        for (size_t i = 0; i < n && i < bpp; ++i)
            out[i] = row[i];
        if (n > bpp)
            CombineBytes<true>(row + bpp, row, out + bpp, n - bpp);
        return;
    case PngFilter::up:
        CombineBytes<true>(row, above, out, n);
        return;
    case PngFilter::average:
        for (size_t i = 0; i < n; ++i) {
            const int left = i >= bpp ? row[i - bpp] : 0;
            out[i] = static_cast<uint8_t>(row[i] - ((left + above[i]) >> 1));
        }
        return;
    case PngFilter::paeth:
        for (size_t i = 0; i < n; ++i) {
            const int a = i >= bpp ? row[i - bpp] : 0;
            const int c = i >= bpp ? above[i - bpp] : 0;
            out[i] = static_cast<uint8_t>(row[i] - Paeth(a, above[i], c));
        }
        return;
    }
}

uint64_t AbsSum(const uint8_t* p, size_t n) {
    uint64_t s = 0;
    for (size_t i = 0; i < n; ++i)
        s += p[i] < 128 ? p[i] : 256 - p[i];
    return s;
}

const uint8_t* ZerosFor(size_t n, std::vector<uint8_t>& holder) {
    holder.assign(n, 0);
    return holder.data();
}

} // namespace

PngFilter FilterRow(FilterChoice choice, std::span<const uint8_t> row, std::span<const uint8_t> above, size_t bpp,
                    uint8_t* out) {
    std::vector<uint8_t> zeros;
    const size_t n = row.size();
    const uint8_t* up = above.empty() ? ZerosFor(n, zeros) : above.data();
    PngFilter f = PngFilter::sub;
    switch (choice) {
    case FilterChoice::none: f = PngFilter::none; break;
    case FilterChoice::sub: f = PngFilter::sub; break;
    case FilterChoice::up: f = PngFilter::up; break;
    case FilterChoice::average: f = PngFilter::average; break;
    case FilterChoice::paeth: f = PngFilter::paeth; break;
    case FilterChoice::adaptive: {
        std::vector<uint8_t> trial(n);
        uint64_t best = UINT64_MAX;
        for (uint8_t k = 0; k <= 4; ++k) {
            Filter(static_cast<PngFilter>(k), row.data(), up, n, bpp, trial.data());
            const uint64_t s = AbsSum(trial.data(), n);
            if (s < best) {
                best = s;
                f = static_cast<PngFilter>(k);
                if (n > 0)
                    std::memcpy(out + 1, trial.data(), n);
            }
        }
        out[0] = static_cast<uint8_t>(f);
        return f;
    }
    }
    out[0] = static_cast<uint8_t>(f);
    Filter(f, row.data(), up, n, bpp, out + 1);
    return f;
}

bool UnfilterRow(uint8_t filter, std::span<uint8_t> row, std::span<const uint8_t> above, size_t bpp) {
    uint8_t* r = row.data();
    const size_t n = row.size();
    std::vector<uint8_t> zeros;
    switch (filter) {
    case 0:
        return true;
    case 1:
        if (bpp == 4) {
            uint32_t left = 0;
            for (size_t i = 0; i + 4 <= n; i += 4) {
                uint32_t v;
                std::memcpy(&v, r + i, 4);
                left = AddLanes(v, left);
                std::memcpy(r + i, &left, 4);
            }
            for (size_t i = std::max<size_t>(n / 4 * 4, 4); i < n; ++i) // the first pixel has no left
                r[i] = static_cast<uint8_t>(r[i] + r[i - 4]);
            return true;
        }
        for (size_t i = bpp; i < n; ++i)
            r[i] = static_cast<uint8_t>(r[i] + r[i - bpp]);
        return true;
    case 2:
        if (above.empty())
            return true;
        CombineBytes<false>(r, above.data(), r, n);
        return true;
    case 3: {
        const uint8_t* up = above.empty() ? ZerosFor(n, zeros) : above.data();
        for (size_t i = 0; i < n; ++i) {
            const int left = i >= bpp ? r[i - bpp] : 0;
            r[i] = static_cast<uint8_t>(r[i] + ((left + up[i]) >> 1));
        }
        return true;
    }
    case 4: {
        const uint8_t* up = above.empty() ? ZerosFor(n, zeros) : above.data();
        for (size_t i = 0; i < n; ++i) {
            const int a = i >= bpp ? r[i - bpp] : 0;
            const int c = i >= bpp ? up[i - bpp] : 0;
            r[i] = static_cast<uint8_t>(r[i] + Paeth(a, up[i], c));
        }
        return true;
    }
    default:
        return false;
    }
}

} // namespace krlcodec
