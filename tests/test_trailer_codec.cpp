// The trailer codec on its own: the block the writer puts after the last frame, byte for byte,
// how a failing write ends it, and the signature test.

#include <algorithm>
#include <cstring>
#include <numeric>

#include "tests/support/file_faults.h"
#include "platform/krluiwin.h"
#include "tests/support/test_support.h"
#include "tests/support/trailer_record.h"

namespace {

using krltest::Fd;
using krltest::TempDir;

// A state record whose host record names an empty file, a revert block holding trailer and a
// pixel buffer of bufferBytes bytes of a non-zero value.
struct Writer {
    TempDir dir;
    Fd fd;
    FormatRecord record{};
    GlobalData data{};
    TKinoRelle trailer{};
    Ptr master = reinterpret_cast<Ptr>(&trailer);
    std::vector<uint8_t> buffer;

    Writer(const TKinoRelle& t, size_t bufferBytes) : trailer(t), buffer(bufferBytes, 0x77) {
        fd = krltest::OpenWrite(dir.File("trailer.bin"));
        record.dataFork = fd.get();
        record.revertInfo = &master;
        record.data = reinterpret_cast<Ptr>(buffer.data());
        data.gStuff = &record;
    }
    std::vector<uint8_t> Contents() const { return krlgen::ReadFile(dir.File("trailer.bin")); }
};

TKinoRelle SampleTrailer(int16 width) {
    TKinoRelle t{};
    t.signature = cSig;
    t.numFrames = 0x01020304;
    t.duration = -2;
    t.width = width;
    t.height = 0x1234;
    t.leading = 7;
    t.framesPerSec = -1;
    t.vskip = 10;
    t.rows = 0x0102;
    t.columns = 3;
    for (int i = 0; i < 10; ++i)
        t.spare[i] = static_cast<char>(0xE0 + i);
    return t;
}

// The record as stored, through the generator's own encoder.
std::vector<uint8_t> Stored(const TKinoRelle& t) { return krlgen::EncodeTrailer(krltest::TrailerOf(t)); }

TEST(WriteTrailer, ZeroRunThenTheBigEndianRecord) {
    struct Case {
        int16 width;
        size_t zeros;
    } const cases[] = {{1, 28}, {1024, 65500}, {2000, 127964}};
    for (const Case& c : cases) {
        SCOPED_TRACE("width " + std::to_string(c.width));
        const TKinoRelle t = SampleTrailer(c.width);
        Writer w(t, static_cast<size_t>(c.width) * 64);
        WriteTrailer(&w.data);
        EXPECT_EQ(w.data.gResult, resultOk);

        std::vector<uint8_t> expected(c.zeros, 0);
        const std::vector<uint8_t> record = Stored(t);
        expected.insert(expected.end(), record.begin(), record.end());
        const std::vector<uint8_t> written = w.Contents();
        ASSERT_EQ(written.size(), expected.size());
        EXPECT_TRUE(written == expected);
        EXPECT_EQ(written[c.zeros], 'R') << "the record starts right after the zero run";

        EXPECT_TRUE(std::all_of(w.buffer.begin(), w.buffer.begin() + static_cast<ptrdiff_t>(c.zeros),
                                [](uint8_t b) { return b == 0; }))
            << "the run comes from the pixel buffer";
        EXPECT_TRUE(std::all_of(w.buffer.begin() + static_cast<ptrdiff_t>(c.zeros), w.buffer.end(),
                                [](uint8_t b) { return b == 0x77; }))
            << "only the run is filled";
        EXPECT_EQ(std::memcmp(&w.trailer, &t, sizeof t), 0) << "the record is not changed";
    }
}

// The k-th write of the block fails: the zero run is write 1, then the eleven fields in order.
// Nothing after the failing write is attempted; what came before stays in the file.
TEST(WriteTrailer, AFailedWriteEndsTheBlock) {
    const size_t fieldBytes[] = {4, 4, 4, 2, 2, 2, 2, 2, 2, 2, 10};
    const TKinoRelle t = SampleTrailer(3);
    const std::vector<uint8_t> record = Stored(t);
    for (long k = 1; k <= 12; ++k) {
        SCOPED_TRACE("write " + std::to_string(k) + " fails");
        Writer w(t, 3 * 64);
        krltest::ResetCallCounts();
        krltest::FailNthCall(krltest::FileCall::write, k);
        WriteTrailer(&w.data);
        const long writes = krltest::CallCount(krltest::FileCall::write);
        krltest::FailNthCall(krltest::FileCall::write, 0);
        EXPECT_EQ(w.data.gResult, errWriteFailed);
        EXPECT_EQ(writes, k) << "no write after the failing one";

        std::vector<uint8_t> expected;
        if (k > 1) {
            expected.assign(3 * 64 - 36, 0);
            const size_t fields = std::accumulate(fieldBytes, fieldBytes + (k - 2), size_t{0});
            expected.insert(expected.end(), record.begin(), record.begin() + static_cast<ptrdiff_t>(fields));
        }
        EXPECT_TRUE(w.Contents() == expected) << "file holds " << w.Contents().size() << " bytes";
    }
}

TEST(SignatureOk, OnlyTheExactFourLetters) {
    struct Case {
        const char* name;
        int32 signature;
        Boolean ok;
    } const cases[] = {
        {"Rand", 0x52616E64, 1},
        {"rand", 0x72616E64, 0},
        {"RAND", 0x52414E44, 0},
        {"dnaR", 0x646E6152, 0},
        {"zero", 0, 0},
        {"Rane", 0x52616E65, 0},
        {"high bit set", static_cast<int32>(0xD2616E64u), 0},
        {"all ones", -1, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SignatureOk(c.signature), c.ok) << c.name;
}

} // namespace
