// Opens that must fail cleanly: trailers the module refuses, random trailers over short files,
// every seek and read of an open failing in turn, files that end inside a frame, and the
// revert block's life when the host has memory, has none, or already holds one.

#include <algorithm>
#include <random>

#include "tests/support/file_faults.h"
#include "open_support.h"
#include "save_support.h"

namespace {

using krlgen::Trailer;
using krlopen::ExpectedCall;
using krlopen::FileOnDisk;
using krlgen::Geometry;
using krlopen::RecordingSink;
using krlopen::SameRect;
using krltest::ModuleHost;

// A host that lends at most kMaxBuffer bytes per buffer and hands out handles whose blocks
// start as garbage, as a real allocator's do.
constexpr int32 kMaxBuffer = 64 * 1024 * 1024;
// Not zero, so a block the module forgot to clear would show: the unreadable trailers below expect
// 36 zero bytes.
constexpr uint8_t kGarbage = 0xCD;

class HonestHost : public ModuleHost {
public:
    // Both limits are set in the host's own stores, so no service is overridden. A larger request
    // still reaches the host and is listed in allocationSizes, but it gets no buffer.
    HonestHost() {
        buffers().sizeCap = kMaxBuffer;
        handles().fillByte = kGarbage;
    }
};

std::vector<uint8_t> TrailerOnly(const Trailer& t) { return krlgen::EncodeTrailer(t); }

// A 2 x 2 single-frame trailer that is valid but for the signature passed in, so a refusal can
// only come from the signature.
Trailer Signed(uint32_t signature) {
    Trailer t = Geometry(2, 2, 0, 1);
    t.signature = signature;
    return t;
}

// Image fields that a refused read start must leave as the host set them.
void PlantSentinels(FormatRecord& rec) {
    rec.imageMode = 77;
    rec.imageSize = {1234, 4321};
    rec.depth = 77;
    rec.planes = 77;
    rec.theRect = {7, 7, 7, 7};
    rec.rowBytes = 777;
    rec.colBytes = 77;
}

// The unary plus makes a temporary of each field, so EXPECT_EQ binds its references to that and
// not to a member, which a packed record would not allow.
void ExpectSentinels(const FormatRecord& rec) {
    EXPECT_EQ(+rec.imageMode, 77);
    EXPECT_EQ(+rec.imageSize.v, 1234);
    EXPECT_EQ(+rec.imageSize.h, 4321);
    EXPECT_EQ(+rec.depth, 77);
    EXPECT_EQ(+rec.planes, 77);
    EXPECT_TRUE(SameRect(rec.theRect, {7, 7, 7, 7}));
    EXPECT_EQ(+rec.rowBytes, 777);
    EXPECT_EQ(+rec.colBytes, 77);
}

// Each case is a whole open that must stop at read start, before any buffer is asked for and
// before the image fields are written. Only the revert block may change, and what it holds depends
// on whether the record could be read.
TEST(OpenRefused, TrailersTheModuleCannotDescribe) {
    auto geometry = [](int16_t w, int16_t h, int16_t l, int32_t n) {
        Trailer t = Geometry(w, h, l, n);
        t.vskip = 0; // stored grid fields, kept as the file has them on a refusal
        t.rows = -7;
        t.columns = 300;
        return t;
    };
    // The limits behind the names: a column holds at most 30000 lines, and columns stand 10 pixels
    // apart. 146 frames of 440 x 15000 go two to a column, so 73 columns take 73 * 440 + 72 * 10 =
    // 32840 pixels. Sums are checked before they are narrowed: 32767 + 32767 is 65534, which as an
    // int16 would be -2. 17896 * 30000 * 4 is 2147520000, just above 2^31 - 1.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        // Also picks the file's content: when true it is the encoded trailer and bytes stays
        // empty; when false it is bytes and the trailer is unused.
        bool readable; // all 36 bytes of the record arrive
        Trailer trailer;
    } const cases[] = {
        {"empty file", {}, false, {}},
        {"one byte", {0x52}, false, {}},
        {"35 bytes of a good record", [] {
             // The first byte is dropped, so the file is one short of a record. The revert block
             // must then stay all zero, with no part of the 35 bytes in it.
             std::vector<uint8_t> b = TrailerOnly(Signed(0x52616E64));
             b.erase(b.begin());
             return b;
         }(), false, {}},
        {"signature in lower case", {}, true, Signed(0x72616E64)},
        {"signature in upper case", {}, true, Signed(0x52414E44)},
        {"signature reversed", {}, true, Signed(0x646E6152)},
        {"signature zero", {}, true, Signed(0)},
        {"height + leading 0", {}, true, geometry(2, 0, 0, 1)},
        {"height + leading negative", {}, true, geometry(2, 4, -5, 1)},
        {"height + leading 30001", {}, true, geometry(2, 30000, 1, 1)},
        {"height + leading wraps to -2", {}, true, geometry(2, 32767, 32767, 1)},
        {"height + leading wraps to 0", {}, true, geometry(2, -32768, -32768, 1)},
        {"height + leading wraps to 40000 - 65536", {}, true, geometry(2, 20000, 20000, 1)},
        {"width 0", {}, true, geometry(0, 2, 0, 1)},
        {"width negative", {}, true, geometry(-1, 2, 0, 1)},
        {"no frames", {}, true, geometry(2, 2, 0, 0)},
        {"negative frames", {}, true, geometry(2, 2, 0, -1)},
        {"most negative frames", {}, true, geometry(2, 2, 0, INT32_MIN)},
        {"columns beyond int16", {}, true, geometry(1, 30000, 0, 32768)},
        {"columns that wrap to 1", {}, true, geometry(1, 30000, 0, 65537)},
        {"image width 32840", {}, true, geometry(440, 15000, 0, 146)},
        {"image width that wraps", {}, true, geometry(32767, 15000, 0, 3)},
        {"frame bytes above 2^31 - 1", {}, true, geometry(17896, 30000, 0, 1)},
        {"frame bytes that wrap", {}, true, geometry(32767, 30000, 0, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FileOnDisk file(c.readable ? TrailerOnly(c.trailer) : c.bytes);
        HonestHost host;
        // Planted before the open, so that a write by either the prepare or the start step would
        // show.
        PlantSentinels(host.record());
        krltest::ResetCallCounts();
        RecordingSink sink(false);
        const krl::Outcome out = host.Open(file.fd(), sink);
        EXPECT_EQ(out.result, errCannotRead);
        EXPECT_EQ(out.failedSelector, selectorReadStart);
        EXPECT_EQ(+host.record().data, nullptr);
        ExpectSentinels(host.record());
        EXPECT_TRUE(host.allocationSizes.empty()) << "no buffer asked for";
        EXPECT_EQ(krltest::CallCount(krltest::FileCall::seek), 1) << "no seek back to the frames";
        EXPECT_EQ(host.steps.size(), 3u) << "prepare, start, finish";
        if (c.readable)
            EXPECT_TRUE(krlsave::SameBytes(host.RevertBytes(), krltest::RevertBlockFor(c.trailer)))
                << "the block holds the file's values";
        else
            EXPECT_EQ(host.RevertBytes(), std::vector<uint8_t>(36, 0)) << "the fresh block, zeroed";
    }
}

// The largest images the host's fields can describe are accepted, even when the host then has
// no buffer that large.
TEST(OpenRefused, BoundariesThatAreStillAccepted) {
    // The other side of the refused limits: 73 * 439 + 72 * 10 is exactly 32767, and 17895 * 30000
    // * 4 is 2147400000. The second is described in full and then fails only for want of a buffer,
    // being above kMaxBuffer. The last two ask for 40 bytes although their frames take 4 and 12,
    // so the block is not simply one frame's size.
    struct Case {
        const char* name;
        Trailer trailer;
        int16 width, height;
        int32 blocksize;
        int16 result;
    } const cases[] = {
        {"image width exactly 32767", Geometry(439, 15000, 0, 146), 32767, 30000, 439 * 15000 * 4, resultOk},
        {"frame bytes just below 2^31", Geometry(17895, 30000, 0, 1), 17895, 30000, 2147400000, errOutOfMemory},
        {"one pixel", Geometry(1, 1, 0, 1), 1, 1, 40, resultOk},
        {"a one-line frame of leading only", Geometry(3, 0, 1, 2), 3, 2, 40, resultOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FileOnDisk file(TrailerOnly(c.trailer));
        HonestHost host;
        // The steps are called one by one because the file is a bare trailer: a continue step
        // would find no frames to read, and only what read start decides is of interest.
        host.record().dataFork = file.fd();
        ASSERT_EQ(host.Call(selectorReadPrepare), resultOk);
        EXPECT_EQ(host.Call(selectorReadStart), c.result);
        EXPECT_EQ(+host.record().imageSize.h, c.width);
        EXPECT_EQ(+host.record().imageSize.v, c.height);
        ASSERT_EQ(host.allocationSizes.size(), 1u);
        EXPECT_EQ(host.allocationSizes[0], c.blocksize);
        // Finish must succeed after a refused start as well as after a good one, and it gives back
        // the buffer although no continue step ran.
        EXPECT_EQ(host.Call(selectorReadFinish), resultOk);
        EXPECT_EQ(host.buffers().Live(), 0);
    }
}

// A host that holds images of at most kMaxImage bytes and refuses larger ones at read start.
constexpr int64_t kMaxImage = 64 * 1024 * 1024;

// Wraps the recording sink, since a small frame buffer can still belong to a huge image: 32767 x
// 30000 pixels of 4 bytes are about 3.9 GB. Turning such an image down in Begin makes the open end
// with errOutOfMemory.
class BoundedSink final : public krl::PixelSink {
public:
    bool Begin(const krl::ImageHeader& header, const krl::DocumentState& document) override {
        [[maybe_unused]] const int16 mode = header.mode, depth = header.depth, planes = header.planes;
        [[maybe_unused]] const int32 width = header.width, height = header.height;
        // Multiplied in 64 bits, as 32767 * 30000 * 4 does not fit an int32.
        if (int64_t{width} * height * planes > kMaxImage)
            return false;
        return inner.Begin(header, document);
    }
    void Put(const FormatRecord& record) override { inner.Put(record); }
    RecordingSink inner{false};
};

// A third of the picks are edges, a third lie in 0 to 63 and a third span the whole range. Uniform
// values alone would seldom give a small valid frame or land on a limit such as 15000, where two
// frames just fill a column of 30000 lines and 15001 leaves room for one.
int16_t Pick16(std::mt19937& rng) {
    static const int16_t edges[] = {-32768, -1, 0, 1, 2, 3, 9, 10, 11, 15000, 15001, 29999, 30000, 30001, 32767};
    switch (rng() % 3) {
    case 0:
        return edges[rng() % std::size(edges)];
    case 1:
        return static_cast<int16_t>(rng() % 64);
    default:
        return static_cast<int16_t>(rng());
    }
}

// The edges include counts that change when narrowed to int16: 32768 becomes -32768 and 65537
// becomes 1. 983010000 is 32767 * 30000, the number of one-line frames that fill 32767 columns of
// 30000 lines.
int32_t Pick32(std::mt19937& rng) {
    static const int32_t edges[] = {INT32_MIN, -1, 0, 1, 2, 32767, 32768, 65537, 983010000, INT32_MAX};
    switch (rng() % 3) {
    case 0:
        return edges[rng() % std::size(edges)];
    case 1:
        return static_cast<int32_t>(rng() % 100);
    default:
        return static_cast<int32_t>(rng());
    }
}

// Random trailers over files of random length: whatever the module accepts it describes with
// sizes that fit, delivers inside the image and inside the buffer, and it frees what it took.
TEST(OpenRefused, RandomTrailersOverShortFiles) {
    // The seed is fixed and mt19937's sequence is set by the standard, so case i is the same in
    // every run. Adding, removing or reordering a draw changes all the cases after it, and with
    // them the two counts checked at the end.
    std::mt19937 rng(20261223);
    int accepted = 0, complete = 0;
    for (int i = 0; i < 400; ++i) {
        Trailer t;
        // Seven in eight keep the good signature; with a random one nearly every file would be
        // refused before its geometry mattered.
        t.signature = rng() % 8 == 0 ? static_cast<uint32_t>(rng()) : 0x52616E64;
        t.numFrames = Pick32(rng);
        t.duration = static_cast<int32_t>(rng());
        t.width = Pick16(rng);
        t.height = Pick16(rng);
        // Zero half the time, so that height alone often decides whether the frame fits.
        t.leading = rng() % 2 == 0 ? 0 : Pick16(rng);
        t.framesPerSec = static_cast<int16_t>(rng());
        t.vskip = Pick16(rng);
        t.rows = Pick16(rng);
        t.columns = Pick16(rng);
        for (uint8_t& b : t.spare)
            b = static_cast<uint8_t>(rng());

        // Frames in full when they are few and small, else a random run of bytes.
        const krlref::Reading ref = krlref::Read(t);
        const bool describable = ref.accepted;
        const int64_t frameBytes = krlgen::FrameBytes(t);
        std::vector<uint8_t> bytes;
        // The order of the tests matters: describable comes first, so a negative size or count
        // cannot pass as a small product and reach MakeFile. The last draw is made only when the
        // others hold, so changing the 256 KB limit also shifts the random sequence.
        const bool full = describable && frameBytes * t.numFrames <= 256 * 1024 && rng() % 2 == 0;
        if (full) {
            bytes = krlgen::MakeFile(t);
        } else {
            bytes.resize(rng() % 3000);
            for (uint8_t& b : bytes)
                b = static_cast<uint8_t>(rng());
            // The record goes last because the trailer is found from the end of the file; the
            // random bytes before it stand where the frames would be.
            const std::vector<uint8_t> record = krlgen::EncodeTrailer(t);
            bytes.insert(bytes.end(), record.begin(), record.end());
        }
        SCOPED_TRACE("case " + std::to_string(i) + ": width " + std::to_string(t.width) + ", height " +
                     std::to_string(t.height) + ", leading " + std::to_string(t.leading) + ", frames " +
                     std::to_string(t.numFrames) + ", file " + std::to_string(bytes.size()));
        const FileOnDisk file(bytes);
        HonestHost host;
        BoundedSink bounded;
        const RecordingSink& sink = bounded.inner;
        const krl::Outcome out = host.Open(file.fd(), bounded);

        EXPECT_TRUE(host.buffers().GuardsIntact());
        EXPECT_EQ(host.buffers().Live(), 0);
        EXPECT_EQ(host.buffers().BadFrees(), 0);
        EXPECT_EQ(sink.OutOfImageRects(), 0);
        EXPECT_NE(out.result, errBadParameters) << "a rectangle described more than the buffer held";
        // The reference reading decides which answer is due, so the module is held to it both
        // ways: it may neither accept what the reference refuses nor refuse what it accepts.
        if (!describable) {
            EXPECT_EQ(out.result, errCannotRead);
            EXPECT_TRUE(host.allocationSizes.empty());
            continue;
        }
        ++accepted;
        const int16 width = host.record().imageSize.h, height = host.record().imageSize.v;
        EXPECT_EQ(width, ref.imageWidth);
        EXPECT_EQ(height, ref.imageHeight);
        EXPECT_GT(width, 0);
        EXPECT_GT(height, 0);
        // One buffer serves the whole open. The request is listed even when the host turned it
        // down, so its size can be checked before the cases without room are set aside.
        ASSERT_EQ(host.allocationSizes.size(), 1u);
        EXPECT_EQ(host.allocationSizes[0], ref.blockBytes);
        // The two ways the host can lack room: the frame buffer is over the store's cap, or
        // BoundedSink refuses the image. Both give the same result, and neither leaves pixels to
        // compare.
        if (host.allocationSizes[0] > kMaxBuffer || int64_t{width} * height * 4 > kMaxImage) {
            EXPECT_EQ(out.result, errOutOfMemory) << "the host had no room";
            continue;
        }
        if (full) {
            ++complete;
            EXPECT_EQ(out.result, resultOk);
            EXPECT_EQ(sink.image.pixels, krltest::ExpectedImage(t, bytes).pixels);
        } else {
            // Both are right here: a 2 x 2 single frame needs only 16 bytes, which the random run
            // may well hold, while larger frames come up short.
            EXPECT_TRUE(out.result == resultOk || out.result == errReadFailed) << "result " << out.result;
        }
    }
    // The generator must reach the paths the checks are about.
    EXPECT_GT(accepted, 40);
    // Without these floors a change to the picks could leave nearly every case refused, and the
    // test would pass while checking little.
    EXPECT_GT(complete, 10);
}

// A two-column file of seven frames in eight cells; the open makes 2 seeks and 11 reads for
// the trailer, then one seek and one read per frame. Its stored grid fields are not the ones
// the module derives.
const Trailer kFaultFile = [] {
    // At 5000 lines six frames fit in a column, so seven need two columns. Four rows then hold
    // them, and the eighth cell is empty.
    Trailer t = Geometry(3, 5000, 0, 7);
    t.vskip = 4;
    t.rows = 5;
    t.columns = 6;
    return t;
}();

TEST(OpenFaults, EverySeekAndReadOfAnOpenFailingInTurn) {
    const FileOnDisk file(krlgen::MakeFile(kFaultFile));
    // The continue calls expected of an open without faults, in order. They include calls that are
    // not frame cells, so a frame's number is not its place in this list.
    const std::vector<ExpectedCall> calls = krlopen::ExpectedCalls(kFaultFile);
    struct Fault {
        krltest::FileCall op;
        long nth;
    };
    std::vector<Fault> faults;
    // Two seeks belong to the trailer and seven to the frames.
    for (long n = 1; n <= 2 + 7; ++n)
        faults.push_back({krltest::FileCall::seek, n});
    // Eleven reads, one for each trailer field, then one for each frame.
    for (long n = 1; n <= 11 + 7; ++n)
        faults.push_back({krltest::FileCall::read, n});

    for (const Fault& f : faults) {
        const bool seek = f.op == krltest::FileCall::seek;
        const long trailerOps = seek ? 2 : 11;
        SCOPED_TRACE(std::string(seek ? "seek " : "read ") + std::to_string(f.nth));
        ModuleHost host;
        RecordingSink sink(false);
        // The count starts again before the fault is armed, so nth is counted from this open and
        // not from earlier ones.
        krltest::ResetCallCounts();
        krltest::FailNthCall(f.op, f.nth);
        const krl::Outcome out = host.Open(file.fd(), sink);
        // Disarmed at once, so that the fault cannot reach a later open.
        krltest::FailNthCall(f.op, 0);
        EXPECT_EQ(host.buffers().Live(), 0);
        EXPECT_EQ(host.buffers().BadFrees(), 0);

        if (f.nth <= trailerOps) {
            // The first seek goes to the trailer, and its failure counts as an unreadable file
            // like that of any trailer read. The second goes back to the frames once the trailer
            // has been accepted, so it has its own code.
            const int16 expected = seek && f.nth == 2 ? errSeekFailed : errCannotRead;
            EXPECT_EQ(out.result, expected);
            EXPECT_EQ(out.failedSelector, selectorReadStart);
            EXPECT_EQ(host.buffers().Allocations(), 0);
            EXPECT_EQ(+host.record().data, nullptr);
            if (seek && f.nth == 2) {
                const TKinoRelle r = krlopen::RevertOf(host);
                EXPECT_EQ(r.vskip, 4) << "the file's values, not yet replaced";
                EXPECT_EQ(r.rows, 5);
                EXPECT_EQ(r.columns, 6);
            }
            continue;
        }
        // Turns the call's number into a frame counted from 0: read 14 is 14 - 11 - 1 = frame 2,
        // and seek 3 is frame 0.
        const int32_t frame = static_cast<int32_t>(f.nth - trailerOps - 1);
        EXPECT_EQ(out.result, seek ? errSeekFailed : errReadFailed);
        EXPECT_EQ(out.failedSelector, selectorReadContinue);
        ASSERT_FALSE(host.progress.empty());
        EXPECT_EQ(host.progress.back().done, frame + 1) << "the failed cell still reports";
        EXPECT_EQ(host.progress.back().total, 8);
        // The failed call is the last continue step; it left theRect and rowBytes as the step
        // before it (read start, or the previous continue call) had set them.
        const auto failed = std::find_if(calls.begin(), calls.end(), [&](const ExpectedCall& c) {
            return c.kind == ExpectedCall::cell && c.frame == frame;
        });
        // The number of continue calls that succeeded before the failed one. In host.steps prepare
        // is 0 and start is 1, so continue call i is at i + 2; for the first frame the step before
        // it is read start.
        const size_t index = static_cast<size_t>(failed - calls.begin());
        ASSERT_EQ(host.steps.size(), index + 4) << "prepare, start, the continue calls up to the failed one, finish";
        const krl::StepCall& bad = host.steps[index + 2];
        const krl::StepCall& before = host.steps[index + 1];
        EXPECT_EQ(bad.result, out.result);
        EXPECT_TRUE(SameRect(bad.rect, before.rect));
        EXPECT_EQ(bad.rowBytes, before.rowBytes);
        // The buffer stays with the record after a failure; read finish is what releases it, as
        // the Live check above shows.
        EXPECT_FALSE(bad.dataNull);
        EXPECT_EQ(sink.deliveries.size(), index) << "nothing handed over for the failed cell";
    }
}

// A failing trailer read leaves the fields before it as read, 0 in its own field (the spare
// bytes: whatever arrived, here nothing) and the block's earlier content after it.
TEST(OpenFaults, AFailedTrailerReadLeavesTheFieldsReadSoFar) {
    // The fields set here and the spare bytes are neither 0 nor 0xEE, so bytes read, cleared and
    // left alone can be told apart.
    Trailer t = Geometry(3, 5000, 0, 7);
    t.duration = 0x0A0B0C0D;
    t.framesPerSec = 25;
    t.vskip = 4;
    t.rows = 5;
    t.columns = 6;
    for (int i = 0; i < 10; ++i)
        t.spare[i] = static_cast<uint8_t>(i + 1);
    const FileOnDisk file(krlgen::MakeFile(t, 0, 0));
    const std::vector<uint8_t> read = krltest::RevertBlockFor(t);
    // Where each of the eleven fields begins, with the record's end as a twelfth entry, so that
    // offsets[field + 1] is the end of the last field too.
    const size_t offsets[] = {0, 4, 8, 12, 14, 16, 18, 20, 22, 24, 26, 36};
    for (size_t field = 0; field < 11; ++field) {
        SCOPED_TRACE("field " + std::to_string(field));
        ModuleHost host;
        // An adopted block is not cleared first, so its 0xEE bytes mark whatever the open did not
        // write.
        host.AdoptRevert(std::vector<uint8_t>(36, 0xEE));
        krltest::ResetCallCounts();
        krltest::FailNthCall(krltest::FileCall::read, static_cast<long>(field + 1));
        RecordingSink sink(false);
        const krl::Outcome out = host.Open(file.fd(), sink);
        krltest::FailNthCall(krltest::FileCall::read, 0);
        EXPECT_EQ(out.result, errCannotRead);
        EXPECT_EQ(krltest::CallCount(krltest::FileCall::read), static_cast<long>(field + 1)) << "no read after the failed one";

        std::vector<uint8_t> expected(36, 0xEE);
        // For field 3 bytes 0 to 11 come from the file, 12 and 13 are 0, and 14 to 35 keep 0xEE.
        std::copy(read.begin(), read.begin() + static_cast<ptrdiff_t>(offsets[field]), expected.begin());
        // The spare bytes are the exception: a failed read of them leaves 0xEE in place instead of
        // zeros.
        if (field < 10)
            std::fill(expected.begin() + static_cast<ptrdiff_t>(offsets[field]),
                      expected.begin() + static_cast<ptrdiff_t>(offsets[field + 1]), 0);
        EXPECT_TRUE(krlsave::SameBytes(host.RevertBytes(), expected));
    }
}

// A frame area that ends inside frame k: the trailer is fine, frame k comes up short.
TEST(OpenFaults, AFileThatEndsInsideAFrame) {
    const Trailer t = kFaultFile;
    const std::vector<uint8_t> whole = krlgen::MakeFile(t);
    const int64_t frameBytes = krlgen::FrameBytes(t);
    // The file's last 3 * 64 = 192 bytes, which end in the trailer. Put back after the cut frames,
    // they keep the trailer readable at the end of the file.
    const std::vector<uint8_t> block(whole.end() - t.width * 64, whole.end());
    struct Case {
        const char* name;
        int64_t frameArea;
        int32_t failingFrame;
    } const cases[] = {
        {"no frames at all", 0, 0},
        {"half of the first frame", frameBytes / 2, 0},
        {"four frames and one byte", 4 * frameBytes + 1, 4},
        {"half of the last frame", 6 * frameBytes + frameBytes / 2, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A frame is 3 * 5000 * 4 = 60000 bytes. The cut one can draw on the 192 closing bytes as
        // well, but they are too few to complete it: with four frames and one byte, frame 4 finds
        // 193.
        std::vector<uint8_t> bytes(whole.begin(), whole.begin() + c.frameArea);
        bytes.insert(bytes.end(), block.begin(), block.end());
        const FileOnDisk file(bytes);
        ModuleHost host;
        RecordingSink sink(false);
        const krl::Outcome out = host.Open(file.fd(), sink);
        EXPECT_EQ(out.result, errReadFailed);
        EXPECT_EQ(out.failedSelector, selectorReadContinue);
        ASSERT_FALSE(host.progress.empty());
        EXPECT_EQ(host.progress.back().done, c.failingFrame + 1);
        EXPECT_EQ(host.buffers().Live(), 0);
        EXPECT_TRUE(host.buffers().GuardsIntact());
    }
}

// Failing the first or second read stops the open early enough to see the block as it was before
// the fields arrived.
TEST(OpenRevert, AFreshBlockIsZeroBeforeTheTrailerIsRead) {
    const FileOnDisk file(krlgen::MakeFile(kFaultFile));
    struct Case {
        long failingRead;
        std::vector<uint8_t> expected;
    } const cases[] = {
        {1, std::vector<uint8_t>(36, 0)},
        {2, [] {
             std::vector<uint8_t> b(36, 0);
             // The block holds the signature as an int32 in the machine's own byte order, so the
             // expected bytes are copied from one instead of being listed.
             const int32 sig = cSig;
             std::memcpy(b.data(), &sig, 4);
             return b;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("read " + std::to_string(c.failingRead) + " fails");
        HonestHost host; // its handles start as garbage
        krltest::ResetCallCounts();
        krltest::FailNthCall(krltest::FileCall::read, c.failingRead);
        RecordingSink sink(false);
        EXPECT_EQ(host.Open(file.fd(), sink).result, errCannotRead);
        krltest::FailNthCall(krltest::FileCall::read, 0);
        ASSERT_NE(+host.record().revertInfo, nullptr);
        EXPECT_EQ(host.handles().SizeOf(+host.record().revertInfo), 36);
        EXPECT_EQ(host.RevertBytes(), c.expected);
    }
}

TEST(OpenRevert, NoBlockWithoutMemoryAndNoTrailerRead) {
    const FileOnDisk file(krlgen::MakeFile(kFaultFile));
    ModuleHost host;
    host.record().dataFork = file.fd();
    ASSERT_EQ(host.Call(selectorReadPrepare), resultOk); // the state handle exists now
    // Armed only after prepare, so that the handle refused is the revert block's and not the
    // state's.
    host.FailNthHandle(1);
    krltest::ResetCallCounts();
    EXPECT_EQ(host.Call(selectorReadStart), errOutOfMemory);
    EXPECT_EQ(+host.record().revertInfo, nullptr);
    // The block is obtained before the file is touched, so without it there is neither a seek nor
    // a read.
    EXPECT_EQ(krltest::CallCount(krltest::FileCall::seek), 0);
    EXPECT_EQ(krltest::CallCount(krltest::FileCall::read), 0);
    EXPECT_EQ(host.buffers().Allocations(), 0);
    EXPECT_EQ(+host.record().data, nullptr);
    EXPECT_EQ(host.Call(selectorReadFinish), resultOk);
}

TEST(OpenRevert, AnExistingBlockIsReusedAndOverwritten) {
    const FileOnDisk file(krlgen::MakeFile(kFaultFile));
    ModuleHost host;
    // Prepare runs once ahead of the open so that the state handle is already there when the
    // requests are counted; otherwise it would count as a new one.
    ASSERT_EQ(host.Call(selectorReadPrepare), resultOk);
    const Handle existing = host.AdoptRevert(std::vector<uint8_t>(36, 0xEE));
    const int requests = host.handles().Requests();
    RecordingSink sink(false);
    ASSERT_EQ(host.Open(file.fd(), sink).result, resultOk);
    EXPECT_EQ(+host.record().revertInfo, existing);
    EXPECT_EQ(host.handles().Requests(), requests) << "no new handle";
    // After a successful open the block holds the grid the module derived, not the stored 4, 5 and
    // 6, which is why the expected trailer goes through AsSaved.
    EXPECT_TRUE(krlsave::SameBytes(host.RevertBytes(), krltest::RevertBlockFor(krlref::AsSaved(kFaultFile))));
}

} // namespace
