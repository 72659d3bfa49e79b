// Shared test fixtures.
#include "test_support.h"

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace krltest {

int CreateRuntimeFile(const std::string& path) {
#ifdef _WIN32
    // Without _O_BINARY the runtime would turn each 0x0A byte written into two bytes and corrupt
    // image data.
    return ::_open(path.c_str(), _O_RDWR | _O_CREAT | _O_TRUNC | _O_BINARY, 0600);
#else
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
#endif
}

krl::Module& TheModule() {
    // A static local is initialized on the first call and kept for the rest of the program. A
    // failed load aborts instead of throwing, because after an exception the next call would try
    // the load again.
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

std::vector<std::string> Listing(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    // The directory iterator gives names in no particular order, so they are sorted to compare
    // equal to a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

krl::Outcome OpenBytes(krl::Host& host, const TempDir& dir, const std::vector<uint8_t>& bytes, krl::Image& image) {
    // The name is fixed, so a second call with the same folder uses the same path. The descriptor
    // is closed on return, while the image belongs to the caller and stays.
    const std::string path = dir.File("open.krl");
    if (!krlgen::WriteFile(path, bytes))
        throw std::runtime_error("cannot write " + path);
    Fd fd = OpenRead(path);
    krl::ImageSink sink(image);
    return host.Open(fd.get(), sink);
}

// GoogleTest finds this overload through the argument's namespace and prints the name in place of
// the raw bytes.
void PrintTo(const NamedTrailer& c, std::ostream* os) { *os << c.name; }

std::string TestNameOf(const ::testing::TestParamInfo<NamedTrailer>& info) {
    std::string name = info.param.name;
    // GoogleTest accepts only letters, digits and underscores here, and the names must stay
    // distinct after the change. "4 x 3, gap" becomes "4_x_3__gap". The cast matters because
    // isalnum is undefined for negative values.
    std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return name;
}

krl::Image ExpectedImage(const krlgen::Trailer& t, const std::vector<uint8_t>& file) {
    const krlref::Reading ref = krlref::Read(t);
    krl::Image image;
    image.width = ref.imageWidth;
    image.height = ref.imageHeight;
    // Starting from zeros is what leaves empty cells at 0: a piece whose frame number is numFrames
    // or more is skipped below.
    image.pixels.assign(static_cast<size_t>(image.width) * image.height * 4, 0);
    for (int64_t n = 0; n < ref.Pieces(); ++n) {
        const krlref::Piece p = ref.PieceAt(n);
        for (int32_t y = 0; y < ref.frameHeight; ++y) {
            uint8_t* dst = image.At(p.left, p.top + y);
            // A gap row is 40 bytes, ten pixels of 4 bytes, with alpha at 191 too. A frame row is
            // copied from its place in the file: with 48-byte frames 4 pixels wide, row 1 of frame
            // 2 starts at 96 + 16 = 112.
            if (p.gap)
                std::fill_n(dst, 40, 191);
            else if (p.frame < t.numFrames)
                std::copy_n(file.data() + p.frame * ref.frameBytes + y * t.width * 4, t.width * 4, dst);
        }
    }
    return image;
}

} // namespace krltest
