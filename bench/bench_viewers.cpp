// The readers of image viewers and pipelines on one sequence, one way a run, for
// bench/viewers_bench.sh; built twice, so that each program loads one library only:
//   krl_bench_pixbuf first FILE     the first frame through gdk-pixbuf: the animation opened by
//                                   name, its iterator's first frame
//   krl_bench_pixbuf pixbuf FILE    every frame through gdk-pixbuf's animation iterator, the
//                                   clock advanced by each frame's delay
//   krl_bench_oiio oiio FILE        every frame through OpenImageIO's read_image, subimage by
//                                   subimage, into one buffer
// Each touches every 4 KB of every frame it gets, and prints the frames, the seconds from its
// start and a sum of the bytes touched (the same for pixbuf and oiio on one file).
#if KRL_BENCH_OIIO
#include <OpenImageIO/imageio.h>
#else
#include <gdk-pixbuf/gdk-pixbuf.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#if !KRL_BENCH_OIIO
#include "document/frame_reader.h"
#endif


namespace {

using Clock = std::chrono::steady_clock;

uint64_t Touch(const uint8_t* p, size_t rowBytes, size_t rows, size_t stride) {
    uint64_t sum = 0;
    for (size_t y = 0; y < rows; ++y)
        for (size_t x = 0; x < rowBytes; x += 4096)
            sum += p[y * stride + x];
    return sum;
}

int Fail(const std::string& why) {
    std::fprintf(stderr, "krl_bench: %s\n", why.c_str());
    return 1;
}

#if !KRL_BENCH_OIIO
GTimeVal At(gint64 us) {
    GTimeVal t;
    t.tv_sec = static_cast<glong>(us / 1000000);
    t.tv_usec = static_cast<glong>(us % 1000000);
    return t;
}

int Pixbuf(const std::string& path, bool firstOnly) {
    const auto start = Clock::now();
    GError* error = nullptr;
    GdkPixbufAnimation* anim = gdk_pixbuf_animation_new_from_file(path.c_str(), &error);
    if (anim == nullptr)
        return Fail(error != nullptr ? error->message : "no animation");
    gint64 now = 0;
    GTimeVal t = At(now);
    GdkPixbufAnimationIter* iter = gdk_pixbuf_animation_get_iter(anim, &t);
    int32_t frames = 1;
    if (!firstOnly) {
        auto reader = krldoc::FrameReader::OpenFile(path);
        if (!reader)
            return Fail(reader.status().text());
        frames = reader->FrameCount();
    }
    uint64_t sum = 0;
    for (int32_t k = 0; k < frames; ++k) {
        if (k > 0) {
            now += int64_t{gdk_pixbuf_animation_iter_get_delay_time(iter)} * 1000;
            t = At(now);
            gdk_pixbuf_animation_iter_advance(iter, &t);
        }
        GdkPixbuf* p = gdk_pixbuf_animation_iter_get_pixbuf(iter);
        if (p == nullptr)
            return Fail("no frame " + std::to_string(k + 1));
        sum += Touch(gdk_pixbuf_read_pixels(p), static_cast<size_t>(gdk_pixbuf_get_width(p)) * 4,
                     static_cast<size_t>(gdk_pixbuf_get_height(p)), static_cast<size_t>(gdk_pixbuf_get_rowstride(p)));
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%d frames %.4f s sum %llu\n", frames, secs, static_cast<unsigned long long>(sum));
    g_object_unref(iter);
    g_object_unref(anim);
    return 0;
}

#else
int Oiio(const std::string& path) {
    const auto start = Clock::now();
    auto in = OIIO::ImageInput::open(path);
    if (!in)
        return Fail(OIIO::geterror());
    std::vector<uint8_t> frame;
    uint64_t sum = 0;
    int n = 0;
    for (; in->seek_subimage(n, 0); ++n) {
        const OIIO::ImageSpec& spec = in->spec();
        frame.resize(spec.image_bytes());
        if (!in->read_image(n, 0, 0, 4, OIIO::TypeDesc::UINT8, frame.data()))
            return Fail(in->geterror());
        sum += Touch(frame.data(), spec.scanline_bytes(), static_cast<size_t>(spec.height), spec.scanline_bytes());
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%d frames %.4f s sum %llu\n", n, secs, static_cast<unsigned long long>(sum));
    return 0;
}
#endif

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc == 3 ? argv[1] : "";
#if KRL_BENCH_OIIO
    if (mode == "oiio")
        return Oiio(argv[2]);
    std::fprintf(stderr, "usage: krl_bench_oiio oiio FILE\n");
#else
    if (mode == "first" || mode == "pixbuf")
        return Pixbuf(argv[2], mode == "first");
    std::fprintf(stderr, "usage: krl_bench_pixbuf first|pixbuf FILE\n");
#endif
    return 2;
}

