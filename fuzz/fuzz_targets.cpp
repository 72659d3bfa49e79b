// The fuzz target bodies. The module is linked in statically and driven through krl::Host with
// its ENTRYPOINT1, so the fuzzer's coverage instrumentation sees the module's own branches.
//
// Every open is checked against the reference reading of the same bytes (reference.h, shared
// with the tests), written from the file layout and independent of the module: which trailers
// are refused, the image described, and after every step each field the host reads (the
// rectangle, rowBytes, the plane layout, data null or the lent buffer, the progress reported),
// the content of every cell and gap, and the exact code that ends a short file. Every save is
// checked the same way step by step and against the file the edited image must give, byte for
// byte, and every save that succeeds is opened again through the module to the same image.
//
// The harness is built for speed, since every microsecond here is one the module is not
// fuzzed: files live in memory (the stand-in's memory files, no system call), buffers come from
// a pool instead of fresh zeroed blocks, constant runs are compared with a pattern row.
#include "fuzz_targets.h"

#include <krlwin.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "tools/krlgen.h"
#include "tests/support/recording_host.h"
#include "tests/support/reference.h"

extern "C" void ENTRYPOINT1(int16 selector, FormatRecord* stuff, Handle* data, int16* result);

namespace krlfuzz {

namespace {

// ---- Files in memory ----

// The handles the module is given for the file an open reads and the file a save writes:
// registered with the stand-in, never descriptors.
constexpr HFILE kInputHandle = 0x7A01;
constexpr HFILE kOutputHandle = 0x7A02;

// RunOpen opens a file a second time from the same state when its grid has at most this many
// rectangles.
constexpr int64_t kSecondOpenPieces = 256;

// An input file: the caller's bytes, read only, for as long as this lives.
class InputFile {
public:
    explicit InputFile(std::span<const uint8_t> bytes) {
        file_.bytes = const_cast<unsigned char*>(bytes.data()); // never written: readOnly
        file_.size = static_cast<long>(bytes.size());
        file_.capacity = file_.size;
        file_.readOnly = 1;
        krlwin_UseMemoryFile(kInputHandle, &file_);
    }
    ~InputFile() { krlwin_UseMemoryFile(kInputHandle, nullptr); }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

private:
    KrlwinMemoryFile file_{};
};

// An empty output file that may grow to capacity bytes (a write beyond is a full disk); its
// storage is kept from one input to the next.
class OutputFile {
public:
    explicit OutputFile(size_t capacity) {
        std::vector<uint8_t>& store = Store();
        if (store.size() < capacity)
            store.resize(capacity);
        file_.bytes = store.data();
        file_.capacity = static_cast<long>(capacity);
        krlwin_UseMemoryFile(kOutputHandle, &file_);
    }
    ~OutputFile() { krlwin_UseMemoryFile(kOutputHandle, nullptr); }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    std::span<const uint8_t> Contents() const { return {file_.bytes, static_cast<size_t>(file_.size)}; }

private:
    static std::vector<uint8_t>& Store() {
        static std::vector<uint8_t> store;
        return store;
    }
    KrlwinMemoryFile file_{};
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

// ---- Comparisons ----
// Plain loops that the compiler widens, rather than memcmp: in a program linked with
// AddressSanitizer, memcmp is intercepted and checks both ranges first, even from this
// uninstrumented code.

bool SameBytes(const uint8_t* a, const uint8_t* b, size_t n) {
    constexpr size_t kBlock = 64;
    size_t at = 0;
    for (; at + kBlock <= n; at += kBlock) {
        uint8_t differ = 0;
        for (size_t i = 0; i < kBlock; ++i)
            differ |= static_cast<uint8_t>(a[at + i] ^ b[at + i]);
        if (differ != 0)
            return false;
    }
    for (; at < n; ++at)
        if (a[at] != b[at])
            return false;
    return true;
}


// True when the n bytes at p are all value (0 or 191), compared with a pattern row at a time.
bool RunIs(const uint8_t* p, size_t n, uint8_t value) {
    static constexpr size_t kRow = 64 * 1024;
    static const auto rows = [] {
        static uint8_t zero[kRow], gap[kRow];
        std::memset(zero, 0, kRow);
        std::memset(gap, 191, kRow);
        return std::pair<const uint8_t*, const uint8_t*>{zero, gap};
    }();
    const uint8_t* row = value == 0 ? rows.first : rows.second;
    if (value != 0 && value != 191)
        return false;
    for (size_t at = 0; at < n; at += kRow)
        if (!SameBytes(p + at, row, std::min(kRow, n - at)))
            return false;
    return true;
}

std::string Describe(const char* what, int64_t got, int64_t want) {
    char line[200];
    std::snprintf(line, sizeof line, "%s: got %lld, want %lld", what, static_cast<long long>(got),
                  static_cast<long long>(want));
    return line;
}

// ---- The host ----

// Told every step and every progress call of the operation it watches.
class StepWatch {
public:
    virtual ~StepWatch() = default;
    virtual void Stepped(const FormatRecord& record, int16 selector, int16 result) = 0;
    void Progressed(int32 done, int32 total) {
        if (progressCalls_++ == 0)
            progress_ = {done, total};
    }
    const std::string& problem() const { return problem_; }

protected:
    void Fail(const std::string& why) {
        if (problem_.empty())
            problem_ = why;
    }
    // The progress calls since the last step, and the first of them; counted afresh after.
    int TakeProgressCalls() { return std::exchange(progressCalls_, 0); }
    krl::ProgressCall progress_{0, 0};

    // The record's rectangle and layout against want, and data against the lent buffer. The
    // step is named, only when something is wrong, by when and index (none when negative).
    void CheckView(const FormatRecord& rec, const krlref::Reading::View& want, const void* buffer, const char* when,
                   int64_t index = -1) {
        const Rect& got = rec.theRect;
        const krlref::Piece& p = want.piece;
        const bool rectRight = got.top == p.top && got.left == p.left && got.bottom == p.bottom && got.right == p.right;
        const bool layoutRight = rec.rowBytes == want.rowBytes && rec.colBytes == want.colBytes &&
                                 rec.planeBytes == want.planeBytes && rec.loPlane == want.loPlane &&
                                 rec.hiPlane == want.hiPlane;
        if (rectRight && layoutRight && rec.data == buffer)
            return;
        char step[96];
        if (index >= 0)
            std::snprintf(step, sizeof step, "%s %lld", when, static_cast<long long>(index));
        else
            std::snprintf(step, sizeof step, "%s", when);
        char line[320];
        if (!rectRight)
            std::snprintf(line, sizeof line, "%s: rectangle %d,%d,%d,%d, want %d,%d,%d,%d (top, left, bottom, right)",
                          step, got.top, got.left, got.bottom, got.right, p.top, p.left, p.bottom, p.right);
        else if (rec.rowBytes != want.rowBytes)
            std::snprintf(line, sizeof line, "%s: rowBytes %d, want %d", step, rec.rowBytes, want.rowBytes);
        else if (!layoutRight)
            std::snprintf(line, sizeof line, "%s: colBytes %d, planeBytes %d, planes %d..%d, want 4, 1, 0..3", step,
                          rec.colBytes, rec.planeBytes, rec.loPlane, rec.hiPlane);
        else
            std::snprintf(line, sizeof line, "%s: data is not the buffer the module borrowed", step);
        Fail(line);
    }

private:
    int progressCalls_ = 0;
    std::string problem_;
};

class FuzzHost : public krl::RecordingHost {
public:
    explicit FuzzHost(int32 bufferCap) {
        SetEntry(&ENTRYPOINT1);
        buffers().sizeCap = bufferCap;
        buffers().pool = &Pool();
    }
    StepWatch* watch = nullptr;

protected:
    void Progressed(int32 done, int32 total) override {
        if (watch != nullptr)
            watch->Progressed(done, total);
    }
    void Stepped(int16 selector, int16 result) override {
        if (watch != nullptr)
            watch->Stepped(record(), selector, result);
    }

private:
    static krl::BufferPool& Pool() {
        static krl::BufferPool pool;
        return pool;
    }
};

// ---- Opens ----

// What an open of file must end with.
struct Expected {
    int16 result = resultOk;
    int16 selector = -1;
};

Expected ExpectedOpen(const krlref::Reading& ref, size_t fileSize, int64_t cap, bool sinkRefuses) {
    if (!ref.accepted)
        return {errCannotRead, selectorReadStart};
    if (ref.blockBytes > cap)
        return {errOutOfMemory, selectorReadStart};
    if (sinkRefuses)
        return {errOutOfMemory, selectorReadStart};
    // Frames are read in order, each from k * frameBytes; the first that the file does not hold
    // in full ends the open.
    if (int64_t{ref.trailer.numFrames} * ref.frameBytes > static_cast<int64_t>(fileSize))
        return {errReadFailed, selectorReadContinue};
    return {resultOk, -1};
}

// Checks the record after every step of an open against the reference, and the pixels of every
// rectangle against the file.
class OpenWatch final : public StepWatch {
public:
    OpenWatch(const krlref::Reading& ref, std::span<const uint8_t> file, const krl::BufferStore& buffers)
        : ref_(ref), file_(file), buffers_(buffers) {}

    void Stepped(const FormatRecord& rec, int16 selector, int16 result) override {
        const int progressCalls = TakeProgressCalls();
        if (!problem().empty())
            return;
        switch (selector) {
        case selectorReadPrepare:
            if (rec.data != nullptr)
                Fail("data is not null after read prepare");
            break;
        case selectorReadStart:
            if (progressCalls != 0)
                Fail("read start reported progress");
            else if (result != resultOk)
                NoData(rec, "a failed read start");
            else
                Started(rec);
            break;
        case selectorReadContinue:
            if (result != resultOk)
                FailedContinue(progressCalls);
            else if (rec.data == nullptr)
                Ended(progressCalls);
            else
                Delivered(rec, progressCalls);
            break;
        case selectorReadFinish: NoData(rec, "read finish"); break;
        default: Fail(Describe("an open ran selector", selector, selectorReadContinue)); break;
        }
    }

    bool Complete() const { return next_ == ref_.Pieces(); }
    bool began() const { return buffer_ != nullptr; }

private:
    void NoData(const FormatRecord& rec, const char* when) {
        if (rec.data != nullptr)
            Fail(std::string("data is not null after ") + when);
    }

    void Started(const FormatRecord& rec) {
        if (!ref_.accepted) {
            Fail("read start accepted a trailer that a reader refuses");
            return;
        }
        if (rec.imageMode != 3 || rec.depth != 8 || rec.planes != 4) {
            Fail("the image is not RGB, 8 bits, 4 planes");
            return;
        }
        if (rec.imageSize.h != ref_.imageWidth || rec.imageSize.v != ref_.imageHeight) {
            Fail(Describe("image width", rec.imageSize.h, ref_.imageWidth) + "; " +
                 Describe("height", rec.imageSize.v, ref_.imageHeight));
            return;
        }
        if (buffers_.SizeAt(rec.data) != ref_.blockBytes) {
            Fail(Describe("after read start, data is not a lent buffer of the size read start asked for: size",
                          buffers_.SizeAt(rec.data), ref_.blockBytes));
            return;
        }
        buffer_ = rec.data;
        CheckView(rec, ref_.AfterStart(), buffer_, "after read start");
    }

    // A cell may report its progress before its read fails.
    void FailedContinue(int progressCalls) {
        if (progressCalls == 0)
            return;
        const bool cell = next_ < ref_.Pieces() && !ref_.PieceAt(next_).gap;
        const krlref::Reading::View want = cell ? ref_.ViewOf(ref_.PieceAt(next_)) : krlref::Reading::View{};
        if (progressCalls > 1 || !cell || progress_.done != want.progressDone || progress_.total != want.progressTotal)
            Fail(Describe("progress of a failed read continue: done", progress_.done, want.progressDone));
    }

    void Ended(int progressCalls) {
        if (next_ != ref_.Pieces())
            Fail(Describe("the transfer ended after rectangles", next_, ref_.Pieces()));
        else if (progressCalls != 0)
            Fail("the end of the transfer reported progress");
    }

    void Delivered(const FormatRecord& rec, int progressCalls) {
        if (next_ >= ref_.Pieces()) {
            Fail("more rectangles than the grid has cells and gaps");
            return;
        }
        const krlref::Reading::View want = ref_.ViewOf(ref_.PieceAt(next_));
        CheckView(rec, want, buffer_, "rectangle", next_);
        if (!problem().empty())
            return;
        const int wantCalls = want.piece.gap ? 0 : 1;
        if (progressCalls != wantCalls ||
            (wantCalls == 1 && (progress_.done != want.progressDone || progress_.total != want.progressTotal))) {
            Fail("rectangle " + std::to_string(next_) + ": " + Describe("progress calls", progressCalls, wantCalls) +
                 "; " + Describe("done", progress_.done, want.progressDone) + "; " +
                 Describe("total", progress_.total, want.progressTotal));
            return;
        }

        const size_t bytes = static_cast<size_t>(want.rowBytes) * ref_.frameHeight;
        const uint8_t* data = reinterpret_cast<const uint8_t*>(rec.data);
        const int64_t frame = want.piece.frame;
        if (want.piece.gap) {
            if (!RunIs(data, bytes, 191))
                Fail("a column gap is not 191 throughout");
        } else if (frame >= ref_.trailer.numFrames) {
            if (!RunIs(data, bytes, 0))
                Fail("an empty cell is not zero");
        } else {
            const int64_t at = frame * ref_.frameBytes;
            if (at + ref_.frameBytes > static_cast<int64_t>(file_.size()))
                Fail(Describe("delivered a frame that the file does not hold: frame", frame, -1));
            else if (!SameBytes(data, file_.data() + at, bytes))
                Fail(Describe("cell pixels differ from the file: frame", frame, frame));
        }
        ++next_;
    }

    const krlref::Reading& ref_;
    std::span<const uint8_t> file_;
    const krl::BufferStore& buffers_;
    const void* buffer_ = nullptr;
    int64_t next_ = 0;
};

// Passes an open's image to an image in memory when one is kept, refusing one past the cap.
class KeepingSink final : public krl::PixelSink {
public:
    KeepingSink(krl::Image* keep, int64_t cap) : cap_(cap) {
        if (keep != nullptr)
            inner_.emplace(*keep);
    }
    bool Begin(const krl::ImageHeader& header, const krl::DocumentState& document) override {
        if (!inner_)
            return true;
        if (int64_t{header.width} * header.height * 4 > cap_) {
            refused_ = true;
            return false;
        }
        return inner_->Begin(header, document);
    }
    void Put(const FormatRecord& rec) override {
        if (inner_)
            inner_->Put(rec);
    }
    bool refused() const { return refused_; }

private:
    int64_t cap_;
    std::optional<krl::ImageSink> inner_;
    bool refused_ = false;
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
// the image (refused past cap).
std::string CheckedOpen(FuzzHost& host, std::span<const uint8_t> file, int64_t cap, krl::Image* keep, bool* opened) {
    const krlref::Reading ref = krlref::Read(file);
    InputFile input(file);
    OpenWatch watch(ref, file, host.buffers());
    KeepingSink sink(keep, cap);
    const int allocationsBefore = host.buffers().Allocations();
    host.watch = &watch;
    const krl::Outcome out = host.Open(kInputHandle, sink);
    host.watch = nullptr;
    *opened = out.result == resultOk;
    if (!watch.problem().empty())
        return watch.problem();
    const Expected want = ExpectedOpen(ref, file.size(), cap, sink.refused());
    if (out.result != want.result)
        return Describe("open result", out.result, want.result);
    if (want.result != resultOk && out.failedSelector != want.selector)
        return Describe("open failed at selector", out.failedSelector, want.selector);
    if (out.result == resultOk && !watch.Complete())
        return "the open ended before every cell and gap was delivered";
    // The image is described to the host only when read start got its buffer.
    const bool described = ref.accepted && ref.blockBytes <= cap;
    if (described != watch.began())
        return described ? "an accepted trailer gave no image" : "an image was described without a buffer";
    if (host.buffers().Allocations() - allocationsBefore > 1)
        return "an open asked for more than one buffer";
    if (std::string p = CheckBuffers(host.buffers(), "an open"); !p.empty())
        return p;
    if (host.handles().Requests() > 2)
        return Describe("handles asked for", host.handles().Requests(), 2);
    return {};
}

// ---- Saves ----

// The file that saving image with the trailer of ref must give, into out (whose storage is
// kept from one input to the next).
void ExpectedSave(const krlref::Reading& ref, const krl::Image& image, std::vector<uint8_t>& out) {
    const krlgen::Trailer& t = ref.trailer;
    out.clear();
    out.reserve(static_cast<size_t>(ref.frameBytes * t.numFrames + int64_t{t.width} * 64));
    const size_t line = static_cast<size_t>(t.width) * 4;
    for (int32_t k = 0; k < t.numFrames; ++k) {
        const krlref::Piece cell = ref.Cell(k);
        if (cell.left == 0 && t.width == image.width && cell.bottom > cell.top) {
            // A cell as wide as the image: its rows are one run.
            const uint8_t* p = image.At(0, cell.top);
            out.insert(out.end(), p, p + line * static_cast<size_t>(cell.bottom - cell.top));
            continue;
        }
        for (int32_t y = cell.top; y < cell.bottom; ++y) {
            const uint8_t* p = image.At(cell.left, y);
            out.insert(out.end(), p, p + line);
        }
    }
    out.insert(out.end(), static_cast<size_t>(t.width) * 64 - 36, 0);
    const std::vector<uint8_t> tail = krlgen::EncodeTrailer(krlref::AsSaved(t));
    out.insert(out.end(), tail.begin(), tail.end());
}

// Checks the record after every step of a save's write phase: the cell asked for, in file
// order, in the lent buffer, and the progress of each frame written.
class SaveWatch final : public StepWatch {
public:
    SaveWatch(const krlref::Reading& ref, const krl::BufferStore& buffers) : ref_(ref), buffers_(buffers) {}

    void Stepped(const FormatRecord& rec, int16 selector, int16 result) override {
        const int progressCalls = TakeProgressCalls();
        if (!problem().empty())
            return;
        const int32_t frames = ref_.trailer.numFrames;
        if (selector == selectorWriteStart && result == resultOk) {
            if (buffers_.SizeAt(rec.data) != ref_.saveBlockBytes) {
                Fail(Describe("after write start, data is not a lent buffer of the size write start asked for: size",
                              buffers_.SizeAt(rec.data), ref_.saveBlockBytes));
                return;
            }
            buffer_ = rec.data;
            CheckView(rec, ref_.SaveRequest(0), buffer_, "after write start");
        } else if (selector == selectorWriteContinue && result == resultOk) {
            const krlref::Reading::View written = ref_.SaveRequest(written_);
            if (progressCalls != 1 || progress_.done != written.progressDone || progress_.total != written.progressTotal) {
                Fail(Describe("progress after frame written", progressCalls == 1 ? progress_.done : -1,
                              written.progressDone));
                return;
            }
            if (++written_ < frames) {
                CheckView(rec, ref_.SaveRequest(written_), buffer_, "the request after frame", written_ - 1);
            } else if (rec.data != nullptr || rec.theRect.top != 0 || rec.theRect.left != 0 ||
                       rec.theRect.bottom != 0 || rec.theRect.right != 0) {
                Fail("after the last frame, the rectangle is not empty or data is not null");
            }
        } else if (selector == selectorWriteContinue) {
            // A failed write may report the frames written so far (with the last frame
            // written and the trailer failing, all of them).
            const bool reported = progressCalls == 1 && progress_.total == frames &&
                                  (progress_.done == written_ || (progress_.done == frames && written_ + 1 == frames));
            if (progressCalls != 0 && !reported)
                Fail(Describe("progress of a failed write continue: done", progress_.done, written_));
        } else if (selector == selectorWriteFinish && rec.data != nullptr) {
            Fail("data is not null after write finish");
        }
    }

private:
    const krlref::Reading& ref_;
    const krl::BufferStore& buffers_;
    const void* buffer_ = nullptr;
    int32_t written_ = 0;
};

// image's frames against reopened's, cell by cell; gaps and empty cells were checked by the
// open itself.
std::string SameFrames(const krlref::Reading& ref, const krl::Image& image, const krl::Image& reopened) {
    if (reopened.width != image.width || reopened.height != image.height)
        return Describe("reopened image width", reopened.width, image.width);
    const size_t line = static_cast<size_t>(ref.trailer.width) * 4;
    for (int32_t k = 0; k < ref.trailer.numFrames; ++k) {
        const krlref::Piece cell = ref.Cell(k);
        for (int32_t y = cell.top; y < cell.bottom; ++y)
            if (!SameBytes(image.At(cell.left, y), reopened.At(cell.left, y), line))
                return Describe("the reopened image differs from the saved one in frame", k, k);
    }
    return {};
}

enum class Fault { none, write, allocate, abort };

// One save of source into a fresh file, checked step by step. *saved is the file's bytes, which
// stay until the next save.
krl::Outcome WatchedSave(FuzzHost& host, const krlref::Reading& ref, size_t capacity, krl::PixelSource& source,
                         std::span<const uint8_t>* saved, std::string* problem) {
    OutputFile out(capacity);
    SaveWatch watch(ref, host.buffers());
    host.watch = &watch;
    const krl::Outcome result = host.Save(kOutputHandle, source);
    host.watch = nullptr;
    *problem = watch.problem();
    *saved = out.Contents();
    return result;
}

bool SameBytes(std::span<const uint8_t> a, const std::vector<uint8_t>& b) {
    return a.size() == b.size() && SameBytes(a.data(), b.data(), a.size());
}

} // namespace

std::vector<uint8_t> PlainHeader() { return std::vector<uint8_t>(kEditHeaderBytes, 0); }

std::string RunOpen(std::span<const uint8_t> file) {
    InstallSilentPresenter();
    FuzzHost host(kOpenBufferCap);
    bool opened = false;
    if (std::string p = CheckedOpen(host, file, kOpenBufferCap, nullptr, &opened); !p.empty())
        return p;
    // The same host state opens the file again from the first cell. What an open leaves in
    // the state does not depend on the number of cells, so a grid of thousands is opened once:
    // a second open would halve the inputs tried a second.
    const krlref::Reading ref = krlref::Read(file);
    if (ref.accepted && ref.Pieces() > kSecondOpenPieces)
        return {};
    std::string again = CheckedOpen(host, file, kOpenBufferCap, nullptr, &opened);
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

    // Kept from one input to the next, so that their storage is not allocated and cleared
    // afresh each time.
    static krl::Image image, edited, reopened;

    FuzzHost host(static_cast<int32>(kOpenSaveCap));
    host.hostProc().present = !noHostProc;
    host.moveBlocksBetweenCalls = moveBlocks;
    bool opened = false;
    if (std::string p = CheckedOpen(host, file, kOpenSaveCap, &image, &opened); !p.empty())
        return p;
    if (!opened)
        return {};
    const krlref::Reading ref = krlref::Read(file);

    for (size_t i = 0; i < edits.size(); i += kPixelEditBytes) {
        const size_t offset = (size_t{edits[i]} << 16 | size_t{edits[i + 1]} << 8 | edits[i + 2]) % image.pixels.size();
        image.pixels[offset] ^= edits[i + 3];
    }
    krl::ImageHeader header = image;
    switch (geometryEdit) {
    case 1: header.width += 1; break;
    case 2: header.height -= 1; break;
    case 3: header.mode = 1; break;
    case 4: header.depth = 16; break;
    case 5: header.planes = 3; break;
    case 6: std::swap(header.width, header.height); break;
    default: break;
    }
    const bool sameGeometry = header.mode == image.mode && header.depth == image.depth &&
                              header.planes == image.planes && header.width == image.width &&
                              header.height == image.height;
    if (!sameGeometry) {
        // Pixels of the changed size, which a refused save never reads.
        static_cast<krl::ImageHeader&>(edited) = header;
        edited.pixels.assign(edited.RowBytes() * static_cast<size_t>(std::max<int32_t>(edited.height, 0)), 0);
    }
    static std::vector<uint8_t> want;
    ExpectedSave(ref, image, want);
    // Room for more than the save must write, so that a module writing too much is seen in
    // the file rather than as a full disk.
    const size_t capacity = want.size() + 65536;

    // A successful save must reopen, through the module, to the image saved.
    auto reopens = [&](std::span<const uint8_t> saved, const char* which) -> std::string {
        bool again = false;
        std::string p = CheckedOpen(host, saved, kOpenSaveCap, &reopened, &again);
        if (p.empty())
            p = SameFrames(ref, image, reopened);
        return p.empty() ? p : std::string("reopening the ") + which + " save: " + p;
    };

    // The first save, with the fault the header asks for.
    {
        krl::RecordingImageSource source(sameGeometry ? image : edited);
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
        std::span<const uint8_t> saved;
        std::string problem;
        const krl::Outcome result = WatchedSave(host, ref, capacity, source, &saved, &problem);
        krlwin_FailNth(krlwinWrite, 0);
        host.abortOnCall = 0;
        host.FailAllocate(0);
        if (!problem.empty())
            return problem;

        if (!sameGeometry) {
            if (result.result != resultCanceled || result.failedSelector != selectorOptionsStart)
                return Describe("save of a changed image: result", result.result, resultCanceled);
            if (messageBoxes != boxesBefore + 1)
                return Describe("message boxes for a changed image", messageBoxes - boxesBefore, 1);
            if (host.buffers().Allocations() != allocationsBefore)
                return "a refused save borrowed a buffer";
            if (!saved.empty())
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
        if (faultCode == resultOk) {
            if (!SameBytes(saved, want))
                return "the saved file differs from the image's frames and trailer";
            if (std::string p = reopens(saved, "first"); !p.empty())
                return p;
        }
    }

    // With the fault gone the same host saves the image right, and the result opens again.
    krl::RecordingImageSource source(image);
    std::span<const uint8_t> saved;
    std::string problem;
    const krl::Outcome result = WatchedSave(host, ref, capacity, source, &saved, &problem);
    if (!problem.empty())
        return "clean save: " + problem;
    if (result.result != resultOk)
        return Describe("clean save result", result.result, resultOk);
    if (!SameBytes(saved, want))
        return "the saved file differs from the image's frames and trailer";
    if (std::string p = reopens(saved, "clean"); !p.empty())
        return p;
    if (host.handles().Requests() != 2)
        return Describe("handles asked for over open, saves and reopens", host.handles().Requests(), 2);
    return {};
}

} // namespace krlfuzz
