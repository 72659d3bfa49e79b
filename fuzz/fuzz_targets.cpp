// The fuzz target bodies. The module is linked in statically and driven through krl::Host with
// its ENTRYPOINT1, so the fuzzer's coverage instrumentation sees the module's own branches.
//
// Every open is checked against the reference reading of the same bytes (reference.h, shared
// with the tests), written from the file layout and independent of the module: which trailers
// are refused, the grid, the order and content of every cell and gap, and the exact code that
// ends a short file. Every save is checked against the file that the edited image must give,
// byte for byte.
#include "fuzz_targets.h"

#include <krlwin.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "krlgen.h"
#include "recording_host.h"
#include "reference.h"

extern "C" void ENTRYPOINT1(int16 selector, FormatRecord* stuff, Handle* data, int16* result);

namespace krlfuzz {

namespace {

// The most a fuzzing host lends as one pixel buffer or keeps as one image; larger requests are
// refused as out of memory, as a host short of memory would.
constexpr int32 kBufferCap = 8 * 1024 * 1024;
constexpr int64_t kImageCap = 64 * 1024 * 1024;

// ---- Files in memory ----

class MemFile {
public:
    MemFile() : fd_(::memfd_create("krlfuzz", MFD_CLOEXEC)) {}
    explicit MemFile(std::span<const uint8_t> bytes) : MemFile() {
        size_t done = 0;
        while (fd_ >= 0 && done < bytes.size()) {
            ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        ::lseek(fd_, 0, SEEK_SET);
    }
    ~MemFile() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;
    int fd() const { return fd_; }
    std::vector<uint8_t> Contents() const {
        struct stat st {};
        if (::fstat(fd_, &st) != 0)
            return {};
        std::vector<uint8_t> out(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (done < out.size()) {
            ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(done));
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        out.resize(done);
        return out;
    }

private:
    int fd_;
};

// ---- Boxes: counted, never shown ----

int messageBoxes = 0;

void InstallSilentPresenter() {
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    KrlwinPresenter p{};
    p.ShowMessageBox = [](void*, const KrlwinBox*) -> int {
        ++messageBoxes;
        return IDOK;
    };
    p.ShowDialog = [](void*, const KrlwinBox*) {};
    p.NextInput = [](void*, const KrlwinBox*, KrlwinInput*) -> int { return 0; };
    p.CloseDialog = [](void*, const KrlwinBox*, int, INT_PTR) {};
    krlwin_SetPresenter(&p);
}

// ---- A host that refuses buffers beyond kBufferCap ----

class FuzzHost : public krl::RecordingHost {
public:
    FuzzHost() {
        SetEntry(&ENTRYPOINT1);
        buffers().sizeCap = kBufferCap;
    }
};

// What an open of file must end with.
struct Expected {
    int16 result = resultOk;
    int16 selector = -1;
};

Expected ExpectedOpen(const krlref::Reading& ref, size_t fileSize, bool sinkRefuses) {
    if (!ref.accepted)
        return {errCannotRead, selectorReadStart};
    if (ref.blockBytes > kBufferCap)
        return {errOutOfMemory, selectorReadStart};
    if (sinkRefuses)
        return {errOutOfMemory, selectorReadStart};
    // Frames are read in order, each from k * frameBytes; the first that the file does not hold
    // in full ends the open.
    if (int64_t{ref.trailer.numFrames} * ref.frameBytes > static_cast<int64_t>(fileSize))
        return {errReadFailed, selectorReadContinue};
    return {resultOk, -1};
}

std::string Describe(const char* what, int64_t got, int64_t want) {
    char line[160];
    std::snprintf(line, sizeof line, "%s: got %lld, want %lld", what, static_cast<long long>(got),
                  static_cast<long long>(want));
    return line;
}

// Checks every rectangle that an open delivers against the reference, in order, and passes it
// on to an image when one is kept.
class CheckingSink final : public krl::PixelSink {
public:
    CheckingSink(const krlref::Reading& ref, std::span<const uint8_t> file, krl::Image* keep)
        : ref_(ref), file_(file), keep_(keep) {
        if (keep_ != nullptr)
            inner_.emplace(*keep_);
    }

    bool Begin(const krl::ImageHeader& header) override {
        [[maybe_unused]] const int16 mode = header.mode, depth = header.depth, planes = header.planes;
        [[maybe_unused]] const int32 width = header.width, height = header.height;
        began_ = true;
        if (!ref_.accepted)
            Fail("an image was described for a refused trailer");
        else if (mode != 3 || depth != 8 || planes != 4)
            Fail("image is not RGB, 8 bits, 4 planes");
        else if (width != ref_.imageWidth || height != ref_.imageHeight)
            Fail(Describe("image width", width, ref_.imageWidth) + "; " + Describe("height", height, ref_.imageHeight));
        if (inner_) {
            if (int64_t{width} * height * 4 > kImageCap) {
                refused_ = true;
                return false;
            }
            return inner_->Begin(header);
        }
        return true;
    }

    void Put(const FormatRecord& rec) override {
        if (!problem_.empty())
            return;
        if (next_ >= ref_.Pieces()) {
            Fail("more rectangles than the grid has cells and gaps");
            return;
        }
        const krlref::Piece want = ref_.PieceAt(next_);
        const Rect& got = rec.theRect;
        if (got.top != want.top || got.left != want.left || got.bottom != want.bottom || got.right != want.right) {
            char line[200];
            std::snprintf(line, sizeof line, "rectangle %lld is %d,%d,%d,%d, want %d,%d,%d,%d",
                          static_cast<long long>(next_), got.top, got.left, got.bottom, got.right, want.top, want.left,
                          want.bottom, want.right);
            Fail(line);
            return;
        }
        const int32_t rowBytes = (want.right - want.left) * 4;
        if (rec.rowBytes != rowBytes || rec.colBytes != 4 || rec.planeBytes != 1 || rec.loPlane != 0 || rec.hiPlane != 3) {
            Fail(Describe("buffer layout: rowBytes", rec.rowBytes, rowBytes));
            return;
        }
        const size_t bytes = static_cast<size_t>(rowBytes) * ref_.frameHeight;
        const uint8_t* data = reinterpret_cast<const uint8_t*>(rec.data);
        const int64_t frame = want.frame;
        if (want.gap) {
            if (!std::all_of(data, data + bytes, [](uint8_t b) { return b == 191; }))
                Fail("a column gap is not 191 throughout");
        } else if (frame >= ref_.trailer.numFrames) {
            if (!std::all_of(data, data + bytes, [](uint8_t b) { return b == 0; }))
                Fail("an empty cell is not zero");
        } else {
            const int64_t at = frame * ref_.frameBytes;
            if (at + ref_.frameBytes > static_cast<int64_t>(file_.size()))
                Fail(Describe("delivered a frame that the file does not hold: frame", frame, -1));
            else if (std::memcmp(data, file_.data() + at, bytes) != 0)
                Fail(Describe("cell pixels differ from the file: frame", frame, frame));
        }
        ++next_;
        if (inner_)
            inner_->Put(rec);
    }

    bool Complete() const { return next_ == ref_.Pieces(); }
    bool began() const { return began_; }
    bool refused() const { return refused_; }
    const std::string& problem() const { return problem_; }

private:
    void Fail(const std::string& why) {
        if (problem_.empty())
            problem_ = why;
    }
    const krlref::Reading& ref_;
    std::span<const uint8_t> file_;
    krl::Image* keep_;
    std::optional<krl::ImageSink> inner_;
    int64_t next_ = 0;
    bool began_ = false;
    bool refused_ = false;
    std::string problem_;
};

// Buffers returned, each once, and nothing written around them.
std::string CheckBuffers(const krl::BufferStore& buffers, const char* when) {
    std::string at = std::string(" after ") + when;
    if (buffers.Live() != 0)
        return "a pixel buffer is still held" + at;
    if (buffers.BadFrees() != 0)
        return "a buffer was freed twice or never lent" + at;
    if (!buffers.GuardsIntact())
        return "bytes around a pixel buffer were overwritten" + at;
    if (buffers.Frees() > buffers.Allocations())
        return "more frees than allocations" + at;
    return {};
}

// One open of file through host, checked against the reference. keep, when given, receives
// the image.
std::string CheckedOpen(FuzzHost& host, std::span<const uint8_t> file, krl::Image* keep, bool* opened) {
    const krlref::Reading ref = krlref::Read(file);
    MemFile mem(file);
    CheckingSink sink(ref, file, keep);
    const int allocationsBefore = host.buffers().Allocations();
    const krl::Outcome out = host.Open(mem.fd(), sink);
    *opened = out.result == resultOk;
    if (!sink.problem().empty())
        return sink.problem();
    const Expected want = ExpectedOpen(ref, file.size(), sink.refused());
    if (out.result != want.result)
        return Describe("open result", out.result, want.result);
    if (want.result != resultOk && out.failedSelector != want.selector)
        return Describe("open failed at selector", out.failedSelector, want.selector);
    if (out.result == resultOk && !sink.Complete())
        return "the open ended before every cell and gap was delivered";
    // The image is described to the host only when read start got its buffer.
    const bool described = ref.accepted && ref.blockBytes <= kBufferCap;
    if (described != sink.began())
        return described ? "an accepted trailer gave no image" : "an image was described without a buffer";
    if (host.record().data != nullptr)
        return "data is not null after read finish";
    if (host.buffers().Allocations() - allocationsBefore > 1)
        return "an open asked for more than one buffer";
    if (std::string p = CheckBuffers(host.buffers(), "an open"); !p.empty())
        return p;
    if (host.handles().Requests() > 2)
        return Describe("handles asked for", host.handles().Requests(), 2);
    return {};
}

// The file that saving image with the trailer of ref must give.
std::vector<uint8_t> ExpectedSave(const krlref::Reading& ref, const krl::Image& image) {
    const krlgen::Trailer& t = ref.trailer;
    std::vector<uint8_t> out;
    out.reserve(static_cast<size_t>(ref.frameBytes * t.numFrames + int64_t{t.width} * 64));
    const size_t line = static_cast<size_t>(t.width) * 4;
    for (int32_t k = 0; k < t.numFrames; ++k) {
        const krlref::Piece cell = ref.Cell(k);
        for (int32_t y = cell.top; y < cell.bottom; ++y) {
            const uint8_t* p = image.At(cell.left, y);
            out.insert(out.end(), p, p + line);
        }
    }
    out.insert(out.end(), static_cast<size_t>(t.width) * 64 - 36, 0);
    const std::vector<uint8_t> tail = krlgen::EncodeTrailer(krlref::AsSaved(t));
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

enum class Fault { none, write, allocate, abort };

} // namespace

std::vector<uint8_t> PlainHeader() { return std::vector<uint8_t>(kEditHeaderBytes, 0); }

std::string RunOpen(std::span<const uint8_t> file) {
    InstallSilentPresenter();
    FuzzHost host;
    bool opened = false;
    if (std::string p = CheckedOpen(host, file, nullptr, &opened); !p.empty())
        return p;
    // The same host state opens the file again from the first cell.
    std::string again = CheckedOpen(host, file, nullptr, &opened);
    return again.empty() ? again : "second open: " + again;
}

std::string RunOpenSave(std::span<const uint8_t> input) {
    InstallSilentPresenter();
    if (input.size() < kEditHeaderBytes)
        return {};
    const int geometryEdit = input[0] & 7;
    const bool noHostProc = (input[0] & 8) != 0;
    const bool moveBlocks = (input[0] & 16) != 0;
    const size_t pixelEdits = input[0] >> 5;
    const Fault fault = static_cast<Fault>(input[1] & 3);
    const int faultAt = (input[1] >> 2) + 1;
    const size_t fileAt = kEditHeaderBytes + pixelEdits * kPixelEditBytes;
    if (input.size() < fileAt)
        return {};
    const std::span<const uint8_t> edits = input.subspan(kEditHeaderBytes, pixelEdits * kPixelEditBytes);
    const std::span<const uint8_t> file = input.subspan(fileAt);

    FuzzHost host;
    host.hostProc().present = !noHostProc;
    host.moveBlocksBetweenCalls = moveBlocks;
    krl::Image image;
    bool opened = false;
    if (std::string p = CheckedOpen(host, file, &image, &opened); !p.empty())
        return p;
    if (!opened)
        return {};
    const krlref::Reading ref = krlref::Read(file);

    for (size_t i = 0; i < edits.size(); i += kPixelEditBytes) {
        const size_t offset = (size_t{edits[i]} << 16 | size_t{edits[i + 1]} << 8 | edits[i + 2]) % image.pixels.size();
        image.pixels[offset] ^= edits[i + 3];
    }
    krl::Image edited = image;
    switch (geometryEdit) {
    case 1: edited.width += 1; break;
    case 2: edited.height -= 1; break;
    case 3: edited.mode = 1; break;
    case 4: edited.depth = 16; break;
    case 5: edited.planes = 3; break;
    case 6: std::swap(edited.width, edited.height); break;
    default: break;
    }
    const bool sameGeometry = edited.mode == image.mode && edited.depth == image.depth &&
                              edited.planes == image.planes && edited.width == image.width &&
                              edited.height == image.height;
    if (edited.width != image.width || edited.height != image.height)
        edited.pixels.assign(static_cast<size_t>(edited.width) * std::max<int32_t>(edited.height, 0) * 4, 0);
    const std::vector<uint8_t> want = ExpectedSave(ref, image);

    // The first save, with the fault the header asks for.
    {
        MemFile out;
        krl::RecordingImageSource source(edited);
        host.ClearObservations();
        const int allocationsBefore = host.buffers().Allocations();
        const int boxesBefore = messageBoxes;
        int16 faultCode = resultOk;
        int16 faultSelector = -1;
        switch (fault) {
        case Fault::write:
            krlwin_FailNth(krlwinWrite, faultAt);
            // Frames, the zero run, then three 32-bit fields, seven 16-bit ones and the spare bytes.
            if (faultAt <= ref.trailer.numFrames + 12) {
                faultCode = errWriteFailed;
                faultSelector = selectorWriteContinue;
            }
            break;
        case Fault::allocate:
            host.FailAllocate(-4242, (faultAt & 1) != 0);
            faultCode = -4242;
            faultSelector = selectorWriteStart;
            break;
        case Fault::abort:
            host.abortOnCall = faultAt;
            if (faultAt <= ref.trailer.numFrames) {
                faultCode = resultCanceled;
                faultSelector = selectorWriteContinue;
            }
            break;
        case Fault::none: break;
        }
        const krl::Outcome result = host.Save(out.fd(), source);
        krlwin_FailNth(krlwinWrite, 0);
        host.abortOnCall = 0;
        host.FailAllocate(0);

        if (!sameGeometry) {
            if (result.result != resultCanceled || result.failedSelector != selectorOptionsStart)
                return Describe("save of a changed image: result", result.result, resultCanceled);
            if (messageBoxes != boxesBefore + 1)
                return Describe("message boxes for a changed image", messageBoxes - boxesBefore, 1);
            if (host.buffers().Allocations() != allocationsBefore)
                return "a refused save borrowed a buffer";
            if (!out.Contents().empty())
                return "a refused save wrote to the file";
            return {};
        }
        if (result.result != faultCode)
            return Describe("save result", result.result, faultCode);
        if (faultCode != resultOk && result.failedSelector != faultSelector)
            return Describe("save failed at selector", result.failedSelector, faultSelector);
        if (messageBoxes != boxesBefore)
            return "a save showed a message box";
        if (std::string p = CheckBuffers(host.buffers(), "a save"); !p.empty())
            return p;
        if (faultCode == resultOk && out.Contents() != want)
            return "the saved file differs from the image's frames and trailer";
    }

    // With the fault gone the same host saves the image right, and the result opens again.
    MemFile out;
    krl::RecordingImageSource source(image);
    const krl::Outcome result = host.Save(out.fd(), source);
    if (result.result != resultOk)
        return Describe("clean save result", result.result, resultOk);
    const std::vector<uint8_t> saved = out.Contents();
    if (saved != want)
        return "the saved file differs from the image's frames and trailer";
    std::string p = CheckedOpen(host, saved, nullptr, &opened);
    if (!p.empty())
        return "reopening the saved file: " + p;
    if (host.handles().Requests() != 2)
        return Describe("handles asked for over open, saves and reopen", host.handles().Requests(), 2);
    return {};
}

} // namespace krlfuzz
