// Fault sweeps: for an open and a save of a few geometries, the k-th call of each host service
// and file operation fails, for every k the operation reaches (counted on a clean run first).
// Each outcome is its documented code at its documented step, the buffer is returned exactly
// once, and the same host state then opens or saves cleanly.
#include <sys/stat.h>

#include <array>
#include <numeric>

#include "tests/support/file_faults.h"
#include "save_support.h"
#include "tests/support/test_support.h"

namespace {

using krltest::ModuleHost;

enum class Service { seek, read, write, newHandle, allocate, allocateButLend, abort };

const char* NameOf(Service s) {
    switch (s) {
    case Service::seek: return "seek";
    case Service::read: return "read";
    case Service::write: return "write";
    case Service::newHandle: return "hostNewHdl";
    case Service::allocate: return "allocateProc";
    case Service::allocateButLend: return "allocateProc (buffer lent anyway)";
    case Service::abort: return "abortProc";
    }
    return "?";
}

const OSErr kHostBufferError = -4242;

struct Counts {
    long seeks = 0, reads = 0, writes = 0;
    int handles = 0, allocations = 0, aborts = 0;

    int Of(Service s) const {
        switch (s) {
        case Service::seek: return static_cast<int>(seeks);
        case Service::read: return static_cast<int>(reads);
        case Service::write: return static_cast<int>(writes);
        case Service::newHandle: return handles;
        case Service::allocate:
        case Service::allocateButLend: return allocations;
        case Service::abort: return aborts;
        }
        return 0;
    }
};

// Counts what one run of op makes the module call, on a fresh host.
template <typename Op>
Counts CountCalls(krl::RecordingHost& host, Op op) {
    const long seeks = krltest::CallCount(krltest::FileCall::seek), reads = krltest::CallCount(krltest::FileCall::read),
               writes = krltest::CallCount(krltest::FileCall::write);
    const int handles = host.handles().Requests(), allocations = host.buffers().Allocations();
    host.ClearObservations();
    op();
    Counts c;
    c.seeks = krltest::CallCount(krltest::FileCall::seek) - seeks;
    c.reads = krltest::CallCount(krltest::FileCall::read) - reads;
    c.writes = krltest::CallCount(krltest::FileCall::write) - writes;
    c.handles = host.handles().Requests() - handles;
    c.allocations = host.buffers().Allocations() - allocations;
    c.aborts = host.abortCalls;
    return c;
}

// Makes call k of s fail from now on.
void Arm(krl::RecordingHost& host, Service s, int k) {
    switch (s) {
    case Service::seek: krltest::FailNthCall(krltest::FileCall::seek, k); break;
    case Service::read: krltest::FailNthCall(krltest::FileCall::read, k); break;
    case Service::write: krltest::FailNthCall(krltest::FileCall::write, k); break;
    case Service::newHandle: host.FailNthHandle(k); break;
    case Service::allocate: host.FailAllocate(kHostBufferError); break;
    case Service::allocateButLend: host.FailAllocate(kHostBufferError, true); break;
    case Service::abort: host.abortOnCall = k; break;
    }
}

void Disarm(krl::RecordingHost& host) {
    for (krltest::FileCall op : {krltest::FileCall::seek, krltest::FileCall::read, krltest::FileCall::write})
        krltest::FailNthCall(op, 0);
    host.FailNthHandle(0);
    host.FailAllocate(0);
    host.abortOnCall = 0;
}

struct Expectation {
    int16 result;
    int16 selector;
};

// One frame; one column of three; two columns of two with the last cell empty (no read for
// it); frames narrower than a column gap.
const krltest::NamedTrailer kShapes[] = {
    {"one frame", krlgen::Geometry(5, 4, 1, 1)},
    {"one column", krlgen::Geometry(4, 20, 0, 3)},
    {"two columns, empty end", krlgen::Geometry(2, 14000, 1000, 3)},
};

krlgen::Trailer TrailerOf(const krltest::NamedTrailer& s) {
    krlgen::Trailer t = s.trailer;
    t.framesPerSec = 24;
    return t;
}

void ExpectBuffersReturned(const krl::BufferStore& buffers, Service s, const std::string& what) {
    const int lent = buffers.Allocations() - (s == Service::allocate ? 1 : 0);
    EXPECT_EQ(buffers.Frees(), lent) << what << ": every lent buffer freed exactly once";
    EXPECT_EQ(buffers.Live(), 0) << what;
    EXPECT_EQ(buffers.BadFrees(), 0) << what;
    EXPECT_TRUE(buffers.GuardsIntact()) << what;
}

class FaultSweep : public ::testing::TestWithParam<krltest::NamedTrailer> {
protected:
    void SetUp() override {
        trailer_ = TrailerOf(GetParam());
        file_ = krlgen::MakeFile(trailer_);
        path_ = dir_.File("in.krl");
        ASSERT_TRUE(krlgen::WriteFile(path_, file_));
        expected_ = krltest::ExpectedImage(trailer_, file_);
    }

    krl::Outcome Open(krl::RecordingHost& host, krl::Image& image) {
        krltest::Fd fd = krltest::OpenRead(path_);
        krl::ImageSink sink(image);
        return host.Open(fd.get(), sink);
    }

    krl::Outcome Save(krl::RecordingHost& host, const std::string& path) {
        krltest::Fd fd = krltest::OpenWrite(path);
        krl::RecordingImageSource source(expected_);
        return host.Save(fd.get(), source);
    }

    krltest::TempDir dir_;
    krlgen::Trailer trailer_;
    std::vector<uint8_t> file_;
    std::string path_;
    krl::Image expected_;
};

// What an open ends with when call k of s fails. The trailer takes the first seek (to its
// start), eleven reads (three 32-bit fields, seven 16-bit ones, the spare bytes) and the seek
// back to the frames; then each frame cell one seek and one read.
Expectation OpenFault(Service s, int k) {
    switch (s) {
    case Service::seek:
        return k == 1 ? Expectation{errCannotRead, selectorReadStart}
               : k == 2 ? Expectation{errSeekFailed, selectorReadStart}
                        : Expectation{errSeekFailed, selectorReadContinue};
    case Service::read:
        return k <= 11 ? Expectation{errCannotRead, selectorReadStart} : Expectation{errReadFailed, selectorReadContinue};
    case Service::newHandle:
        // The state record at the first call, the revert block at read start.
        return k == 1 ? Expectation{errOutOfMemory, selectorReadPrepare} : Expectation{errOutOfMemory, selectorReadStart};
    case Service::allocate:
    case Service::allocateButLend: return {kHostBufferError, selectorReadStart};
    case Service::abort: return {resultCanceled, selectorReadContinue};
    case Service::write: break;
    }
    return {resultOk, -1};
}

TEST_P(FaultSweep, OpenWithEveryCallFailingInTurn) {
    ModuleHost clean;
    krl::Image image;
    Counts counts = CountCalls(clean, [&] { ASSERT_EQ(Open(clean, image).result, resultOk); });
    ASSERT_EQ(image.pixels, expected_.pixels);
    const krlref::Grid grid = krlref::GridOf(trailer_);
    // Calls an open makes, from the file layout: every file operation and host service once per
    // use, and nothing for the empty cells and gaps beyond a stop test.
    EXPECT_EQ(counts.seeks, 2 + trailer_.numFrames);
    EXPECT_EQ(counts.reads, 11 + trailer_.numFrames);
    EXPECT_EQ(counts.writes, 0);
    EXPECT_EQ(counts.handles, 2);
    EXPECT_EQ(counts.allocations, 1);
    EXPECT_EQ(counts.aborts, grid.rows * grid.columns + grid.rows * (grid.columns - 1) + 1);

    const Service services[] = {Service::seek,     Service::read,            Service::newHandle,
                                Service::allocate, Service::allocateButLend, Service::abort};
    for (Service s : services)
        for (int k = 1; k <= counts.Of(s); ++k) {
            const std::string what = std::string(NameOf(s)) + " call " + std::to_string(k);
            ModuleHost host;
            Arm(host, s, k);
            krl::Image partial;
            const krl::Outcome out = Open(host, partial);
            Disarm(host);
            const Expectation want = OpenFault(s, k);
            EXPECT_EQ(out.result, want.result) << what;
            EXPECT_EQ(out.failedSelector, want.selector) << what;
            EXPECT_EQ(Ptr{host.record().data}, nullptr) << what; // by value: the record is packed
            ExpectBuffersReturned(host.buffers(), s, what);

            krl::Image again;
            ASSERT_EQ(Open(host, again).result, resultOk) << what << ": the next open with the same host";
            EXPECT_EQ(again.pixels, expected_.pixels) << what;
            EXPECT_EQ(host.handles().Live(), 2) << what << ": one state record, one revert block";
            ExpectBuffersReturned(host.buffers(), s, what + ", then a clean open");
        }
}

// Bytes that reach the file before write k of a save fails: the frames before it, then the
// zero run, then the trailer fields before it.
int64_t WrittenBeforeWrite(const krlgen::Trailer& t, int k) {
    const int64_t frame = krlgen::FrameBytes(t);
    if (k <= t.numFrames)
        return (k - 1) * frame;
    const std::array<int, 11> fields = {4, 4, 4, 2, 2, 2, 2, 2, 2, 2, 10};
    const int before = k - t.numFrames - 2; // trailer fields written before the failing write
    if (before < 0)
        return t.numFrames * frame;
    return t.numFrames * frame + int64_t{t.width} * 64 - 36 + std::accumulate(fields.begin(), fields.begin() + before, 0);
}

Expectation SaveFault(Service s) {
    switch (s) {
    case Service::write: return {errWriteFailed, selectorWriteContinue};
    case Service::newHandle: return {errOutOfMemory, selectorOptionsPrepare};
    case Service::allocate:
    case Service::allocateButLend: return {kHostBufferError, selectorWriteStart};
    case Service::abort: return {resultCanceled, selectorWriteContinue};
    case Service::seek:
    case Service::read: break;
    }
    return {resultOk, -1};
}

TEST_P(FaultSweep, SaveWithEveryCallFailingInTurn) {
    // The revert block that an open leaves, handed to each saving host as its document's.
    ModuleHost opener;
    krl::Image image;
    ASSERT_EQ(Open(opener, image).result, resultOk);
    const std::vector<uint8_t> revert = opener.RevertBytes();
    const std::vector<uint8_t> want = krlgen::MakeFile(krlref::AsSaved(trailer_));
    const std::string out = dir_.File("out.krl");

    ModuleHost clean;
    clean.AdoptRevert(revert);
    Counts counts = CountCalls(clean, [&] { ASSERT_EQ(Save(clean, out).result, resultOk); });
    ASSERT_EQ(krlgen::ReadFile(out), want);
    // Frames, the zero run and eleven trailer fields; the write sequence never positions the file.
    EXPECT_EQ(counts.writes, trailer_.numFrames + 12);
    EXPECT_EQ(counts.seeks, 0);
    EXPECT_EQ(counts.reads, 0);
    EXPECT_EQ(counts.handles, 1);
    EXPECT_EQ(counts.allocations, 1);
    EXPECT_EQ(counts.aborts, trailer_.numFrames);

    const Service services[] = {Service::write, Service::newHandle, Service::allocate, Service::allocateButLend,
                                Service::abort};
    for (Service s : services)
        for (int k = 1; k <= counts.Of(s); ++k) {
            const std::string what = std::string(NameOf(s)) + " call " + std::to_string(k);
            ModuleHost host;
            host.AdoptRevert(revert);
            Arm(host, s, k);
            const krl::Outcome result = Save(host, out);
            Disarm(host);
            const Expectation expected = SaveFault(s);
            EXPECT_EQ(result.result, expected.result) << what;
            EXPECT_EQ(result.failedSelector, expected.selector) << what;
            EXPECT_EQ(Ptr{host.record().data}, nullptr) << what; // by value: the record is packed
            ExpectBuffersReturned(host.buffers(), s, what);
            const int64_t size = static_cast<int64_t>(krlgen::ReadFile(out).size());
            if (s == Service::write)
                EXPECT_EQ(size, WrittenBeforeWrite(trailer_, k)) << what << ": the save stops at the failed write";
            else if (s == Service::abort)
                EXPECT_EQ(size, (k - 1) * krlgen::FrameBytes(trailer_)) << what << ": nothing written after the stop";
            else
                EXPECT_EQ(size, 0) << what;

            ASSERT_EQ(Save(host, out).result, resultOk) << what << ": the next save with the same host";
            EXPECT_EQ(krlgen::ReadFile(out), want) << what;
            ExpectBuffersReturned(host.buffers(), s, what + ", then a clean save");
        }
}

INSTANTIATE_TEST_SUITE_P(Geometries, FaultSweep, ::testing::ValuesIn(kShapes), krltest::TestNameOf);

} // namespace
