// libFuzzer target: the codec's reader of PAM streams (codec/pam_stream.h) on any bytes, fed in
// pieces of the sizes the input's first byte picks. Every image it takes must be whole: a
// header, then exactly its pixels, never more bytes than the input holds; a refusal ends the
// stream.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "codec/pam_stream.h"

namespace {

[[noreturn]] void Broken(const char* what) {
    std::fprintf(stderr, "krl_fuzz_pam: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    // Pieces of 1 to 64 bytes from a pipe, and blocks of 1 to 256, so that headers and pixels
    // straddle every boundary.
    const size_t piece = size_t{1} + (data[0] & 0x3f), block = size_t{1} + data[0] * size_t{1};
    const uint8_t* at = data + 1;
    const uint8_t* const end = data + size;
    krlcodec::PamStreamReader stream(
        [&](std::span<uint8_t> bytes) -> krl::Expected<size_t> {
            const size_t n = std::min({bytes.size(), piece, static_cast<size_t>(end - at)});
            std::copy(at, at + n, bytes.data());
            at += n;
            return n;
        },
        block);
    uint64_t taken = 0;
    for (;;) {
        auto header = stream.NextHeader();
        if (!header || !*header)
            break;
        const int64_t bytes = (*header)->PixelBytes();
        if ((*header)->width < 1 || (*header)->height < 1 || bytes <= 0)
            Broken("an image of no pixels was taken");
        uint64_t got = 0;
        const krl::Status s = stream.ReadPixels([&](std::span<const uint8_t> pixels) {
            if (pixels.empty())
                Broken("an empty piece of pixels");
            got += pixels.size();
            return krl::Status();
        });
        if (got > static_cast<uint64_t>(bytes))
            Broken("more pixels than the header gives");
        if (s.ok() != (got == static_cast<uint64_t>(bytes)))
            Broken("pixels taken short, or refused whole");
        taken += got;
        if (taken > size)
            Broken("more bytes taken than the input holds");
        if (!s.ok())
            break;
    }
    return 0;
}
