// Opening a file to read: a regular file opens, ready for the usual blocking reads; anything
// else is refused at once (a named pipe without a writer included), and a missing file or
// folder is named as what is missing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "base/input_file.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using krltest::TempDir;

TEST(InputFile, ARegularFileOpensForBlockingReads) {
    TempDir dir;
    ASSERT_TRUE(krlgen::WriteFile(dir.File("in.krl"), {1, 2, 3}));
    fs::create_symlink(dir.File("in.krl"), dir.File("link.krl"));
    for (const char* name : {"in.krl", "link.krl"}) {
        SCOPED_TRACE(name);
        auto opened = krl::OpenInputFile(dir.File(name));
        ASSERT_TRUE(opened.ok()) << opened.status().text();
        const int fd = opened->fd();
        EXPECT_EQ(::fcntl(fd, F_GETFL) & (O_NONBLOCK | O_ACCMODE), O_RDONLY);
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "a program the host starts does not inherit it";
        char bytes[4] = {};
        EXPECT_EQ(::read(fd, bytes, sizeof bytes), 3);
        EXPECT_EQ(bytes[2], 3);

        krl::InputFile moved = std::move(*opened);
        EXPECT_EQ(opened->fd(), -1);
        EXPECT_EQ(moved.fd(), fd);
        const int released = moved.Release();
        EXPECT_EQ(moved.fd(), -1);
        EXPECT_EQ(::close(released), 0) << "released, not closed";
    }
}

// Each refusal in the words a host shows after the path, and the system's error behind it for
// a file that cannot be reached (none for one refused for what it is).
TEST(InputFile, WhatIsNotARegularFileOrIsMissingIsRefused) {
    TempDir dir;
    ASSERT_TRUE(krlgen::WriteFile(dir.File("file.krl"), {1}));
    fs::create_directory(dir.File("folder.krl"));
    fs::create_symlink(dir.File("gone.krl"), dir.File("dangling.krl"));
    const struct {
        std::string path, reason;
        int openError;
    } cases[] = {
        {dir.File("folder.krl"), "it is a folder, not a regular file", 0},
        {"/dev/null", "it is a character device, not a regular file", 0},
        {dir.File("missing.krl"), "no such file", ENOENT},
        {dir.File("dangling.krl"), "no such file", ENOENT},
        {dir.File("no/such/folder/in.krl"), "no such folder", ENOENT},
        {dir.File("file.krl/in.krl"), "no such folder", ENOTDIR},
    };
    for (const auto& c : cases) {
        auto opened = krl::OpenInputFile(c.path);
        EXPECT_FALSE(opened.ok()) << c.path;
        EXPECT_EQ(opened.status().text(), c.reason) << c.path;
        int openError = -1;
        EXPECT_EQ(krl::OpenInputFile(c.path, &openError).status().text(), c.reason) << c.path;
        EXPECT_EQ(openError, c.openError) << c.path;
    }
    int openError = -1;
    EXPECT_TRUE(krl::OpenInputFile(dir.File("file.krl"), &openError).ok());
    EXPECT_EQ(openError, 0) << "an opened file has no error";
}

// A plain open of a named pipe waits for a writer that never comes. If the open waits, the
// test opens the writing end itself, so the failure shows instead of a hang.
TEST(InputFile, ANamedPipeIsRefusedWithoutWaitingForAWriter) {
    TempDir dir;
    const std::string pipe = dir.File("pipe.krl");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    fs::create_symlink(pipe, dir.File("to-pipe.krl"));
    for (const std::string& path : {pipe, dir.File("to-pipe.krl")}) {
        auto refusal = std::async(std::launch::async, [&] { return krl::OpenInputFile(path).status().text(); });
        if (refusal.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
            ADD_FAILURE() << path << ": the open waited for a writer";
            refusal.wait();
            ::close(writer);
            continue;
        }
        EXPECT_EQ(refusal.get(), "it is a named pipe (FIFO), not a regular file") << path;
    }
}

} // namespace
