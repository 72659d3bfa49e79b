// The codec's own threads under a refused allocation. The writer threads of the deflater and
// of the background output report their failures in words, and the words need memory too: an
// exception leaving such a thread would end the whole process. Here every allocation off the
// test's own thread can be refused, so that the failure and its words both find no memory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "codec/image_file.h"
#include "codec/png/parallel_deflate.h"
#include "tests/support/sanitizers.h"

namespace {

std::atomic<bool> gRefuseOffMain{false};
const std::thread::id gMain = std::this_thread::get_id();

bool Refused() { return gRefuseOffMain.load(std::memory_order_relaxed) && std::this_thread::get_id() != gMain; }

} // namespace

// The program's allocations, refused on demand off the main thread (new[] and the nothrow
// forms go through this one).
void* operator new(std::size_t n) {
    if (!Refused())
        if (void* p = std::malloc(n == 0 ? 1 : n))
            return p;
    throw std::bad_alloc();
}
// g++ takes the pairing of a replaced new with free for a mismatch; it is the pairing above.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using krl::Status;
using krlcodec::BackgroundOutput;
using krlcodec::DeflateOptions;
using krlcodec::ParallelDeflater;
using krlcodec::ThreadPool;

struct RefusingOffMain {
    RefusingOffMain() { gRefuseOffMain = true; }
    ~RefusingOffMain() { gRefuseOffMain = false; }
};

bool SaysMemory(const Status& s) { return !s.ok() && s.text().find("memory") != std::string::npos; }

// The workers cannot compress, and the writer thread cannot even say so in its usual words:
// the caller gets a failure that names memory (what the host looks for before it tries again
// on fewer threads), and the process goes on.
TEST(WriterThreadsUnderRefusedMemory, TheDeflatersWriterReportsOutOfMemoryInsteadOfEndingTheProcess) {
    const size_t rowBytes = 256 * 4;
    const uint32_t height = 512;
    std::vector<uint8_t> pixels(rowBytes * height);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<uint8_t>(i * 7 + (i >> 10));
    DeflateOptions o;
    o.rangeBytes = (rowBytes + 1) * 16;
    o.chunkBytes = 4096;
    ThreadPool pool(4);
    ASSERT_GT(pool.threads(), 1u) << "the writer thread needs a pool of several threads";
    std::atomic<int> handed{0};
    ParallelDeflater d(pool, rowBytes, 4, height, o, [&](std::span<const uint8_t>) { return ++handed > 0; });
    Status s;
    {
        RefusingOffMain refusing;
        for (uint32_t y = 0; y < height && s.ok(); y += 32)
            s = d.WriteRows(std::span(pixels).subspan(size_t{y} * rowBytes, 32 * rowBytes));
        if (s.ok())
            s = d.Finish();
    }
    EXPECT_TRUE(SaysMemory(s)) << s.text();
    EXPECT_LE(handed.load(), 1); // at most the stream's header went out before the refusals
}

// The background output's thread fails to write (a descriptor open for reading only), and the
// words of that failure find no memory: the caller's flush still gets a failure, and the
// process goes on.
TEST(WriterThreadsUnderRefusedMemory, TheBackgroundOutputsWriterReportsOutOfMemoryInsteadOfEndingTheProcess) {
    const int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    const std::vector<uint8_t> block(BackgroundOutput::kBlockBytes + 100, 0x5A);
    Status s;
    {
        BackgroundOutput out(fd);
        RefusingOffMain refusing;
        s = out.Put(block);
        if (s.ok())
            s = out.Flush();
    }
    ::close(fd);
    EXPECT_FALSE(s.ok());
    EXPECT_TRUE(SaysMemory(s)) << s.text();
}

} // namespace
