// An output on tmpfs written through a mapping of it: the file holds exactly the bytes put at
// their places, whichever thread made the pages and in whatever order the writer went; where it
// cannot be mapped nothing is done to the file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hostlib/mapped_output.h"
#include "tests/support/test_support.h"

namespace {

using krl::MappedOutput;
using krltest::Fd;
using krltest::ShmDir;
using krltest::TempDir;

uint8_t PatternAt(int64_t at) { return static_cast<uint8_t>(at * 131 + (at >> 12) * 7 + 1); }

int64_t SizeOf(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? st.st_size : -1;
}

// 21 MB (pieces of 4 MB, the last one short) written in stretches that straddle pieces and
// pages, each stretch's second half before its first, Done moving on behind them.
TEST(MappedOutput, TheFileHoldsWhatWasPutAtItsPlace) {
    const int64_t bytes = (int64_t{21} << 20) + 12345;
    for (unsigned helpers : {0u, 1u, 4u}) {
        SCOPED_TRACE(std::to_string(helpers) + " helpers");
        ShmDir dir;
        if (dir.path().empty())
            GTEST_SKIP() << "no tmpfs at /dev/shm";
        const std::string path = dir.File("out");
        Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
        std::unique_ptr<MappedOutput> out = MappedOutput::Open(fd.get(), bytes, helpers);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(SizeOf(fd.get()), bytes);
        const int64_t stretch = (int64_t{3} << 20) + 777;
        for (int64_t at = 0; at < bytes; at += stretch) {
            const int64_t end = std::min(bytes, at + stretch), middle = at + (end - at) / 2;
            for (const auto& [from, to] : {std::pair{middle, end}, std::pair{at, middle}}) {
                ASSERT_TRUE(out->Make(from, to).ok());
                for (int64_t i = from; i < to; ++i)
                    out->at()[i] = PatternAt(i);
            }
            out->Done(end);
        }
        EXPECT_FALSE(out->Make(bytes - 1, bytes + 1).ok());
        out->Finish();
        out.reset();
        EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0) << "the position is left alone";
        const std::vector<uint8_t> got = krlgen::ReadFile(path);
        ASSERT_EQ(static_cast<int64_t>(got.size()), bytes);
        int64_t wrong = -1;
        for (int64_t i = 0; i < bytes && wrong < 0; ++i)
            if (got[static_cast<size_t>(i)] != PatternAt(i))
                wrong = i;
        EXPECT_EQ(wrong, -1) << "the first wrong byte";
    }
}

// A file that is not empty, a pipe, no length, a file off tmpfs: nothing mapped, the file as it
// was.
TEST(MappedOutput, WhatCannotBeMappedIsLeftAsItWas) {
    TempDir disk;
    Fd off(::open(disk.File("off").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
    struct statfs fs;
    ASSERT_EQ(::fstatfs(off.get(), &fs), 0);
    if (static_cast<unsigned long>(fs.f_type) != 0x01021994) {
        EXPECT_EQ(MappedOutput::Open(off.get(), 1 << 20, 2), nullptr);
        EXPECT_EQ(SizeOf(off.get()), 0);
    }
    ShmDir dir;
    if (dir.path().empty())
        GTEST_SKIP() << "no tmpfs at /dev/shm";
    Fd file(::open(dir.File("full").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
    ASSERT_EQ(::write(file.get(), "abc", 3), 3);
    EXPECT_EQ(MappedOutput::Open(file.get(), 1 << 20, 2), nullptr);
    EXPECT_EQ(SizeOf(file.get()), 3);
    EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), 3);

    Fd empty(::open(dir.File("empty").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
    EXPECT_EQ(MappedOutput::Open(empty.get(), 0, 2), nullptr);
    EXPECT_EQ(SizeOf(empty.get()), 0);

    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    Fd reading(ends[0]), writing(ends[1]);
    EXPECT_EQ(MappedOutput::Open(writing.get(), 1 << 20, 2), nullptr);
}

} // namespace
