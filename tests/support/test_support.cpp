// Shared test fixtures.
#include "test_support.h"

#include <cstdlib>
#include <filesystem>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace krltest {

// Folders, files and the module's location are the platform's (tests/windows/win_support.cpp
// on Windows); what follows them is shared.
#ifndef _WIN32

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "krltest-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

Fd::~Fd() {
    if (fd_ >= 0)
        ::close(fd_);
}

Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

Fd OpenRead(const std::string& path) { return Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }
Fd OpenWrite(const std::string& path) { return Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)); }
Fd OpenReadWrite(const std::string& path) { return Fd(::open(path.c_str(), O_RDWR | O_CLOEXEC)); }

krl::Module& TheModule() {
    static std::unique_ptr<krl::Module> module = [] {
        std::string error;
        auto m = krl::Module::Load(KRL_MODULE_PATH, &error);
        if (!m) {
            std::fprintf(stderr, "cannot load %s: %s\n", KRL_MODULE_PATH, error.c_str());
            std::abort();
        }
        return m;
    }();
    return *module;
}

#endif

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
