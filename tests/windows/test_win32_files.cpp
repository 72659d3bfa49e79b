// The file primitives over the real system's file calls, on handles from _lopen/_lcreat as a
// host hands them over in dataFork.
#include <windows.h>
#include <winioctl.h>

#include <string>
#include <vector>

#include "platform/krluiwin.h"
#include "tests/support/test_support.h"

namespace {

using krltest::Fd;
using krltest::TempDir;

// Keeps the low 16 bits as a signed value, so a handle of 0x8000 or more comes out negative.
int16 Handle16(const Fd& fd) { return static_cast<int16>(fd.get() & 0xFFFF); }

// A seek by 0 from the current place returns the position without moving it.
LONG Position(const Fd& fd) { return ::_llseek(fd.get(), 0, FILE_CURRENT); }

TEST(Win32Files, TheLowSixteenBitsOfALopenHandleReachTheFile) {
    TempDir dir;
    const std::string path = dir.File("bytes.bin");
    // Each byte equals its own offset, so a value read back tells where the read began.
    std::vector<uint8_t> bytes(100);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i);
    ASSERT_TRUE(krlgen::WriteFile(path, bytes));
    Fd fd = krltest::OpenRead(path);
    ASSERT_GE(fd.get(), 0);
    EXPECT_EQ(fd.get() & ~0xFFFF, 0) << "a handle that does not fit dataFork's low 16 bits";

    // 36 back from the end of 100 bytes is offset 64, so the four bytes read are 64 to 67.
    EXPECT_EQ(SetFPos(Handle16(fd), fsFromEnd, -36), resultOk);
    EXPECT_EQ(Position(fd), 64);
    int32 count = 4;
    uint8_t got[4] = {};
    EXPECT_EQ(FSRead(Handle16(fd), &count, got), resultOk);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(got[0], 64);
    EXPECT_EQ(got[3], 67);

    EXPECT_EQ(SetFPos(Handle16(fd), fsFromStart, 99), resultOk);
    count = 2;
    EXPECT_EQ(FSRead(Handle16(fd), &count, got), errReadFailed) << "one byte left";
    EXPECT_EQ(SetFPos(Handle16(fd), fsFromStart, -1), errSeekFailed);
    // 100 - 101 is -1, again a position before the start of the file.
    EXPECT_EQ(SetFPos(Handle16(fd), fsFromEnd, -101), errSeekFailed);
}

TEST(Win32Files, SeeksReachBeyondFourGigabytes) {
    TempDir dir;
    const std::string path = dir.File("sparse.bin");
    Fd fd = krltest::OpenWrite(path);
    ASSERT_GE(fd.get(), 0);
    // Ask for a sparse file where the system offers it, so no disk space is spent.
    DWORD returned = 0;
    const HANDLE handle = reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd.get()));
    ::DeviceIoControl(handle, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);

    // FileOffset{5} makes the shift happen in that type; a plain int would overflow. An offset cut
    // to 32 bits would land at 1 GiB + 12345 and fail the size check below.
    const FileOffset beyond = (FileOffset{5} << 30) + 12345; // 5 GiB and a bit
    ASSERT_EQ(SetFPos(Handle16(fd), fsFromStart, beyond), resultOk);
    const char tail[4] = {'R', 'a', 'n', 'd'};
    int32 count = 4;
    ASSERT_EQ(FSWrite(Handle16(fd), &count, tail), resultOk);
    LARGE_INTEGER size;
    ASSERT_TRUE(::GetFileSizeEx(handle, &size));
    EXPECT_EQ(size.QuadPart, beyond + 4);
    // Lets go of the writing handle before the file is opened again for reading.
    fd = Fd();

    Fd in = krltest::OpenRead(path);
    ASSERT_EQ(SetFPos(Handle16(in), fsFromEnd, -4), resultOk);
    char back[4] = {};
    count = 4;
    ASSERT_EQ(FSRead(Handle16(in), &count, back), resultOk);
    EXPECT_EQ(std::string(back, 4), "Rand");
    // Starts two bytes before the tail, so the read spans the unwritten gap, which reads as zeros,
    // and the first two letters.
    ASSERT_EQ(SetFPos(Handle16(in), fsFromStart, beyond - 2), resultOk);
    char across[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(FSRead(Handle16(in), &count, across), resultOk);
    // The explicit length 4 is needed because the literal begins with a null, which would
    // otherwise end the string at once.
    EXPECT_EQ(std::string(across, 4), std::string("\0\0Ra", 4));
}

} // namespace
