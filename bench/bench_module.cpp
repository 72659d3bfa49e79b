// The module's open and save through ENTRYPOINT1 against raw I/O of the same bytes on the same
// file, in the same run, warm cache against warm cache.
//
//   raw read:   frame-sized read()s into one reused buffer, front to back
//   raw write:  frame-sized write()s from one buffer into the truncated file
//   seek+read:  an lseek() to each frame before its read(), as the layout's reader does
//   open:       krl::Host::Open with a sink that only touches each delivered rectangle
//   save:       krl::Host::Save with a source that only touches each requested rectangle
//   open/save (image): the same with the host library's in-memory ImageSink / ImageSource
//
// The module is the loaded Kinorelle.QPI, as a host would use it. For every sequence the
// module's own allocations are checked: the state record, the revert block and one buffer per
// operation, whatever the number of frames. The program exits non-zero when they are not.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hostlib/host.h"
#include "tools/krlgen.h"
#include "hostlib/module_loader.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    int64_t maxMegabytes = 1024;
    int reps = 5;
    std::string dir;
    std::string module = KRL_MODULE_PATH;
    bool imageVariants = true;
};

class File {
public:
    File(const std::string& path, int flags) : fd_(::open(path.c_str(), flags | O_CLOEXEC, 0644)) {
        if (fd_ < 0) {
            std::perror(path.c_str());
            std::exit(2);
        }
    }
    ~File() { ::close(fd_); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

bool WriteAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool ReadAll(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t r = ::read(fd, p, n);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// A sequence written straight to disk: frames of a cheap per-frame pattern, the zero run and
// the generator's trailer.
void WriteSequence(const std::string& path, const krlgen::Trailer& t) {
    File f(path, O_WRONLY | O_CREAT | O_TRUNC);
    std::vector<uint8_t> frame(static_cast<size_t>(krlgen::FrameBytes(t)));
    for (int32_t k = 0; k < t.numFrames; ++k) {
        for (size_t i = 0; i < frame.size(); i += 64)
            frame[i] = static_cast<uint8_t>(k + i / 64);
        if (!WriteAll(f.fd(), frame.data(), frame.size()))
            std::exit(2);
    }
    const std::vector<uint8_t> tail = krlgen::TrailerBlock(t);
    if (!WriteAll(f.fd(), tail.data(), tail.size()))
        std::exit(2);
}

// Touches one byte per 4 KB of each rectangle, so the figure is the module's cost.
volatile uint8_t touched;

class TouchSink final : public krl::PixelSink {
public:
    bool Begin(const krl::ImageHeader&, const krl::DocumentState&) override { return true; }
    void Put(const FormatRecord& rec) override {
        const int64_t bytes = int64_t{rec.theRect.bottom - rec.theRect.top} * rec.rowBytes;
        const uint8_t* p = reinterpret_cast<const uint8_t*>(rec.data);
        uint8_t sum = 0;
        for (int64_t i = 0; i < bytes; i += 4096)
            sum = static_cast<uint8_t>(sum + p[i]);
        touched = sum;
        ++rects;
    }
    int64_t rects = 0;
};

class TouchSource final : public krl::PixelSource {
public:
    TouchSource(int32 width, int32 height) : width_(width), height_(height) {}
    krl::ImageHeader Header() const override { return {3, 8, 4, width_, height_}; }
    void Get(FormatRecord& rec) override {
        const int64_t bytes = int64_t{rec.theRect.bottom - rec.theRect.top} * rec.rowBytes;
        uint8_t* p = reinterpret_cast<uint8_t*>(rec.data);
        for (int64_t i = 0; i < bytes; i += 4096)
            p[i] = static_cast<uint8_t>(i);
    }

private:
    int32 width_, height_;
};

double Seconds(const std::function<void()>& f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A sampler of f: each sample runs f as often as it takes to last about 100 ms and gives the
// time of one run.
std::function<double()> Calibrated(const std::function<void()>& f) {
    const double once = Seconds(f);
    const int runs = std::max(1, static_cast<int>(0.1 / std::max(once, 1e-6)));
    return [f, runs] {
        const double total = Seconds([&] {
            for (int i = 0; i < runs; ++i)
                f();
        });
        return total / runs;
    };
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Case {
    int16 width, height;
    int32 frames;
};

int failures = 0;

void Check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "ALLOCATION CHECK FAILED: %s\n", what.c_str());
        ++failures;
    }
}

void Row(const char* op, const Case& c, int64_t bytes, double raw, double module) {
    const double mb = static_cast<double>(bytes) / (1024.0 * 1024.0);
    std::printf("%-13s %6dx%-5d %7d %9.1f %10.0f %10.0f %7.3f %9.2f\n", op, c.width, c.height, c.frames, mb, mb / raw,
                mb / module, module / raw, module / c.frames * 1e6);
}

void RunCase(const Options& opt, krl::Module& module, const Case& c) {
    const krlgen::Trailer t = krlgen::Geometry(c.width, c.height, 0, c.frames);
    const int64_t frameBytes = krlgen::FrameBytes(t);
    const int64_t bytes = frameBytes * c.frames;
    const std::string in = opt.dir + "/in.krl";
    const std::string out = opt.dir + "/out.krl";
    WriteSequence(in, t);

    std::vector<uint8_t> buffer(static_cast<size_t>(frameBytes));
    auto rawRead = [&] {
        File f(in, O_RDONLY);
        for (int32_t k = 0; k < c.frames; ++k)
            if (!ReadAll(f.fd(), buffer.data(), buffer.size()))
                std::exit(3);
    };
    // The floor of the layout's one positioning and one read per frame.
    auto rawSeekRead = [&] {
        File f(in, O_RDONLY);
        for (int32_t k = 0; k < c.frames; ++k)
            if (::lseek(f.fd(), static_cast<off_t>(k) * frameBytes, SEEK_SET) < 0 ||
                !ReadAll(f.fd(), buffer.data(), buffer.size()))
                std::exit(3);
    };
    auto rawWrite = [&] {
        File f(out, O_WRONLY | O_CREAT | O_TRUNC);
        for (int32_t k = 0; k < c.frames; ++k)
            if (!WriteAll(f.fd(), buffer.data(), buffer.size()))
                std::exit(3);
    };

    // One host for all repetitions, as one document would be opened and saved again.
    krl::Host host;
    host.SetEntry(module.entry());
    int32 imageWidth = 0, imageHeight = 0;
    auto open = [&] {
        File f(in, O_RDONLY);
        TouchSink sink;
        const krl::Outcome o = host.Open(f.fd(), sink);
        if (o.result != resultOk)
            std::exit(4);
        imageWidth = host.record().imageSize.h;
        imageHeight = host.record().imageSize.v;
    };
    auto save = [&] {
        File f(out, O_WRONLY | O_CREAT | O_TRUNC);
        TouchSource source(imageWidth, imageHeight);
        if (host.Save(f.fd(), source).result != resultOk)
            std::exit(4);
    };

    rawRead(); // warm the cache
    open();
    // The module's own allocations, checked once the host holds the document.
    const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height) + " x " + std::to_string(c.frames);
    Check(host.handles().Requests() == 2, name + ": open asked for " + std::to_string(host.handles().Requests()) + " handles");
    Check(host.buffers().Allocations() == 1, name + ": open borrowed " + std::to_string(host.buffers().Allocations()) + " buffers");
    Check(host.buffers().LastSize() == std::max<int64_t>(frameBytes, int64_t{c.height} * 40),
          name + ": open's buffer is " + std::to_string(host.buffers().LastSize()) + " bytes");
    save();
    Check(host.handles().Requests() == 2, name + ": save asked for more handles");
    Check(host.buffers().Allocations() == 2, name + ": save borrowed more than one buffer");
    Check(host.buffers().LastSize() == std::max<int64_t>(frameBytes, int64_t{c.width} * 64),
          name + ": save's buffer is " + std::to_string(host.buffers().LastSize()) + " bytes");
    Check(host.buffers().Live() == 0 && host.buffers().BadFrees() == 0, name + ": buffers not returned once");

    // Raw and module samples alternate, so drift in the machine's speed touches both alike.
    const auto rawRead1 = Calibrated(rawRead), open1 = Calibrated(open);
    const auto rawWrite1 = Calibrated(rawWrite), save1 = Calibrated(save);
    const auto rawSeekRead1 = Calibrated(rawSeekRead);
    std::vector<double> tr, to, tw, ts, tq;
    for (int r = 0; r < opt.reps; ++r) {
        tr.push_back(rawRead1());
        to.push_back(open1());
        tq.push_back(rawSeekRead1());
        tw.push_back(rawWrite1());
        ts.push_back(save1());
    }
    Check(host.handles().Requests() == 2 && host.buffers().Live() == 0,
          name + ": repeated opens and saves allocated more");
    Row("open", c, bytes, Median(tr), Median(to));
    Row("open/seek+rd", c, bytes, Median(tq), Median(to));
    Row("save", c, bytes, Median(tw), Median(ts));

    if (opt.imageVariants) {
        krl::Image image;
        auto openImage = [&] {
                File f(in, O_RDONLY);
            krl::ImageSink sink(image);
            if (host.Open(f.fd(), sink).result != resultOk)
                std::exit(4);
        };
        openImage();
        auto saveImage = [&] {
                File f(out, O_WRONLY | O_CREAT | O_TRUNC);
            krl::ImageSource source(image);
            if (host.Save(f.fd(), source).result != resultOk)
                std::exit(4);
        };
        const auto openImage1 = Calibrated(openImage), saveImage1 = Calibrated(saveImage);
        std::vector<double> ti, tj;
        tr.clear();
        tw.clear();
        for (int r = 0; r < opt.reps; ++r) {
            tr.push_back(rawRead1());
            ti.push_back(openImage1());
            tw.push_back(rawWrite1());
            tj.push_back(saveImage1());
        }
        Row("open (image)", c, bytes, Median(tr), Median(ti));
        Row("save (image)", c, bytes, Median(tw), Median(tj));
    }
    std::filesystem::remove(in);
    std::filesystem::remove(out);
}

} // namespace

int main(int argc, char** argv) {
    Options opt;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--max-mb")
            opt.maxMegabytes = std::stoll(value());
        else if (a == "--reps")
            opt.reps = std::max(1, std::stoi(value()));
        else if (a == "--dir")
            opt.dir = value();
        else if (a == "--module")
            opt.module = value();
        else if (a == "--no-image")
            opt.imageVariants = false;
        else {
            std::fprintf(stderr, "usage: %s [--max-mb N] [--reps R] [--dir D] [--module PATH] [--no-image]\n", argv[0]);
            return 2;
        }
    }
    std::unique_ptr<std::filesystem::path> ownDir;
    if (opt.dir.empty()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "krlbench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            return 2;
        opt.dir = pattern;
        ownDir = std::make_unique<std::filesystem::path>(pattern);
    }
    auto loaded = krl::Module::Load(opt.module);
    if (!loaded) {
        std::fprintf(stderr, "cannot load %s: %s\n", opt.module.c_str(), loaded.status().text().c_str());
        return 2;
    }
    std::unique_ptr<krl::Module> module = std::move(*loaded);

    // Frame sizes from 4 KB (below the 64 KB the targets speak of) to 4 MB; sequences from
    // about 1 MB to about 1 GB.
    const Case frameShapes[] = {{32, 32, 0}, {128, 128, 0}, {256, 256, 0}, {512, 512, 0}, {1024, 1024, 0}};
    const int64_t sequenceMegabytes[] = {1, 16, 128, 1024};
    std::printf("%-13s %12s %7s %9s %10s %10s %7s %9s\n", "operation", "frame", "frames", "MB", "raw MB/s",
                "module MB/s", "ratio", "us/frame");
    for (int64_t mb : sequenceMegabytes) {
        if (mb > opt.maxMegabytes)
            continue;
        for (Case c : frameShapes) {
            const int64_t frame = int64_t{c.width} * c.height * 4;
            c.frames = static_cast<int32>(mb * 1024 * 1024 / frame);
            if (c.frames < 1)
                continue;
            RunCase(opt, *module, c);
        }
    }
    if (ownDir)
        std::filesystem::remove_all(*ownDir);
    if (failures != 0) {
        std::fprintf(stderr, "%d allocation check(s) failed\n", failures);
        return 1;
    }
    return 0;
}
