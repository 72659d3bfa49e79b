// krlhost's PNG on every core, end to end: the real program on the real module. Every thread
// count writes the same valid PNG with the pixels of the grid and saves back the original
// file; a row index that was damaged, or left behind by an editor that rewrote the image data,
// still saves right; files go out and come in through large system calls.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <png.h>
#include <zlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/krlgen.h"
#include "codec/png/png_decode.h"
#include "codec/png/png_row_index.h"
#include "tests/support/program_run.h"
#include "tests/support/sanitizers.h"
#include "tests/support/test_krlhost_png.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using krltest::PngFile;
using krltest::TempDir;
using Bytes = std::vector<uint8_t>;

using krltest::ChunkData;

// krlhost with the module of the build tree.
krltest::ProgramRun Krlhost(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--plugins", KRL_PLUGIN_FOLDER};
    all.insert(all.end(), args.begin(), args.end());
    return krltest::Krlhost(all);
}

// A trailer as the module leaves it after an open, so a save writes the same bytes back.
krlgen::Trailer Geometry(int16_t width, int16_t height, int32_t frames) {
    krlgen::Trailer t = krlgen::Geometry(width, height, 0, frames);
    t.framesPerSec = 25;
    return krlref::AsSaved(t);
}

bool PngcheckAccepts(const std::string& path) { return krltest::RunProgram("pngcheck", {"-q", path}).exitCode == 0; }
// pngcheck is optional (Debian's pngcheck); without it its verdicts are not asked for.
const bool kHavePngcheck = krltest::ProgramOnPath("pngcheck");

// Whether the engine's decoder takes rows from the file's row index right from the start.
bool DecodesFromIndex(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    bool parallel = false;
    {
        krlcodec::ThreadPool pool(2);
        auto decoder = krlcodec::PngDecoder::Open(fd, pool, {}, {});
        parallel = decoder && (*decoder)->parallel();
    }
    ::close(fd);
    return parallel;
}

// The grid: 400 frames of 64 x 100 in two columns, 138 x 30000 pixels (16 MB), so the image
// data spans many ranges of the parallel deflate.
class KrlhostPngThreads : public ::testing::Test {
protected:
    void SetUp() override {
        t = Geometry(64, 100, 400);
        original = krlgen::MakeFile(t);
        ASSERT_TRUE(krlgen::WriteFile(dir.File("in.krl"), original));
    }
    krlgen::Trailer t;
    Bytes original;
    TempDir dir;
};

TEST_F(KrlhostPngThreads, EveryThreadCountWritesOneValidPngAndSavesTheOriginal) {
    const krl::Image expected = krltest::ExpectedImage(t, original);
    Bytes reference;
    for (const char* threads : {"1", "2", "7", "16", ""}) {
        SCOPED_TRACE(std::string("threads ") + (*threads ? threads : "default"));
        std::vector<std::string> open = {"open", dir.File("in.krl"), dir.File("out.png")};
        if (*threads)
            open.insert(open.begin() + 1, {"--threads", threads});
        const auto r = Krlhost(open);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const Bytes png = krlgen::ReadFile(dir.File("out.png"));
        if (reference.empty())
            reference = png;
        EXPECT_TRUE(png == reference) << "the bytes depend on the threads";
        if (kHavePngcheck) {
            EXPECT_TRUE(PngcheckAccepts(dir.File("out.png")));
        }
        const PngFile decoded = krltest::ReadPng(dir.File("out.png"));
        ASSERT_EQ(static_cast<int32_t>(decoded.width), expected.width);
        ASSERT_EQ(static_cast<int32_t>(decoded.height), expected.height);
        EXPECT_TRUE(decoded.pixels == expected.pixels);
        EXPECT_TRUE(DecodesFromIndex(dir.File("out.png")));

        // Saved on another number of threads than it was written with, and on the same.
        for (const char* saveThreads : {"1", "3", threads}) {
            std::vector<std::string> save = {"save", dir.File("out.png"), dir.File("back.krl")};
            if (*saveThreads)
                save.insert(save.begin() + 1, {"--threads", saveThreads});
            const auto s = Krlhost(save);
            ASSERT_EQ(s.exitCode, 0) << s.err;
            EXPECT_TRUE(krlgen::ReadFile(dir.File("back.krl")) == original) << "saved on " << saveThreads;
        }
    }
    // The index comes after the image data, and has many ranges.
    const size_t index = krltest::FindChunk(reference, krlcodec::kRowIndexChunkName);
    ASSERT_NE(index, std::string::npos);
    EXPECT_GT(index, krltest::FindChunk(reference, "IDAT"));
    const auto decoded = krlcodec::DecodeRowIndex(ChunkData(reference, krlcodec::kRowIndexChunkName));
    ASSERT_TRUE(decoded) << decoded.status().text();
    EXPECT_GT(decoded->points.size(), 8u);

    const struct {
        const char* value;
    } bad[] = {{"0"}, {"1025"}, {"x"}, {""}};
    for (const auto& b : bad) {
        const auto r = Krlhost({"open", "--threads", b.value, dir.File("in.krl"), dir.File("out.png")});
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.LastLine(), std::string("krlhost: --threads takes 1 to 1024, not ") + b.value + " (try krlhost --help)");
    }
}

// The bytes must not depend on where the deflater's state lies in memory, which address-space
// randomisation moves from process to process: at each level deflated by ISA-L where the build
// has it (and zlib's 6 beside them), every run on every thread count writes the same file, and
// it decodes to the grid. Wide frames, whose rows repeat with long matches far apart, are the
// input on which ISA-L's levels 1 and 2 were seen to change their matches with that address.
TEST_F(KrlhostPngThreads, EveryRunWritesTheSameBytesAtEachLevel) {
    const krlgen::Trailer wide = Geometry(2000, 600, 3);
    const Bytes file = krlgen::MakeFile(wide);
    ASSERT_TRUE(krlgen::WriteFile(dir.File("wide.krl"), file));
    const krl::Image expected = krltest::ExpectedImage(wide, file);
    for (const char* level : {"1", "2", "3", "6"}) {
        Bytes reference;
        for (const char* threads : {"1", "2", "7", "16"}) {
            for (int run = 0; run < 3; ++run) {
                SCOPED_TRACE(std::string("level ") + level + ", " + threads + " threads, run " + std::to_string(run));
                const auto r = Krlhost({"open", "--level", level, "--threads", threads, dir.File("wide.krl"), dir.File("wide.png")});
                ASSERT_EQ(r.exitCode, 0) << r.err;
                const Bytes png = krlgen::ReadFile(dir.File("wide.png"));
                if (reference.empty()) {
                    reference = png;
                    const PngFile decoded = krltest::ReadPng(dir.File("wide.png"));
                    ASSERT_EQ(static_cast<int32_t>(decoded.width), expected.width);
                    ASSERT_EQ(static_cast<int32_t>(decoded.height), expected.height);
                    EXPECT_TRUE(decoded.pixels == expected.pixels);
                }
                EXPECT_TRUE(png == reference) << "the bytes changed from one run to another";
            }
        }
    }
}

// The index damaged, stale after an editor rewrote the image data and copied the unknown
// chunks, or describing a stream it does not match midway: the save decodes the pixels that
// are there, never the ones the index describes.
TEST_F(KrlhostPngThreads, ADamagedOrStaleIndexStillSavesRight) {
    ASSERT_EQ(Krlhost({"open", dir.File("in.krl"), dir.File("in.png")}).exitCode, 0);
    const Bytes good = krlgen::ReadFile(dir.File("in.png"));
    const size_t at = krltest::FindChunk(good, krlcodec::kRowIndexChunkName);
    ASSERT_NE(at, std::string::npos);
    const Bytes indexData = ChunkData(good, krlcodec::kRowIndexChunkName);
    const Bytes indexChunk = krltest::WholeChunk(good, krlcodec::kRowIndexChunkName);

    // A frame repainted by an editor that rewrites the image data through libpng, keeps kiNo and
    // leaves the old index before IEND.
    PngFile png = krltest::ReadPng(dir.File("in.png"));
    const int32_t frame = 251, left = frame % t.columns * (t.width + 10), top = frame / t.columns * t.height;
    for (int32_t y = top; y < top + t.height; ++y)
        for (int32_t x = left; x < left + t.width; ++x)
            png.pixels[static_cast<size_t>(y) * png.RowBytes() + static_cast<size_t>(x) * 4] ^= 0x5A;
    krltest::WritePng(dir.File("edited.png"), png);
    Bytes stale = krlgen::ReadFile(dir.File("edited.png"));
    stale.insert(stale.end() - 12, indexChunk.begin(), indexChunk.end());
    Bytes repainted = original;
    for (int32_t y = 0; y < t.height; ++y)
        for (int32_t x = 0; x < t.width; ++x)
            repainted[static_cast<size_t>(frame) * static_cast<size_t>(krlgen::FrameBytes(t)) +
                      (static_cast<size_t>(y) * static_cast<size_t>(t.width) + static_cast<size_t>(x)) * 4] ^= 0x5A;

    Bytes crcWrong = good;
    crcWrong[at + 8 + 20] ^= 0x01;
    // The fifth point's stream offset moved by one, its checksum made right: found out while
    // decoding, after the rows before it were handed over.
    Bytes movedData = indexData;
    movedData[32 + 4 * 16 + 7] += 1;
    const Bytes moved = krltest::ReplaceChunkData(good, krlcodec::kRowIndexChunkName, movedData);
    Bytes shortData(indexData.begin(), indexData.end() - 16);
    const Bytes truncated = krltest::ReplaceChunkData(good, krlcodec::kRowIndexChunkName, shortData);

    const struct {
        const char* name;
        const Bytes& file;
        const Bytes& saves;
        bool fromIndexAtStart;
        bool valid; // pngcheck accepts it (a wrong checksum it does not)
    } cases[] = {
        {"stale after an editor", stale, repainted, false, true},
        {"checksum wrong", crcWrong, original, false, false},
        {"an offset moved", moved, original, true, true},
        {"a point cut off", truncated, original, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(krlgen::WriteFile(dir.File("case.png"), c.file));
        if (kHavePngcheck) {
            EXPECT_EQ(PngcheckAccepts(dir.File("case.png")), c.valid);
        }
        EXPECT_EQ(DecodesFromIndex(dir.File("case.png")), c.fromIndexAtStart);
        for (const char* threads : {"1", "6"}) {
            const auto s = Krlhost({"save", "--threads", threads, dir.File("case.png"), dir.File("out.krl")});
            ASSERT_EQ(s.exitCode, 0) << s.err;
            EXPECT_TRUE(krlgen::ReadFile(dir.File("out.krl")) == c.saves) << threads << " threads";
        }
    }
}

// The image data damaged far down the file, where a save on many threads has the band read
// ahead of the module: refused on every thread count with the same line, the old file left as
// it was and nothing left beside it.
TEST_F(KrlhostPngThreads, ImageDataDamagedLateIsRefusedAlikeOnEveryThreadCount) {
    ASSERT_EQ(Krlhost({"open", dir.File("in.krl"), dir.File("in.png")}).exitCode, 0);
    const Bytes good = krlgen::ReadFile(dir.File("in.png"));
    // The image data chunk that holds the stream's byte at four fifths of its length.
    struct Chunk {
        size_t at, length;
    };
    std::vector<Chunk> idat;
    uint64_t stream = 0;
    for (size_t at = 8; at + 12 <= good.size();) {
        const size_t length = size_t{good[at]} << 24 | size_t{good[at + 1]} << 16 | size_t{good[at + 2]} << 8 | good[at + 3];
        if (std::equal(good.begin() + static_cast<std::ptrdiff_t>(at + 4), good.begin() + static_cast<std::ptrdiff_t>(at + 8),
                       "IDAT")) {
            idat.push_back({at, length});
            stream += length;
        }
        at += 12 + length;
    }
    Chunk late{};
    uint64_t seen = 0;
    for (const Chunk& c : idat) {
        if (seen + c.length > stream * 4 / 5) {
            late = c;
            break;
        }
        seen += c.length;
    }
    ASSERT_GT(late.length, 64u);
    const size_t hit = late.at + 8 + static_cast<size_t>(stream * 4 / 5 - seen);

    Bytes crcWrong = good;
    crcWrong[hit] ^= 0x10;
    // The same byte with the chunk's checksum made right: the stream itself is wrong there.
    Bytes streamWrong = crcWrong;
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, streamWrong.data() + late.at + 4, static_cast<uInt>(late.length + 4)));
    for (int i = 0; i < 4; ++i)
        streamWrong[late.at + 8 + late.length + static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(hit));

    const Bytes old = {'o', 'l', 'd'};
    const struct {
        const char* name;
        const Bytes& file;
        const char* line; // the reason, when one is certain
    } cases[] = {
        {"a chunk's checksum wrong", crcWrong, "damaged PNG: an image data chunk's checksum is wrong"},
        {"the stream wrong, its checksums right", streamWrong, nullptr},
        {"cut within the image data", cut, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(krlgen::WriteFile(dir.File("case.png"), c.file));
        ASSERT_TRUE(krlgen::WriteFile(dir.File("out.krl"), old));
        const std::vector<std::string> before = krltest::Listing(dir);
        std::string first;
        for (const char* threads : {"1", "6", ""}) {
            SCOPED_TRACE(std::string("threads ") + (*threads ? threads : "default"));
            std::vector<std::string> save = {"save", dir.File("case.png"), dir.File("out.krl")};
            if (*threads)
                save.insert(save.begin() + 1, {"--threads", threads});
            const auto r = Krlhost(save);
            EXPECT_EQ(r.exitCode, 1);
            const std::string line = r.LastLine();
            EXPECT_EQ(line.rfind("krlhost: " + dir.File("case.png") + ": ", 0), 0u) << line;
            if (c.line != nullptr) {
                EXPECT_EQ(line, "krlhost: " + dir.File("case.png") + ": " + c.line);
            }
            if (first.empty())
                first = line;
            EXPECT_EQ(line, first);
            EXPECT_TRUE(krlgen::ReadFile(dir.File("out.krl")) == old);
            EXPECT_EQ(krltest::Listing(dir), before);
        }
    }
}

// ---- System calls ----

struct Call {
    std::string name, path;
    long long result = 0;
};

// The result that ends a call's line in strace's log. strace pads a short line (a resumed
// call's above all) with spaces to a column before " = ", so the ")" and the "=" are not always
// one space apart.
std::optional<long long> ResultOf(const std::string& line) {
    const size_t eq = line.rfind(" = ");
    if (eq == std::string::npos)
        return std::nullopt;
    const size_t close = line.find_last_not_of(' ', eq);
    if (close == std::string::npos || line[close] != ')')
        return std::nullopt;
    return std::atoll(line.c_str() + eq + 3);
}

// The file calls of a krlhost run, from strace's log (-y names each descriptor's file).
std::vector<Call> Traced(const TempDir& dir, const std::vector<std::string>& args, bool* ran) {
    const std::string log = dir.File("strace.log");
    std::vector<std::string> traced = {"-f", "-y", "-e", "trace=read,pread64,write,writev,pwrite64", "-o", log,
                                       krltest::KrlhostProgram(), "--plugins", KRL_PLUGIN_FOLDER};
    traced.insert(traced.end(), args.begin(), args.end());
    // LeakSanitizer cannot run under a tracer; the leak checks are the other tests'.
    krltest::RunOptions options;
    options.env = {{"ASAN_OPTIONS", "detect_leaks=0"}};
    options.input = ""; // at its end at once, as /dev/null
    *ran = krltest::RunProgram("strace", traced, options).exitCode == 0;
    // With -f each line starts with the thread's id. A call that another thread's call
    // interrupts is logged in two parts: "NAME(FD<PATH>, ... <unfinished ...>", then later
    // "<... NAME resumed>...) = RESULT" on its own thread's line. A call whose result cannot
    // be read fails the test rather than go uncounted.
    std::vector<Call> calls;
    std::map<long, Call> unfinished; // by thread
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        const long thread = std::atol(line.c_str());
        const std::optional<long long> result = ResultOf(line);
        if (line.find("<... ") != std::string::npos && line.find(" resumed>") != std::string::npos) {
            auto it = unfinished.find(thread);
            if (it == unfinished.end())
                continue;
            if (result) {
                it->second.result = *result;
                calls.push_back(it->second);
            } else {
                ADD_FAILURE() << "no result in strace's line: " << line;
            }
            unfinished.erase(it);
            continue;
        }
        const size_t open = line.find('('), lt = line.find('<');
        // A file without a name is shown as "<FOLDER/#INODE>(deleted)".
        const size_t gt = std::min(line.find(">,"), line.find(">(deleted),"));
        if (open == std::string::npos || lt == std::string::npos || gt == std::string::npos || lt < open)
            continue;
        const size_t nameAt = line.rfind(' ', open) == std::string::npos ? 0 : line.rfind(' ', open) + 1;
        Call call{line.substr(nameAt, open - nameAt), line.substr(lt + 1, gt - lt - 1), 0};
        if (line.find("<unfinished ...>") != std::string::npos) {
            unfinished[thread] = call;
            continue;
        }
        if (!result) {
            ADD_FAILURE() << "no result in strace's line: " << line;
            continue;
        }
        call.result = *result;
        calls.push_back(call);
    }
    return calls;
}

bool StraceWorks() { return krltest::RunProgram("strace", {"-o", "/dev/null", "true"}).exitCode == 0; }

// Every file krlhost writes goes out in writes of a megabyte or more (but the last), not one a
// row; the PAM is read back in blocks of a megabyte or more, the PNG in few reads.
TEST_F(KrlhostPngThreads, FilesGoOutAndComeInThroughLargeCalls) {
    if (!StraceWorks())
        GTEST_SKIP() << "strace cannot trace here";
    const std::string folder = fs::path(dir.path()).lexically_normal().string() + "/";
    const auto inFolder = [&](const Call& c, const std::string& suffix) {
        return c.path.rfind(folder, 0) == 0 && c.path.find(suffix) != std::string::npos;
    };
    // The PNG stored (level 0), so that it too spans many megabytes.
    for (const char* out : {"out.pam", "out.png"}) {
        SCOPED_TRACE(out);
        bool ran = false;
        const std::vector<Call> calls =
            Traced(dir, {"open", "--threads", "4", "--level", "0", dir.File("in.krl"), dir.File(out)}, &ran);
        ASSERT_TRUE(ran);
        // Into the temporary that becomes out: an unnamed file ("FOLDER/#INODE"), or one named
        // ".krlhost-XXXXXX" where there are none.
        std::vector<long long> writes;
        for (const Call& c : calls)
            if ((c.name == "write" || c.name == "writev") && (inFolder(c, "/#") || inFolder(c, "/.krlhost-")))
                writes.push_back(c.result);
        const uintmax_t size = fs::file_size(dir.File(out));
        long long total = 0;
        for (long long w : writes)
            total += w;
        ASSERT_EQ(static_cast<uintmax_t>(total), size) << "every byte of the file is seen";
        ASSERT_GT(writes.size(), 1u);
        for (size_t i = 0; i + 1 < writes.size(); ++i)
            EXPECT_GE(writes[i], 1 << 20) << "write " << i << " of " << writes.size();
    }

    bool ran = false;
    std::vector<Call> calls = Traced(dir, {"save", "--like", dir.File("in.krl"), dir.File("out.pam"), dir.File("back.krl")}, &ran);
    ASSERT_TRUE(ran);
    std::vector<long long> reads;
    for (const Call& c : calls)
        if (c.name == "read" && inFolder(c, "out.pam"))
            reads.push_back(c.result);
    // 16 MB in reads of a megabyte or more; the small ones are the first bytes' look at what
    // kind of file it is, the last data read and the end of the file.
    ASSERT_GT(reads.size(), 2u);
    EXPECT_LE(std::count_if(reads.begin(), reads.end(), [](long long n) { return n < (1 << 20); }), 3) << reads.size();
    EXPECT_LE(reads.size(), fs::file_size(dir.File("out.pam")) / (1 << 20) + 3);

    calls = Traced(dir, {"save", dir.File("out.png"), dir.File("back.krl")}, &ran);
    ASSERT_TRUE(ran);
    size_t pngReads = 0;
    for (const Call& c : calls)
        if ((c.name == "read" || c.name == "pread64") && inFolder(c, "out.png"))
            ++pngReads;
    // The chunk table (a few calls a chunk) and one read a range of the image data, against
    // 30000 rows.
    EXPECT_LT(pngReads, 400u);
    EXPECT_TRUE(krlgen::ReadFile(dir.File("back.krl")) == original);
}

// An image file krlhost reads is opened once: its kind is told from its first bytes and its
// rows are read on that one descriptor, the name never opened again (where it could by then
// name another file).
TEST(KrlhostImageInput, AnImageFileIsOpenedOnce) {
    if (!StraceWorks())
        GTEST_SKIP() << "strace cannot trace here";
    TempDir dir;
    const Bytes original = krlgen::MakeFile(Geometry(8, 6, 4));
    ASSERT_TRUE(krlgen::WriteFile(dir.File("in.krl"), original));
    for (const char* name : {"in.png", "in.pam"}) {
        SCOPED_TRACE(name);
        const std::string image = dir.File(name);
        ASSERT_EQ(Krlhost({"open", dir.File("in.krl"), image}).exitCode, 0);
        const std::string back = dir.File(std::string(name) + ".krl");
        const std::string log = dir.File("opens.log");
        std::vector<std::string> traced = {"-f", "-s", "4096", "-e", "trace=open,openat,openat2", "-o", log,
                                           krltest::KrlhostProgram(), "--plugins", KRL_PLUGIN_FOLDER,
                                           "save", "--like", dir.File("in.krl"), image, back};
        krltest::RunOptions options;
        options.env = {{"ASAN_OPTIONS", "detect_leaks=0"}}; // LeakSanitizer cannot run under a tracer
        ASSERT_EQ(krltest::RunProgram("strace", traced, options).exitCode, 0);
        std::ifstream in(log);
        int opens = 0;
        for (std::string line; std::getline(in, line);)
            if (line.find("\"" + image + "\"") != std::string::npos)
                ++opens;
        EXPECT_EQ(opens, 1);
        EXPECT_TRUE(krlgen::ReadFile(back) == original);
    }
}

// On many threads an open to PNG holds the band, the module's frame and the deflater's ranges in
// flight (two a worker, or a band's: rows, filtered rows and output of up to a megabyte each),
// and a save the band, the band read ahead, the module's frame and the inflater's ranges (rows
// and stream bytes): never a band or a range for each thread on top. 16 frames of 100 x 7200 in
// four columns: an image of 430 x 28830 pixels (46 MB), a band of 12.4 MB, a frame of 2.9 MB.
TEST(KrlhostPngMemory, OpenAndSaveHoldTheBandsAndAFewRangesAWorker) {
    if (krltest::kUnderAddressSanitizer)
        GTEST_SKIP() << krltest::kMemoryBoundsSkip;
    TempDir dir;
    // Written and let go: a program started from here begins with this process's pages.
    ASSERT_TRUE(krlgen::WriteFile(dir.File("in.krl"), krlgen::MakeFile(Geometry(100, 7200, 16))));
    const long bandKb = 430L * 7200 * 4 / 1024, frameKb = 100L * 7200 * 4 / 1024, rangeKb = 1024;
    // The program itself with the module loaded, reading the trailer only.
    const krltest::ProgramRun info = Krlhost({"info", dir.File("in.krl")});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    for (const long threads : {4L, 12L}) {
        SCOPED_TRACE("--threads " + std::to_string(threads));
        const std::string n = std::to_string(threads);
        const krltest::ProgramRun open = Krlhost({"open", "--threads", n, dir.File("in.krl"), dir.File("out.png")});
        ASSERT_EQ(open.exitCode, 0) << open.err;
        // In flight: two ranges a worker, or the band's when fewer, and the one filling, each
        // its rows and its output; a filtered copy on each worker; the IDAT chunk gathered.
        const long inFlight = std::min(2 * threads, (bandKb + rangeKb - 1) / rangeKb) + 1;
        const long deflaterKb = inFlight * 2 * rangeKb + threads * rangeKb + 4096;
        EXPECT_LE(open.peakKilobytes, info.peakKilobytes + bandKb + frameKb + deflaterKb) << "open";
        const krltest::ProgramRun save = Krlhost({"save", "--threads", n, dir.File("out.png"), dir.File("back.krl")});
        ASSERT_EQ(save.exitCode, 0) << save.err;
        // A range a worker and one more, and the one being taken; the reader's and the module's
        // own buffers besides.
        const long inflaterKb = (threads + 2) * 2 * rangeKb + 8192;
        EXPECT_LE(save.peakKilobytes, info.peakKilobytes + 2 * bandKb + frameKb + inflaterKb) << "save";
        EXPECT_TRUE(krlgen::ReadFile(dir.File("back.krl")) == krlgen::ReadFile(dir.File("in.krl")));
    }
}

} // namespace
