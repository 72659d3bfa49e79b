// The plug-in through OpenImageIO's own API, found in the build tree through the plug-in search
// path, and through oiiotool: every subimage read is krlhost's frame, a sequence written with
// AppendSubimage is the file the frames came from, mixed sizes and hostile files are refused.
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <sstream>

#include "document/frame_reader.h"
#include "tools/krlgen.h"
#include "tests/support/program_run.h"
#include "tests/support/sanitizers.h"
#include "tests/support/test_support.h"

namespace {

using krlgen::Geometry;
using krlgen::Trailer;
namespace oiio = OIIO;

::testing::AssertionResult SameBytes(const std::string& got, const std::string& want) {
    if (got == want)
        return ::testing::AssertionSuccess();
    // The walk stops at the end of the shorter string, so where one is a prefix of the other the
    // reported byte is the shorter length: "ab" against "abc" gives first difference at byte 2.
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at])
        ++at;
    return ::testing::AssertionFailure() << got.size() << " bytes against " << want.size() << ", first difference at byte " << at;
}

// The reference comes from a separate program's standard output, so a fault in the plug-in cannot
// hide in both sides of a comparison. A bad exit is recorded without stopping the test, and the
// caller then compares against whatever was printed.
std::string KrlhostFrames(const std::string& path) {
    const krltest::ProgramRun run = krltest::Krlhost({"frames", path, "-"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return run.out;
}

// A file as a save of its frames writes it: grid derived, the duration of its rate.
std::vector<uint8_t> SavedFile(Trailer t, int16_t fps) {
    t.framesPerSec = fps;
    // Milliseconds, rounded down: 7 frames at 24 a second give 7000 / 24 = 291. The product is
    // taken in 64 bits because a 32-bit one overflows above 2147483 frames, and a rate of 0 gives
    // 0 instead of a division by zero.
    t.duration = fps > 0 ? static_cast<int32_t>(int64_t{t.numFrames} * 1000 / fps) : 0;
    return krlgen::MakeFile(krlgen::WithDerivedGrid(t));
}

// Every subimage, in order, read through read_image.
std::string ReadAll(oiio::ImageInput& in, int* subimages) {
    std::string all;
    int n = 0;
    // The refused seek to the index after the last frame is what ends the loop, so n is then the
    // number of subimages the reader really serves, not the number its spec announces.
    while (in.seek_subimage(n, 0)) {
        const oiio::ImageSpec& spec = in.spec();
        std::string frame(spec.image_bytes(), '\0');
        // A failed read does not stop the loop: the buffer is appended all the same, which keeps
        // the later frames at their offsets in the result.
        EXPECT_TRUE(in.read_image(n, 0, 0, 4, oiio::TypeDesc::UINT8, frame.data())) << in.geterror();
        all += frame;
        ++n;
    }
    *subimages = n;
    return all;
}

// GoogleTest builds a new fixture for each test, so dir starts out holding nothing from the
// others. The tests that check a listing of it depend on this.
class OiioPlugin : public ::testing::Test {
protected:
    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) {
        const std::string path = dir.File(name);
        EXPECT_TRUE(krlgen::WriteFile(path, bytes));
        return path;
    }
    krltest::TempDir dir;
};

TEST_F(OiioPlugin, EverySubimageIsKrlhostsFrame) {
    // Geometry takes width, height, extra lines and frame count. The second case needs two columns
    // because a grid column holds at most 30000 lines: four frames of 7500 fill the first and the
    // fifth goes into the next.
    struct Case {
        const char* name;
        Trailer t;
        int16_t fps;
    } const cases[] = {
        {"extra lines, 24 a second", Geometry(5, 3, 2, 7), 24},
        {"two grid columns, no rate", Geometry(3, 7500, 0, 5), 0},
        {"one frame", Geometry(9, 4, 1, 1), 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Write("in.krl", SavedFile(c.t, c.fps));
        auto in = oiio::ImageInput::open(path);
        ASSERT_TRUE(in) << oiio::geterror();
        EXPECT_STREQ(in->format_name(), "kinorelle");
        const oiio::ImageSpec spec = in->spec();
        EXPECT_EQ(spec.width, c.t.width);
        EXPECT_EQ(spec.height, c.t.height + c.t.leading);
        EXPECT_EQ(spec.nchannels, 4);
        EXPECT_EQ(spec.format, oiio::TypeDesc::UINT8);
        EXPECT_EQ(spec.alpha_channel, 3);
        EXPECT_EQ(spec.get_int_attribute("oiio:UnassociatedAlpha"), 1);
        EXPECT_EQ(spec.get_int_attribute("oiio:Movie"), 1);
        EXPECT_EQ(spec.get_int_attribute("kinorelle:ExtraLines", -1), c.t.leading);
        // The reader sets this attribute only for a rate above 0, so the lookup has to give null
        // in the case without a rate, not a rational of 0.
        const oiio::ParamValue* fps = spec.find_attribute("FramesPerSecond");
        if (c.fps > 0) {
            ASSERT_NE(fps, nullptr);
            EXPECT_EQ(fps->type(), oiio::TypeRational);
            EXPECT_EQ(static_cast<const int*>(fps->data())[0], c.fps);
            EXPECT_EQ(static_cast<const int*>(fps->data())[1], 1);
        } else {
            EXPECT_EQ(fps, nullptr) << "a file without a rate gives none";
        }
        int subimages = 0;
        // All frames are compared as one string, so a frame missing, repeated or out of order
        // shows up as well as a wrong pixel.
        EXPECT_TRUE(SameBytes(ReadAll(*in, &subimages), KrlhostFrames(path)));
        EXPECT_EQ(subimages, c.t.numFrames);
        // A run of rows from the middle of the last frame.
        if (spec.height >= 3) {
            // Rows 1 and 2, the end row 3 being exclusive. In the first case a row is 20 bytes and
            // a frame 100, so the two rows are the 40 bytes from 6 * 100 + 20 = 620 of krlhost's
            // output.
            std::string rows(spec.scanline_bytes() * 2, '\0');
            ASSERT_TRUE(in->read_scanlines(subimages - 1, 0, 1, 3, 0, 0, 4, oiio::TypeDesc::UINT8, rows.data()));
            const std::string frames = KrlhostFrames(path);
            EXPECT_TRUE(SameBytes(rows, frames.substr((subimages - 1) * spec.image_bytes() + spec.scanline_bytes(), rows.size())));
        }
        EXPECT_FALSE(in->seek_subimage(subimages, 0));
    }
}

// Frames read and appended one by one are the file they came from, byte for byte; the rate
// travels as FramesPerSecond and is 25 where the frames give none.
TEST_F(OiioPlugin, AppendedSubimagesWriteTheSameFile) {
    for (const int16_t fps : {24, 0}) {
        SCOPED_TRACE("rate " + std::to_string(fps));
        // In the pass with 0 the file itself holds 25 and the attribute is erased from each spec
        // below. The copy can then equal the original only if the writer falls back to 25.
        const std::vector<uint8_t> original = SavedFile(Geometry(6, 5, 2, 40), fps ? fps : 25);
        const std::string path = Write("orig.krl", original);
        auto in = oiio::ImageInput::open(path);
        ASSERT_TRUE(in) << oiio::geterror();
        const std::string out = dir.File("copy.krl");
        auto writer = oiio::ImageOutput::create(out);
        ASSERT_TRUE(writer) << oiio::geterror();
        ASSERT_TRUE(writer->supports("appendsubimage"));
        for (int k = 0; in->seek_subimage(k, 0); ++k) {
            // A copy, since the attribute is erased from it while the reader's own spec must stay
            // as it is.
            oiio::ImageSpec spec = in->spec();
            if (!fps)
                spec.erase_attribute("FramesPerSecond");
            std::string frame(spec.image_bytes(), '\0');
            ASSERT_TRUE(in->read_image(k, 0, 0, 4, oiio::TypeDesc::UINT8, frame.data()));
            // Create starts the temporary file and counts the first frame. Each AppendSubimage
            // then raises the count, which decides where the rows written next are placed: here
            // frame k starts at byte k * 168.
            ASSERT_TRUE(writer->open(out, spec, k == 0 ? oiio::ImageOutput::Create : oiio::ImageOutput::AppendSubimage))
                << writer->geterror();
            ASSERT_TRUE(writer->write_image(oiio::TypeDesc::UINT8, frame.data())) << writer->geterror();
            EXPECT_FALSE(std::filesystem::exists(out)) << "the target appears only at close";
        }
        // The trailer needs the final frame count, so it is written here, and the rename follows
        // it. The file comparison below is meaningful only after this call has succeeded.
        ASSERT_TRUE(writer->close()) << writer->geterror();
        EXPECT_TRUE(krlgen::ReadFile(out) == original);
        EXPECT_EQ(krltest::Listing(dir), (std::vector<std::string>{"copy.krl", "orig.krl"})) << "no temporary left";
        // The next pass writes to the same name and checks that it does not exist before close,
        // which a copy left from this pass would break.
        std::filesystem::remove(out);
    }
}

TEST_F(OiioPlugin, MixedSizesAndOtherChannelsAreRefused) {
    const std::string out = dir.File("mixed.krl");
    auto writer = oiio::ImageOutput::create(out);
    ASSERT_TRUE(writer);
    const std::string frame(4 * 4 * 4, '\x7f');
    ASSERT_TRUE(writer->open(out, oiio::ImageSpec(4, 4, 4, oiio::TypeDesc::UINT8), oiio::ImageOutput::Create));
    ASSERT_TRUE(writer->write_image(oiio::TypeDesc::UINT8, frame.data()));
    // The refusal marks the whole sequence as failed, not just this frame, and so decides the
    // result of the close below.
    EXPECT_FALSE(writer->open(out, oiio::ImageSpec(4, 5, 4, oiio::TypeDesc::UINT8), oiio::ImageOutput::AppendSubimage));
    const std::string why = writer->geterror();
    EXPECT_NE(why.find("frame 2 is 4 x 5 pixels; every frame of a sequence is the size of the first, 4 x 4"),
              std::string::npos)
        << why;
    // After the refusal close writes no trailer, removes the temporary file and returns false, so
    // the good first frame is dropped too.
    EXPECT_FALSE(writer->close());
    EXPECT_TRUE(krltest::Listing(dir).empty()) << "nothing written";

    auto rgb = oiio::ImageOutput::create(out);
    EXPECT_FALSE(rgb->open(out, oiio::ImageSpec(4, 4, 3, oiio::TypeDesc::UINT8), oiio::ImageOutput::Create));
    EXPECT_NE(rgb->geterror().find("has 3 channels; a Kinorelle frame is RGBA"), std::string::npos);
    auto tall = oiio::ImageOutput::create(out);
    // One line more than a grid column holds. The document check in open refuses it before a
    // temporary file is created, as the channel check does for the image above, so the directory
    // is still empty afterwards.
    EXPECT_FALSE(tall->open(out, oiio::ImageSpec(4, 30001, 4, oiio::TypeDesc::UINT8), oiio::ImageOutput::Create));
    EXPECT_NE(tall->geterror().find("a grid column holds at most 30000 lines"), std::string::npos) << tall->geterror();
    EXPECT_TRUE(krltest::Listing(dir).empty());
}

// Only the last 36 bytes of the trailer block follow the filler, so the file is before + 36 bytes
// long whatever size the trailer claims. With 1024 that makes 1060 bytes claiming two frames of
// 128000000 bytes each.
std::vector<uint8_t> Forged(Trailer t, size_t before) {
    std::vector<uint8_t> bytes(before, 0x41);
    const std::vector<uint8_t> block = krlgen::TrailerBlock(t);
    bytes.insert(bytes.end(), block.end() - 36, block.end());
    return bytes;
}

struct Hostile {
    const char* name;
    std::vector<uint8_t> bytes;
};

std::vector<Hostile> HostileFiles() {
    Trailer sig = Geometry(2, 2, 0, 3);
    sig.signature = 0x52414E44;
    std::vector<uint8_t> truncated = krlgen::MakeFile(Geometry(8, 8, 0, 4));
    // Four frames of 8 x 8 x 4 = 256 bytes make 1024. Cutting out bytes 300 to 999 leaves 324 of
    // them in front of an untouched trailer that still claims four frames.
    truncated.erase(truncated.begin() + 300, truncated.begin() + 1000);
    return {
        {"a few bytes", {'R', 'a', 'n', 'd'}},
        {"forged signature", krlgen::MakeFile(sig)},
        {"frames cut out", truncated},
        {"2^31 - 1 frames", Forged(Geometry(1, 1, 0, INT32_MAX), 4096)},
        {"frames of 2 GB and more", Forged(Geometry(32767, 16500, 0, 1), 1000)},
        {"1 KB claiming large frames", Forged(Geometry(8000, 4000, 0, 2), 1024)},
    };
}

TEST_F(OiioPlugin, HostileFilesGiveTheReason) {
    const std::vector<Hostile> cases = HostileFiles();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Write("hostile.krl", c.bytes);
        // Opening the file directly gives the expected reason, so the test follows the reader's
        // wording and checks that the plug-in passes it on unchanged.
        const auto reader = krldoc::FrameReader::OpenFile(path);
        ASSERT_FALSE(reader);
        auto in = oiio::ImageInput::open(path);
        EXPECT_FALSE(in);
        // A failed static open returns no object to ask, so the reason is in the library's global
        // error. Fetching it also clears it, which keeps one case's message out of the next.
        const std::string why = oiio::geterror();
        EXPECT_NE(why.find(reader.status().text()), std::string::npos) << why;
    }
}

// The same files in a process of 2 GB of address space with a watchdog, opened and, where an
// open were to succeed, read: each refused, none crashing, hanging or running out of memory. And
// a file cut short after its open: the read of a frame no longer there fails with the reason.
TEST_F(OiioPlugin, HostileFilesUnderAMemoryLimit) {
    // Each check has its own bit because the exit status is all the child reports. The five add up
    // to 31, which fits the 8 bits an exit status carries.
    enum : int { kOpened = 1, kNoReason = 2, kNoShrinking = 4, kFrameThereUnread = 8, kFrameGoneRead = 16 };
    // AddressSanitizer reserves far more address space for its shadow memory than the limit set
    // below allows.
    if (krltest::kUnderAddressSanitizer)
        GTEST_SKIP() << krltest::kMemoryBoundsSkip;
    // The files are written before the fork, so the memory limit and the alarm apply to opening
    // and reading alone.
    std::vector<std::string> paths;
    int i = 0;
    for (const Hostile& h : HostileFiles())
        paths.push_back(Write("hostile-" + std::to_string(i++) + ".krl", h.bytes));
    const std::string shrinking = Write("shrinking.krl", SavedFile(Geometry(64, 64, 0, 8), 25));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // No threads of the parent's pool exist here: OpenImageIO works on this thread alone.
        oiio::attribute("threads", 1);
        // 2000000 * 1024 = 2048000000 bytes, a little under 2^31. A buffer for the forged frame of
        // 32767 x 16500 x 4 = 2162622000 bytes therefore cannot be allocated here.
        rlimit limit{2000000L * 1024, 2000000L * 1024};
        setrlimit(RLIMIT_AS, &limit);
        // A hang ends in SIGALRM, which kills the child, and the parent then reports the signal in
        // place of an exit status.
        alarm(20);
        int wrong = 0; // the checks that failed, one bit each (kOpened...)
        for (const std::string& path : paths) {
            auto in = oiio::ImageInput::open(path);
            if (in) {
                wrong |= kOpened;
                std::vector<uint8_t> frame(static_cast<size_t>(std::min<oiio::imagesize_t>(in->spec().image_bytes(), 1u << 30)));
                in->read_image(0, 0, 0, 4, oiio::TypeDesc::UINT8, frame.data());
            }
            // Asked after each file: the call also clears the error, so a message from one file
            // cannot stand in for a missing one at the next.
            if (oiio::geterror().empty())
                wrong |= kNoReason;
        }
        auto in = oiio::ImageInput::open(shrinking);
        // The cut comes after the open, which needs the trailer. It leaves 3 frames of 16384
        // bytes, 49152 in all. If either step fails the reads below would prove nothing, so the
        // child ends at once with this bit alone.
        if (!in || ::truncate(shrinking.c_str(), 64 * 64 * 4 * 3) != 0)
            _exit(kNoShrinking);
        std::vector<uint8_t> frame(64 * 64 * 4);
        // Index 2 is the last frame still whole, bytes 32768 to 49151. It shows that a shortened
        // file fails only for the frames it has lost.
        if (!in->read_image(2, 0, 0, 4, oiio::TypeDesc::UINT8, frame.data()))
            wrong |= kFrameThereUnread;
        // Index 5 is frame 6 in the message, which counts from 1. It would start at byte 81920,
        // past the new end. The message is looked at only when the read has failed, as it should.
        if (in->read_image(5, 0, 0, 4, oiio::TypeDesc::UINT8, frame.data()) ||
            in->geterror().find("frame 6 cannot be read: the file is shorter than when it was opened") == std::string::npos)
            wrong |= kFrameGoneRead;
        // _exit skips destructors and exit handlers, so the child does not tear down the fixture
        // and test state it shares a copy of with the parent.
        _exit(wrong);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit status has a meaning only for a child that exited by itself, so this has to be
    // settled before the bits are taken apart.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    const int wrong = WEXITSTATUS(status);
    EXPECT_EQ(wrong & kOpened, 0) << "a hostile file was opened";
    EXPECT_EQ(wrong & kNoReason, 0) << "a refused file left no error";
    EXPECT_EQ(wrong & kNoShrinking, 0) << "the file to cut short did not open";
    EXPECT_EQ(wrong & kFrameThereUnread, 0) << "frame 3, still in the file, was not read";
    EXPECT_EQ(wrong & kFrameGoneRead, 0) << "frame 6, cut off, was read or failed without the reason";
    // 0x1f covers the five bits above. Any other bit means the status did not come from these
    // checks.
    EXPECT_EQ(wrong & ~0x1f, 0) << "exit status " << wrong;
}

// oiiotool on the command line: every subimage in, the same file out; a mixed sequence refused.
TEST_F(OiioPlugin, OiiotoolCopiesASequenceAndRefusesMixedSizes) {
    if (!krltest::ProgramOnPath("oiiotool"))
        GTEST_SKIP() << "oiiotool is not installed (Debian's openimageio-tools)";
    if (krltest::kUnderAddressSanitizer)
        GTEST_SKIP() << "oiiotool is not built with AddressSanitizer and cannot load this build's plug-in; the plain build runs it";
    // A rate of 12 and one extra line: if the copy lost either attribute, the writer's defaults of
    // 25 and 0 would give a different trailer.
    const std::vector<uint8_t> original = SavedFile(Geometry(7, 6, 1, 30), 12);
    const std::string in = Write("in.krl", original);
    krltest::RunOptions options;
    // oiiotool is a process of its own, which the search path set in main does not reach, so it is
    // told through the environment.
    options.env = {{"OIIO_LIBRARY_PATH", KRL_OIIO_PLUGINS}};
    options.watchdogSeconds = 30;
    const std::string out = dir.File("out.krl");
    krltest::ProgramRun run = krltest::RunProgram("oiiotool", {"--threads", "1", "-a", in, "-o", out}, options);
    ASSERT_EQ(run.exitCode, 0) << run.err << run.out;
    EXPECT_TRUE(krlgen::ReadFile(out) == original);

    const std::string png = dir.File("f.png"), small = dir.File("small.png");
    // Subimages count from 0, so this is the third frame, 7 x 7 pixels with its extra line. The
    // next command shrinks it to 3 x 3 to get a frame of another size.
    ASSERT_EQ(krltest::RunProgram("oiiotool", {in, "--subimage", "2", "-o", png}, options).exitCode, 0);
    ASSERT_EQ(krltest::RunProgram("oiiotool", {png, "--resize", "3x3", "-o", small}, options).exitCode, 0);
    const std::string mixed = dir.File("mixed.krl");
    run = krltest::RunProgram("oiiotool", {png, small, "--siappendall", "-o", mixed}, options);
    EXPECT_NE(run.exitCode, 0);
    EXPECT_NE((run.out + run.err).find("every frame of a sequence is the size of the first, 7 x 7"), std::string::npos)
        << run.out << run.err;
    EXPECT_FALSE(std::filesystem::exists(mixed));
    // The temporary file's name starts with the target's, so looking for "mixed" in every name
    // finds a leftover temporary file as well as the target.
    for (const auto& name : krltest::Listing(dir))
        EXPECT_EQ(name.find("mixed"), std::string::npos) << name << " left behind";
}

// The calls of one system call in a summary of strace -c: "% time  seconds  usecs/call  calls
// [errors]  syscall".
long CallsIn(const std::string& summary, const std::string& name) {
    std::istringstream lines(summary);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<std::string> f{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
        // The errors column is blank for a call without errors, so a row has five or six fields.
        // The name is therefore taken from the end and the count from index 3, which is the same
        // in both: "60.00 0.001 10 41 pread64" gives 41.
        if (f.size() >= 5 && f.back() == name)
            return std::stol(f[3]);
    }
    // strace lists only calls that were made, so a name that is not in the table counts as 0.
    return 0;
}

// oiiotool on 16 threads copies a sequence with one read and one write a frame, and its threads'
// hand-offs (futex calls) stay well below one per row: converting and writing row by row woke
// every thread for every row (about 190 futex calls a row here, 50 times the one-thread time).
TEST_F(OiioPlugin, OiiotoolOnManyThreadsCopiesAFrameInOneReadAndOneWrite) {
    if (!krltest::ProgramOnPath("oiiotool"))
        GTEST_SKIP() << "oiiotool is not installed (Debian's openimageio-tools)";
    if (!krltest::ProgramOnPath("strace"))
        GTEST_SKIP() << "strace is not installed (Debian's strace)";
    if (krltest::kUnderAddressSanitizer)
        GTEST_SKIP() << "oiiotool is not built with AddressSanitizer and cannot load this build's plug-in; the plain build runs it";
    // 40 frames of 256 rows are 10240 rows. With so many rows to a frame, work done row by row
    // stands far above the bounds checked below.
    constexpr int32_t kFrames = 40;
    constexpr int16_t kRows = 256;
    const std::vector<uint8_t> original = SavedFile(Geometry(16, kRows, 0, kFrames), 25);
    const std::string in = Write("in.krl", original), out = dir.File("out.krl"), log = dir.File("strace.txt");
    krltest::RunOptions options;
    options.env = {{"OIIO_LIBRARY_PATH", KRL_OIIO_PLUGINS}};
    options.watchdogSeconds = 120;
    // A fixed number of threads, so that the count does not follow the machine's cores.
    const krltest::ProgramRun run = krltest::RunProgram(
        "strace", {"-f", "-c", "-e", "trace=pread64,pwrite64,futex", "-o", log, "oiiotool", "--threads", "16", "-a", in,
                   "-o", out},
        options);
    ASSERT_EQ(run.exitCode, 0) << run.err << run.out;
    EXPECT_TRUE(krlgen::ReadFile(out) == original);
    const std::vector<uint8_t> bytes = krlgen::ReadFile(log);
    const std::string summary(bytes.begin(), bytes.end());
    // The counts include oiiotool's worker threads because strace runs with -f. Without it only
    // the first thread would be counted and the futex bound would say little.
    const long reads = CallsIn(summary, "pread64"), writes = CallsIn(summary, "pwrite64"), futexes = CallsIn(summary, "futex");
    // The lower bound also guards the parsing: a summary that could not be read would give 0 reads
    // and pass the upper bound unnoticed.
    EXPECT_GE(reads, kFrames) << summary;
    EXPECT_LE(reads, kFrames + 8) << "one read a frame, the trailer's and the opens' few\n" << summary;
    // Exactly 41. Unlike the reads there is no allowance, since the writer makes one call for each
    // run of rows it is handed and one for the trailer.
    EXPECT_EQ(writes, kFrames + 1) << "one write a frame and the trailer's\n" << summary;
    EXPECT_LT(futexes, long{kFrames} * kRows) << "fewer futex calls than rows\n" << summary;
}

} // namespace

// The tests bring their own main because the search path must be set in this process before the
// library first looks for a plug-in for the krl extension.
int main(int argc, char** argv) {
    // The plug-in of this build, before any file is opened.
    OIIO::attribute("plugin_searchpath", std::string(KRL_OIIO_PLUGINS));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
