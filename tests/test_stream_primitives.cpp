// The file, stream, fill and rectangle primitives, on real files; and on POSIX the stand-in's
// files in memory, against real files.
#include <fcntl.h>
#include <unistd.h>

#ifndef _WIN32
#include <krlwin.h>
#endif

#include "tests/support/file_faults.h"
#include "platform/krluiwin.h"
#include "tests/support/test_support.h"

namespace {

using krltest::Fd;
using krltest::TempDir;

// A state record whose host record names an open file.
struct Stream {
    TempDir dir;
    Fd fd;
    FormatRecord record{};
    GlobalData data{};

    // The bytes are written and the file is then opened anew, so the first read or write through
    // the descriptor starts at offset 0.
    explicit Stream(const std::vector<uint8_t>& bytes) {
        const std::string path = dir.File("stream.bin");
        krlgen::WriteFile(path, bytes);
        fd = krltest::OpenReadWrite(path);
        record.dataFork = fd.get();
        // Points at a member of this same object, so a copied or moved Stream would keep referring
        // to the old record.
        data.gStuff = &record;
    }
    int16 file() { return FileOf(&data); }
    // Seeking by 0 from the current place reports the offset without moving it.
    off_t Position() { return ::lseek(fd.get(), 0, SEEK_CUR); }
    // Reads the file by its path, which leaves the position of the open descriptor alone.
    std::vector<uint8_t> Contents() { return krlgen::ReadFile(dir.File("stream.bin")); }
};

// The high byte comes first: {0x01, 0x02} is 1 * 256 + 2 = 258. The position check shows that each
// read takes exactly its own 4 or 2 bytes.
TEST(StreamRead, BigEndianValues) {
    struct Case {
        std::vector<uint8_t> bytes;
        bool dword;
        uint32 value;
    } const cases[] = {
        {{0x00, 0x00, 0x01, 0x02}, true, 258},
        {{'R', 'a', 'n', 'd'}, true, 0x52616E64},
        {{0xFF, 0xFE}, false, 65534},
        {{0x01, 0x02}, false, 258},
        {{0xFF, 0xFF, 0xFF, 0xFF}, true, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        Stream s(c.bytes);
        const uint32 got = c.dword ? readDWORD(&s.data) : readWORD(&s.data);
        EXPECT_EQ(got, c.value);
        EXPECT_EQ(s.data.gResult, resultOk);
        EXPECT_EQ(s.Position(), static_cast<off_t>(c.bytes.size()));
    }
    Stream s({0xFF, 0xFE});
    // 0xFFFE is 65534 as an unsigned value, and 65534 - 65536 = -2 once it is stored in an int16.
    EXPECT_EQ(static_cast<int16>(readWORD(&s.data)), -2) << "lands in an int16 as two's complement";
}

// The value returned by a short read is 0, which a file may also hold, so only gResult tells a
// failure from a stored zero.
TEST(StreamRead, ShortReadReturnsZeroAndTheErrorSticks) {
    Stream s({0x12, 0x34, 0x56});
    EXPECT_EQ(readWORD(&s.data), 0x1234);
    EXPECT_EQ(readWORD(&s.data), 0) << "one byte left";
    EXPECT_EQ(s.data.gResult, errReadFailed);
    // The failed read had asked for two bytes and still used up the one that was left, so the
    // position is 3 and not 2.
    EXPECT_EQ(s.Position(), 3) << "the position is at the end of the file";

    ASSERT_EQ(SetFPos(s.file(), fsFromStart, 0), resultOk);
    // Reads neither stop at an earlier error nor clear it. A caller can therefore make a series of
    // reads and test gResult once at the end.
    EXPECT_EQ(readWORD(&s.data), 0x1234) << "a later read still works";
    EXPECT_EQ(s.data.gResult, errReadFailed) << "and leaves the earlier error";

    Stream t({1, 2, 3});
    EXPECT_EQ(readDWORD(&t.data), 0u);
    EXPECT_EQ(t.data.gResult, errReadFailed);
    Stream u({1, 2, 3});
    uint8 buf[4] = {};
    // readCount returns no value, so gResult is the only sign that three bytes could not fill
    // four.
    readCount(&u.data, buf, 4);
    EXPECT_EQ(u.data.gResult, errReadFailed);
}

// The calls append one after another with no padding and no length prefix: 4 + 2 + 3 + 2 = 11
// bytes. The same 258 takes four bytes as a DWORD and two as a WORD.
TEST(StreamWrite, BigEndianValuesAndRuns) {
    Stream s({});
    writeDWORD(&s.data, 258);
    writeWORD(&s.data, 258);
    writeCount(&s.data, "xyz", 3);
    writeWORD(&s.data, 0xFFFE);
    EXPECT_EQ(s.data.gResult, resultOk);
    EXPECT_EQ(s.Contents(), (std::vector<uint8_t>{0, 0, 1, 2, 1, 2, 'x', 'y', 'z', 0xFF, 0xFE}));
}

TEST(StreamWrite, FullDeviceSetsWriteFailed) {
    // This Linux device can be opened normally but fails every write for lack of space, so each
    // primitive meets a real write error.
    Fd full(::open("/dev/full", O_WRONLY));
    ASSERT_GE(full.get(), 0);
    FormatRecord record{};
    record.dataFork = full.get();
    GlobalData data{};
    data.gStuff = &record;
    writeWORD(&data, 1);
    EXPECT_EQ(data.gResult, errWriteFailed);
    // Errors stick, so the result is reset before each call. Otherwise the next check would pass
    // on the failure of the previous one.
    data.gResult = resultOk;
    writeDWORD(&data, 1);
    EXPECT_EQ(data.gResult, errWriteFailed);
    data.gResult = resultOk;
    writeCount(&data, "ab", 2);
    EXPECT_EQ(data.gResult, errWriteFailed);
    int32 count = 4096;
    std::vector<char> buf(4096);
    EXPECT_EQ(FSWrite(FileOf(&data), &count, buf.data()), errWriteFailed);
    // After a failure the count still holds what was asked for, so it cannot be used to learn how
    // much was written.
    EXPECT_EQ(count, 4096) << "the count is not updated";
}

// Each byte holds its own offset, so the values read show where the read began: 100 - 36 = 64
// gives 64 to 67.
TEST(FilePrimitives, SeekReadAndCounts) {
    std::vector<uint8_t> bytes(100);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i);
    Stream s(bytes);
    EXPECT_EQ(SetFPos(s.file(), fsFromEnd, -36), resultOk);
    EXPECT_EQ(s.Position(), 64);

    uint8 buf[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    int32 zero = 0;
    EXPECT_EQ(FSRead(s.file(), &zero, buf), resultOk);
    EXPECT_EQ(s.Position(), 64) << "a count of 0 moves nothing";
    EXPECT_EQ(buf[0], 9);

    int32 four = 4;
    EXPECT_EQ(FSRead(s.file(), &four, buf), resultOk);
    EXPECT_EQ(buf[0], 64);
    EXPECT_EQ(buf[3], 67);

    ASSERT_EQ(SetFPos(s.file(), fsFromEnd, 0), resultOk);
    int32 one = 1;
    EXPECT_EQ(FSRead(s.file(), &one, buf), errReadFailed) << "1 byte at the end of the file";
    // As with a failed write, the count keeps the requested value and is not set to the 0 bytes
    // that were read.
    EXPECT_EQ(one, 1);

    // 100 - 101 lands at -1, which no file position can be.
    EXPECT_EQ(SetFPos(s.file(), fsFromEnd, -101), errSeekFailed) << "before the start";
}

// A pipe has no position, so the system refuses the seek whatever the offset. This is the failure
// a caller meets when the host's file is not an ordinary one.
TEST(FilePrimitives, PipeCannotSeek) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    Fd readEnd(fds[0]), writeEnd(fds[1]);
    EXPECT_EQ(SetFPos(static_cast<int16>(readEnd.get()), fsFromEnd, -36), errSeekFailed);
}

TEST(FilePrimitives, LargeTransfersMoveTheWholeCount) {
    // 3145745 bytes, or 48 * 65536 + 17: far more than a 16-bit count can hold, and not a whole
    // number of 64 KB pieces, so a transfer made in such pieces must also handle the remainder.
    const int32 size = 3 * 1024 * 1024 + 17;
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    for (int32 i = 0; i < size; ++i)
        bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 13);
    Stream s({});
    int32 count = size;
    EXPECT_EQ(FSWrite(s.file(), &count, bytes.data()), resultOk);
    ASSERT_EQ(SetFPos(s.file(), fsFromStart, 0), resultOk);
    std::vector<uint8_t> back(static_cast<size_t>(size));
    // Uses the count again as the write left it, so this read also relies on a successful write
    // reporting the full size.
    EXPECT_EQ(FSRead(s.file(), &count, back.data()), resultOk);
    EXPECT_EQ(back, bytes);
}

// Each readWORD makes one read call, so a plan for call 2 spares the first word and fails the
// second. A plan is spent once it has failed its call.
TEST(FilePrimitives, FaultHookFailsTheKthCall) {
    Stream s({1, 2, 3, 4, 5, 6, 7, 8});
    krltest::FailNthCall(krltest::FileCall::read, 2);
    EXPECT_EQ(readWORD(&s.data), 0x0102);
    EXPECT_EQ(readWORD(&s.data), 0);
    EXPECT_EQ(s.data.gResult, errReadFailed);
    krltest::FailNthCall(krltest::FileCall::seek, 1);
    EXPECT_EQ(SetFPos(s.file(), fsFromStart, 0), errSeekFailed);
    EXPECT_EQ(SetFPos(s.file(), fsFromStart, 0), resultOk) << "only the planned call fails";
}

TEST(FillAndRects, FillMem) {
    std::vector<uint8_t> buf(70000, 7);
    FillMem(buf.data(), 0, 1);
    EXPECT_EQ(buf[0], 7) << "a count of 0 changes nothing";
    // 65537 is one more than 16 bits can count; cut to 16 bits it would fill a single byte. The
    // fill covers offsets 1 to 65537, and the untouched bytes at 0 and 65538 show that it stays
    // within them.
    FillMem(buf.data() + 1, 65537, 191);
    EXPECT_EQ(buf[0], 7);
    EXPECT_TRUE(std::all_of(buf.begin() + 1, buf.begin() + 65538, [](uint8_t b) { return b == 191; }));
    EXPECT_EQ(buf[65538], 7);
}

// The arguments come as left, top, right, bottom, with the horizontal value first, and the offset
// follows the same order: left is 1 + 10 = 11 and top is 2 - 1 = 1.
TEST(FillAndRects, SetThenOffset) {
    Rect r{};
    MacSetRect(&r, 1, 2, 3, 4);
    EXPECT_EQ(r.top, 2);
    EXPECT_EQ(r.left, 1);
    EXPECT_EQ(r.bottom, 4);
    EXPECT_EQ(r.right, 3);
    MacOffsetRect(&r, 10, -1);
    EXPECT_EQ(r.top, 1);
    EXPECT_EQ(r.left, 11);
    EXPECT_EQ(r.bottom, 3);
    EXPECT_EQ(r.right, 13);
}

#ifndef _WIN32
// The same calls on a real file and on a memory file of the same bytes give the same results
// and leave the same bytes: reads stopping at the end, seeks past the end and before the
// start, a write past the end filling the hole with zeros, and both widths of each call.
TEST(MemoryFiles, BehaveAsTheSameBytesOnDisk) {
    // The order matters: the buffer sizes below are chosen by comparing against read32 and
    // write16, so a new operation has to go into the matching group.
    enum Op { seek, read16, read32, write16, write32 };
    struct Call {
        Op op;
        long value;  // seek: offset; read: count; write: bytes written, each 0xC0 + its index
        int origin;  // seek only
    };
    // In the last case the seek goes to 8 + 13 = 21 and two bytes are written there, so the file
    // grows to 23 with zeros at 8 to 20. Reading 30 bytes from offset 5 then yields 18.
    struct Case {
        const char* what;
        std::vector<Call> calls;
    } const cases[] = {
        {"reads stop at the end", {{read16, 3, 0}, {read32, 10, 0}, {read32, 1, 0}, {seek, -2, FILE_END}, {read16, 5, 0}}},
        {"seeks", {{seek, 4, FILE_BEGIN}, {seek, 2, FILE_CURRENT}, {seek, -9, FILE_CURRENT}, {seek, -1, FILE_END},
                   {seek, 20, FILE_END}, {read32, 4, 0}}},
        {"writes over and past the end", {{seek, 6, FILE_BEGIN}, {write16, 4, 0}, {write32, 3, 0}, {seek, 0, FILE_BEGIN},
                                           {read32, 20, 0}}},
        {"a write after a seek past the end", {{seek, 13, FILE_END}, {write32, 2, 0}, {seek, 5, FILE_BEGIN},
                                                {read16, 30, 0}, {write16, 0, 0}}},
    };
    const std::vector<uint8_t> start = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const Case& c : cases) {
        Stream disk(start);
        std::vector<uint8_t> store(start);
        // The memory file starts with 8 bytes in use and room for 4096. The vector must not be
        // resized after this, because the memory file keeps a pointer to its storage.
        store.resize(4096);
        KrlwinMemoryFile memory{store.data(), static_cast<long>(start.size()), static_cast<long>(store.size()), 0, 0};
        const HFILE handle = 0x7A31;
        ASSERT_EQ(krlwin_UseMemoryFile(handle, &memory), 1);
        for (size_t i = 0; i < c.calls.size(); ++i) {
            const Call& call = c.calls[i];
            std::vector<uint8_t> got[2];
            long results[2];
            const HFILE files[2] = {disk.fd.get(), handle};
            for (int f = 0; f < 2; ++f) {
                std::vector<char> out(static_cast<size_t>(call.op >= write16 ? call.value : 0));
                for (size_t k = 0; k < out.size(); ++k)
                    out[k] = static_cast<char>(0xC0 + k);
                // Pre-filled with 0xEE so that a short read also has to leave the rest of the
                // buffer alone on both sides. Seek is excluded by name because it sorts before the
                // reads, and its value may be negative.
                got[f].assign(static_cast<size_t>(call.op <= read32 && call.op != seek ? call.value : 0), 0xEE);
                switch (call.op) {
                case seek: results[f] = _llseek(files[f], call.value, call.origin); break;
                case read16: results[f] = static_cast<long>(_lread(files[f], got[f].data(), static_cast<UINT>(call.value))); break;
                case read32: results[f] = _hread(files[f], got[f].data(), call.value); break;
                case write16: results[f] = static_cast<long>(_lwrite(files[f], out.data(), static_cast<UINT>(call.value))); break;
                case write32: results[f] = _hwrite(files[f], out.data(), call.value); break;
                }
            }
            // The real file is at index 0 and sets the expected result; the memory file at index 1
            // has to agree with it.
            EXPECT_EQ(results[1], results[0]) << c.what << ", call " << i;
            EXPECT_EQ(got[1], got[0]) << c.what << ", bytes read by call " << i;
        }
        const std::vector<uint8_t> onDisk = disk.Contents();
        // Only the first memory.size bytes belong to the file; the rest of the store is spare
        // capacity.
        EXPECT_EQ(std::vector<uint8_t>(store.begin(), store.begin() + memory.size), onDisk) << c.what;
        // The registration refers to a local variable, so it has to end before that variable goes
        // out of scope. The next case registers the same handle again.
        krlwin_UseMemoryFile(handle, nullptr);
    }
}

// A memory file's calls are counted and failed by the fault plans; one opened for reading
// refuses writes; one full at its capacity takes what fits, as a full disk does; and once the
// registration ends the handle is a descriptor again.
TEST(MemoryFiles, FaultsReadOnlyCapacityAndTheEnd) {
    std::vector<uint8_t> store = {1, 2, 3, 4, 5, 6};
    KrlwinMemoryFile memory{store.data(), 6, 6, 0, 1};
    const HFILE handle = 0x7A32;
    ASSERT_EQ(krlwin_UseMemoryFile(handle, &memory), 1);
    FormatRecord record{};
    record.dataFork = handle;
    GlobalData data{};
    data.gStuff = &record;

    // Starts the count from zero, so that the total of 2 checked below covers just the two reads
    // made here, the failed one included.
    krlwin_ResetCounters();
    krlwin_FailNth(krlwinRead, 2);
    EXPECT_EQ(readWORD(&data), 0x0102);
    EXPECT_EQ(readWORD(&data), 0) << "the second read fails as planned";
    EXPECT_EQ(data.gResult, errReadFailed);
    EXPECT_EQ(krlwin_CallCount(krlwinRead), 2);
    data.gResult = resultOk;
    // The failed read left the position at 2, unlike a short read, which uses up the bytes it
    // finds.
    EXPECT_EQ(readWORD(&data), 0x0304) << "the failed call moved nothing";
    krlwin_FailNth(krlwinSeek, 1);
    EXPECT_EQ(SetFPos(FileOf(&data), fsFromStart, 0), errSeekFailed);
    EXPECT_EQ(SetFPos(FileOf(&data), fsFromStart, 0), resultOk);

    writeWORD(&data, 0xAAAA);
    EXPECT_EQ(data.gResult, errWriteFailed) << "read only";
    EXPECT_EQ(store[0], 1);

    // The memory file was registered by address, so changing the flag here takes effect without
    // registering it again.
    memory.readOnly = 0;
    data.gResult = resultOk;
    ASSERT_EQ(SetFPos(FileOf(&data), fsFromStart, 4), resultOk);
    // From offset 4 to the capacity of 6 there is room for two of the four bytes, and the call
    // reports 2. With no room left, the next write returns -1 and not 0.
    EXPECT_EQ(_hwrite(handle, "abcd", 4), 2) << "two bytes fit";
    EXPECT_EQ(_hwrite(handle, "ef", 2), -1) << "nothing fits";
    EXPECT_EQ(store, (std::vector<uint8_t>{1, 2, 3, 4, 'a', 'b'}));
    EXPECT_EQ(memory.size, 6);

    ASSERT_EQ(krlwin_UseMemoryFile(handle, nullptr), 1);
    EXPECT_EQ(_llseek(handle, 0, FILE_BEGIN), -1) << "not a descriptor of this process";
    // Leaves no counts behind for the tests that run after this one.
    krlwin_ResetCounters();
}
#endif

} // namespace
