// Shared test fixtures.
#include "test_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace krltest {

krl::Module& TheModule() {
    static std::unique_ptr<krl::Module> module = [] {
        const std::string path = ModuleUnderTestPath();
        auto m = krl::Module::Load(path);
        if (!m) {
            std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), m.status().text().c_str());
            std::abort();
        }
        return std::move(*m);
    }();
    return *module;
}

krl::Outcome OpenBytes(krl::Host& host, const TempDir& dir, const std::vector<uint8_t>& bytes, krl::Image& image) {
    const std::string path = dir.File("open.krl");
    if (!krlgen::WriteFile(path, bytes))
        throw std::runtime_error("cannot write " + path);
    Fd fd = OpenRead(path);
    krl::ImageSink sink(image);
    return host.Open(fd.get(), sink);
}

krl::Image ExpectedImage(const krlgen::Trailer& t, const std::vector<uint8_t>& file) {
    const int32_t frameHeight = t.height + t.leading;
    int32_t rows = 0, columns = 0;
    krlgen::ExpectedGrid(t.numFrames, frameHeight, &rows, &columns);
    krl::Image image;
    image.width = t.width * columns + 10 * (columns - 1);
    image.height = frameHeight * rows;
    image.pixels.assign(static_cast<size_t>(image.width) * image.height * 4, 0);
    const int64_t frameBytes = krlgen::FrameBytes(t);
    for (int32_t row = 0; row < rows; ++row)
        for (int32_t col = 0; col < columns; ++col) {
            const int32_t k = row * columns + col;
            const int32_t left = col * (t.width + 10);
            for (int32_t y = 0; y < frameHeight; ++y) {
                uint8_t* dst = image.At(left, row * frameHeight + y);
                if (k < t.numFrames)
                    std::copy_n(file.data() + k * frameBytes + y * t.width * 4, t.width * 4, dst);
                if (col + 1 < columns)
                    std::fill_n(dst + t.width * 4, 40, 191);
            }
        }
    return image;
}

} // namespace krltest
