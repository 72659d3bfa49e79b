// The output's pages made ahead of its writer: on tmpfs the file ends with exactly the bytes
// written, whatever length was foreseen, while the helpers run beside the writes; anywhere
// else nothing is done at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "hostlib/pages_ahead.h"
#include "tests/support/test_support.h"

namespace {

using krl::PagesAhead;
using krltest::Fd;
using krltest::TempDir;

constexpr unsigned long kTmpfs = 0x01021994;

bool OnTmpfs(const std::string& path) {
    struct statfs fs;
    return ::statfs(path.c_str(), &fs) == 0 && static_cast<unsigned long>(fs.f_type) == kTmpfs;
}

// A folder of the test's own on /dev/shm, removed with what it holds.
class ShmDir {
public:
    ShmDir() {
        char name[] = "/dev/shm/krl-pages-XXXXXX";
        if (::mkdtemp(name) != nullptr)
            path_ = name;
    }
    ~ShmDir() {
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

uint8_t PatternAt(int64_t at) { return static_cast<uint8_t>(at * 131 + (at >> 12) * 7 + 1); }

// Writes bytes from the start in pieces of a megabyte and a little more (so that pieces and
// pages never line up), as a module writes its frames.
void WriteSequentially(int fd, int64_t bytes) {
    std::vector<uint8_t> piece;
    for (int64_t at = 0; at < bytes;) {
        const int64_t n = std::min<int64_t>((1 << 20) + 333, bytes - at);
        piece.resize(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i)
            piece[static_cast<size_t>(i)] = PatternAt(at + i);
        ASSERT_EQ(::write(fd, piece.data(), piece.size()), static_cast<ssize_t>(n));
        at += n;
    }
}

void ExpectExactly(const std::string& path, int64_t bytes) {
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, bytes);
    Fd in(::open(path.c_str(), O_RDONLY));
    std::vector<uint8_t> got(size_t{1} << 20);
    int64_t at = 0, wrong = -1;
    for (ssize_t n; (n = ::read(in.get(), got.data(), got.size())) > 0; at += n)
        for (ssize_t i = 0; i < n && wrong < 0; ++i)
            if (got[static_cast<size_t>(i)] != PatternAt(at + i))
                wrong = at + i;
    EXPECT_EQ(at, bytes);
    EXPECT_EQ(wrong, -1) << "the first wrong byte";
}

// Far more than the window the helpers keep ahead, so that they wait for the writer, pass the
// pieces it has passed, and stop at the foreseen end.
TEST(PagesAhead, OnTmpfsTheFileHoldsExactlyWhatWasWrittenWhateverLengthWasForeseen) {
    ShmDir shm;
    if (shm.path().empty() || !OnTmpfs(shm.path()))
        GTEST_SKIP() << "no tmpfs at /dev/shm";
    const int64_t written = (int64_t{150} << 20) + 4321;
    const struct {
        const char* name;
        int64_t foreseen;
    } cases[] = {{"exact", written}, {"longer", written + (int64_t{70} << 20)}, {"shorter", written / 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = shm.path() + "/" + c.name;
        Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
        ASSERT_GE(fd.get(), 0);
        PagesAhead pages(fd.get(), c.foreseen, 3);
        EXPECT_TRUE(pages.active());
        WriteSequentially(fd.get(), written);
        ASSERT_TRUE(pages.Finish().ok());
        EXPECT_FALSE(pages.active());
        ExpectExactly(path, written);
    }
}

// Only an empty regular file on tmpfs, at its start, with helpers to run, is lengthened.
TEST(PagesAhead, NothingIsDoneElsewhere) {
    ShmDir shm;
    TempDir dir;
    const bool shmUsable = !shm.path().empty() && OnTmpfs(shm.path());
    if (shmUsable) {
        const std::string path = shm.path() + "/f";
        Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
        {
            PagesAhead none(fd.get(), 1 << 20, 0);
            EXPECT_FALSE(none.active()) << "no helpers";
        }
        ASSERT_EQ(::write(fd.get(), "x", 1), 1);
        PagesAhead started(fd.get(), 1 << 20, 2);
        EXPECT_FALSE(started.active()) << "a file already written";
        ASSERT_TRUE(started.Finish().ok());
        struct stat st;
        ASSERT_EQ(::fstat(fd.get(), &st), 0);
        EXPECT_EQ(st.st_size, 1);
    }
    if (!OnTmpfs(dir.path())) {
        const std::string path = dir.File("disk");
        Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
        PagesAhead pages(fd.get(), 1 << 20, 2);
        EXPECT_FALSE(pages.active()) << "a file off tmpfs";
        struct stat st;
        ASSERT_EQ(::fstat(fd.get(), &st), 0);
        EXPECT_EQ(st.st_size, 0);
    }
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    {
        PagesAhead pipe(pipeEnds[1], 1 << 20, 2);
        EXPECT_FALSE(pipe.active()) << "a pipe";
    }
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
}

} // namespace
