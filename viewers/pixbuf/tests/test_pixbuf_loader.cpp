// The loader through gdk-pixbuf's own API, found through the loaders' cache that
// gdk-pixbuf-query-loaders wrote in the build tree (GDK_PIXBUF_MODULE_FILE) and a MIME
// database that knows .krl (XDG_DATA_DIRS): the frames of the animation byte for byte what
// krlhost frames writes, their delays, the incremental load in small pieces, the size asked for,
// and files that are refused.
#include <gtest/gtest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "document/frame_reader.h"
#include "tools/krlgen.h"
#include "tests/support/program_run.h"
#include "tests/support/sanitizers.h"
#include "tests/support/test_support.h"

// Loads generated files through gdk-pixbuf's public calls and compares the pixels that come out
// with what krlhost writes for the same file. krlgen builds each file in memory, the fixture puts
// it in a temporary directory, and a test loads it as a still, as an animation or piece by piece.
// Bytes strips a pixbuf to packed rows and SameBytes names the first mismatch. Animation tests
// hand the iterator clock values of their own, so frames are stepped without waiting. main has to
// set the environment before gdk-pixbuf is first used.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS // the animation interface takes GTimeVal

namespace {

using krlgen::Geometry;
using krlgen::Trailer;

// Copies w * 4 bytes of each row and leaves out the padding a rowstride may add, so the result
// compares with packed frames. Being a copy, it stays valid when the iterator reads its next frame
// into the same pixbuf.
std::vector<uint8_t> Bytes(GdkPixbuf* p) {
    EXPECT_EQ(gdk_pixbuf_get_n_channels(p), 4);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(p));
    EXPECT_EQ(gdk_pixbuf_get_bits_per_sample(p), 8);
    const int w = gdk_pixbuf_get_width(p), h = gdk_pixbuf_get_height(p), stride = gdk_pixbuf_get_rowstride(p);
    const guchar* px = gdk_pixbuf_read_pixels(p);
    std::vector<uint8_t> out;
    for (int y = 0; y < h; ++y)
        out.insert(out.end(), px + y * stride, px + y * stride + w * 4);
    return out;
}

// Equal bytes, or where the first difference lies (never the bytes themselves).
::testing::AssertionResult SameBytes(const std::string& got, const std::string& want) {
    if (got == want)
        return ::testing::AssertionSuccess();
    // Stops at the end of the shorter string, so a pure prefix reports the shorter length: "abc"
    // against "abcd" differs at byte 3.
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at])
        ++at;
    return ::testing::AssertionFailure() << got.size() << " bytes against " << want.size() << ", first difference at byte " << at;
}

// gdk-pixbuf puts "Failed to load image “NAME”: " before a loader's error on a load by name.
bool EndsWith(const std::string& text, const std::string& end) {
    // The size test must come first: for a text shorter than end the subtraction would wrap round
    // and compare would throw.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Frees the error at the end of the scope, also when an ASSERT leaves the test early. GLib wants
// the pointer null before a call that may set it, so one object serves several calls only as long
// as none of them fails.
struct GErrorText {
    GError* error = nullptr;
    ~GErrorText() { g_clear_error(&error); }
    std::string text() const { return error != nullptr ? error->message : "(no error)"; }
};

// What krlhost frames FILE - writes: every frame's stored lines, one frame after the other.
std::string KrlhostFrames(const std::string& path) {
    const krltest::ProgramRun run = krltest::Krlhost({"frames", path, "-"});
    // EXPECT, because ASSERT returns without a value and cannot stand in a function that returns a
    // string.
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return run.out;
}

// gtest makes a new fixture for each test, so files of the same name in different tests never
// meet. A loop that writes one name again relies on the old file being replaced.
class PixbufLoader : public ::testing::Test {
protected:
    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) {
        const std::string path = dir.File(name);
        EXPECT_TRUE(krlgen::WriteFile(path, bytes));
        return path;
    }
    krltest::TempDir dir;
};

// Splits a time into whole seconds and the rest: 1500000 gives 1 s and 500000 us. The callers pass
// zero or more; a negative time would give a negative tv_usec.
GTimeVal At(gint64 us) {
    GTimeVal t;
    t.tv_sec = static_cast<glong>(us / 1000000);
    t.tv_usec = static_cast<glong>(us % 1000000);
    return t;
}

TEST_F(PixbufLoader, TheCacheFromQueryLoadersNamesTheFormat) {
    GSList* formats = gdk_pixbuf_get_formats();
    GdkPixbufFormat* found = nullptr;
    for (GSList* f = formats; f != nullptr; f = f->next) {
        auto* format = static_cast<GdkPixbufFormat*>(f->data);
        gchar* name = gdk_pixbuf_format_get_name(format);
        if (std::strcmp(name, "kinorelle") == 0)
            found = format;
        g_free(name);
    }
    // Only the list is freed: the formats belong to gdk-pixbuf, so found stays valid after this.
    g_slist_free(formats);
    ASSERT_NE(found, nullptr) << "GDK_PIXBUF_MODULE_FILE=" << g_getenv("GDK_PIXBUF_MODULE_FILE");
    gchar** mime = gdk_pixbuf_format_get_mime_types(found);
    gchar** ext = gdk_pixbuf_format_get_extensions(found);
    // The array ends with a null, so if it were empty, mime[1] below would lie past its end.
    ASSERT_NE(mime[0], nullptr);
    EXPECT_STREQ(mime[0], "application/x-kinorelle");
    EXPECT_EQ(mime[1], nullptr);
    ASSERT_NE(ext[0], nullptr);
    EXPECT_STREQ(ext[0], "krl");
    EXPECT_FALSE(gdk_pixbuf_format_is_writable(found));
    g_strfreev(mime);
    g_strfreev(ext);
}

// Walked by its own delays from a start time, the animation shows every frame once in order,
// krlhost's bytes, then starts again; the delays add up to the frames' time at the file's rate.
TEST_F(PixbufLoader, AnimationFramesAndDelaysFollowTheFile) {
    struct Case {
        const char* name;
        Trailer t;
        int16_t fps;
        // Integer division drops the fraction: 7 * 1000 / 24 is 291 where the exact loop is 291.67
        // ms. The tolerance of the final comparison covers it.
        int64_t loopMs; // the time of all frames
    } const cases[] = {
        {"24 a second, extra lines", Geometry(5, 3, 2, 7), 24, 7 * 1000 / 24},
        {"no rate: 25 a second", Geometry(3, 4, 0, 5), 0, 5 * 40},
        {"two grid columns", Geometry(2, 7500, 1, 5), 30, 5 * 1000 / 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Trailer t = c.t;
        // A rate of 0 goes into the trailer as it is, and NewAnimation then puts 25 in its place,
        // 40 ms a frame.
        t.framesPerSec = c.fps;
        const std::string path = Write("anim.krl", krlgen::MakeFile(t));
        const std::string expected = KrlhostFrames(path);
        GErrorText e;
        GdkPixbufAnimation* anim = gdk_pixbuf_animation_new_from_file(path.c_str(), &e.error);
        ASSERT_NE(anim, nullptr) << e.text();
        EXPECT_FALSE(gdk_pixbuf_animation_is_static_image(anim));
        EXPECT_EQ(gdk_pixbuf_animation_get_width(anim), t.width);
        // The extra lines are rows of the picture too: height 3 with 2 extra lines gives 5.
        EXPECT_EQ(gdk_pixbuf_animation_get_height(anim), t.height + t.leading);
        // Far from zero, so that the frames come out right only if the iterator counts from its
        // start time and not from the clock's zero.
        const gint64 start = 1700000000LL * 1000000;
        GTimeVal now = At(start);
        GdkPixbufAnimationIter* iter = gdk_pixbuf_animation_get_iter(anim, &now);
        std::string shown;
        gint64 clock = start, loopEnd = 0;
        // Two steps beyond the last frame: k = numFrames and numFrames + 1 must show frames 0 and
        // 1 again.
        for (int32_t k = 0; k < t.numFrames + 2; ++k) {
            const std::vector<uint8_t> frame = Bytes(gdk_pixbuf_animation_iter_get_pixbuf(iter));
            if (k < t.numFrames)
                shown.append(frame.begin(), frame.end());
            else // looped: the first frames again
                EXPECT_TRUE(SameBytes(std::string(frame.begin(), frame.end()),
                                      expected.substr(static_cast<size_t>(k - t.numFrames) * frame.size(), frame.size())));
            const int delay = gdk_pixbuf_animation_iter_get_delay_time(iter);
            ASSERT_GT(delay, 0);
            // Each delay is rounded up to a whole millisecond from the current moment, so the
            // error does not add up. At 24 a second the delays run 42, 42, 41: the clock reaches
            // 42, 84 and 125 ms, where frames 1, 2 and 3 start at 41.67, 83.33 and 125.
            clock += int64_t{delay} * 1000;
            if (k == t.numFrames - 1)
                loopEnd = clock;
            now = At(clock);
            // TRUE means the index changed. That holds at the wrap as well, where it goes from the
            // last frame to 0.
            EXPECT_TRUE(gdk_pixbuf_animation_iter_advance(iter, &now)) << "frame " << k << " lasts its delay";
        }
        EXPECT_TRUE(SameBytes(shown, expected));
        // The seven frames at 24 a second take 292 ms by their delays against a loopMs of 291; up
        // to one millisecond a frame is allowed.
        EXPECT_NEAR(static_cast<double>(loopEnd - start) / 1000, static_cast<double>(c.loopMs), t.numFrames);
        g_object_unref(iter);
        g_object_unref(anim);
    }
}

// Takes both ways in: LoadStill reads frame 0 directly, while NewAnimation wraps a single frame
// with gdk_pixbuf_non_anim_new, which is what makes the animation report itself static.
TEST_F(PixbufLoader, OneFrameIsAStillImage) {
    const std::string path = Write("still.krl", krlgen::MakeFile(Geometry(6, 5, 1, 1)));
    const std::string expected = KrlhostFrames(path);
    GErrorText e;
    GdkPixbuf* still = gdk_pixbuf_new_from_file(path.c_str(), &e.error); // by the name's MIME type
    ASSERT_NE(still, nullptr) << e.text();
    const std::vector<uint8_t> bytes = Bytes(still);
    EXPECT_TRUE(SameBytes(std::string(bytes.begin(), bytes.end()), expected));
    g_object_unref(still);
    GdkPixbufAnimation* anim = gdk_pixbuf_animation_new_from_file(path.c_str(), &e.error);
    ASSERT_NE(anim, nullptr) << e.text();
    EXPECT_TRUE(gdk_pixbuf_animation_is_static_image(anim));
    // The static image is lent by the animation, so it is not unreffed here, and its bytes are
    // copied before the animation goes.
    const std::vector<uint8_t> again = Bytes(gdk_pixbuf_animation_get_static_image(anim));
    EXPECT_TRUE(SameBytes(std::string(again.begin(), again.end()), expected));
    g_object_unref(anim);
}

TEST_F(PixbufLoader, AStillOfManyFramesIsTheFirst) {
    const std::string path = Write("many.krl", krlgen::MakeFile(Geometry(4, 4, 0, 9)));
    const std::string expected = KrlhostFrames(path);
    GErrorText e;
    GdkPixbuf* still = gdk_pixbuf_new_from_file(path.c_str(), &e.error);
    ASSERT_NE(still, nullptr) << e.text();
    const std::vector<uint8_t> bytes = Bytes(still);
    // LoadStill reads frame 0 alone: 4 * 4 * 4 = 64 bytes, the first of the 576 krlhost writes for
    // nine frames.
    EXPECT_TRUE(SameBytes(std::string(bytes.begin(), bytes.end()), expected.substr(0, bytes.size())));
    g_object_unref(still);
    // The size asked for, through the same type detection and the size-prepared callback.
    GdkPixbuf* scaled = gdk_pixbuf_new_from_file_at_size(path.c_str(), 2, 2, &e.error);
    ASSERT_NE(scaled, nullptr) << e.text();
    // The call keeps the aspect ratio, and a square frame fits the 2 x 2 box exactly, so both
    // sides are 2.
    EXPECT_EQ(gdk_pixbuf_get_width(scaled), 2);
    EXPECT_EQ(gdk_pixbuf_get_height(scaled), 2);
    g_object_unref(scaled);
}

// Carried as the signal's user data: the test sets the ask fields beforehand and the handler fills
// in the rest. An askWidth of 0 keeps the stored size.
struct Prepared {
    int width = 0, height = 0; // as offered to size-prepared
    int askWidth = 0, askHeight = 0;
    int calls = 0;
};

void OnSizePrepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
    auto* p = static_cast<Prepared*>(data);
    p->width = width;
    p->height = height;
    ++p->calls;
    // The size set during this signal is what StopLoad gets back from its size callback, and
    // NewAnimation then scales every frame to it.
    if (p->askWidth > 0)
        gdk_pixbuf_loader_set_size(loader, p->askWidth, p->askHeight);
}

// Fed in pieces of a few bytes, the loader gives the same frames as a load of the file; a size
// asked for in size-prepared is the size of every frame.
TEST_F(PixbufLoader, IncrementalLoadInSmallPieces) {
    Trailer t = Geometry(6, 4, 2, 11);
    t.framesPerSec = 12;
    const std::vector<uint8_t> file = krlgen::MakeFile(t);
    const std::string expected = KrlhostFrames(Write("inc.krl", file));
    for (const int ask : {0, 3}) {
        SCOPED_TRACE(ask ? "scaled to 3 x 3" : "as stored");
        GErrorText e;
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_mime_type("application/x-kinorelle", &e.error);
        ASSERT_NE(loader, nullptr) << e.text();
        Prepared p;
        p.askWidth = p.askHeight = ask;
        g_signal_connect(loader, "size-prepared", G_CALLBACK(OnSizePrepared), &p);
        // Pieces of 13 bytes, the last one shorter. LoadIncrement only appends them to its
        // temporary file, since the trailer comes last.
        for (size_t at = 0; at < file.size(); at += 13)
            ASSERT_TRUE(gdk_pixbuf_loader_write(loader, file.data() + at, std::min<size_t>(13, file.size() - at), &e.error))
                << e.text();
        // Closing runs StopLoad, which opens the spooled file, so size-prepared fires here and the
        // animation exists only from now on.
        ASSERT_TRUE(gdk_pixbuf_loader_close(loader, &e.error)) << e.text();
        EXPECT_EQ(p.calls, 1);
        EXPECT_EQ(p.width, 6);
        EXPECT_EQ(p.height, 6);
        // The animation and the pixbuf below are lent by the loader; unreffing the loader at the
        // end is enough.
        GdkPixbufAnimation* anim = gdk_pixbuf_loader_get_animation(loader);
        ASSERT_NE(anim, nullptr);
        EXPECT_FALSE(gdk_pixbuf_animation_is_static_image(anim));
        GdkPixbuf* first = gdk_pixbuf_loader_get_pixbuf(loader);
        ASSERT_NE(first, nullptr);
        const int size = ask ? ask : 6;
        EXPECT_EQ(gdk_pixbuf_get_width(first), size);
        EXPECT_EQ(gdk_pixbuf_get_height(first), size);
        GTimeVal now = At(0);
        GdkPixbufAnimationIter* iter = gdk_pixbuf_animation_get_iter(anim, &now);
        std::string shown;
        for (int32_t k = 0; k < t.numFrames; ++k) {
            // The middle keeps the truncated microseconds away from a frame's edge: frame 1 at 12
            // a second is asked for at 125000 us and lasts from 83333 to 166667.
            now = At((int64_t{k} * 1000000 + 500000) / t.framesPerSec); // the middle of frame k
            // The result is ignored because the first step, k = 0, stays on frame 0 and returns
            // FALSE.
            gdk_pixbuf_animation_iter_advance(iter, &now);
            GdkPixbuf* frame = gdk_pixbuf_animation_iter_get_pixbuf(iter);
            EXPECT_EQ(gdk_pixbuf_get_width(frame), size);
            const std::vector<uint8_t> bytes = Bytes(frame);
            shown.append(bytes.begin(), bytes.end());
        }
        // Scaled pixels are interpolated and have no counterpart from krlhost, so only their
        // amount is checked: 11 * 3 * 3 * 4 = 396 bytes.
        if (!ask)
            EXPECT_TRUE(SameBytes(shown, expected));
        else
            EXPECT_EQ(shown.size(), static_cast<size_t>(t.numFrames) * 3 * 3 * 4);
        g_object_unref(iter);
        g_object_unref(loader);
    }
}

// Puts just the last 36 bytes of the trailer block behind filler, so a file of about a kilobyte
// can claim any geometry without its frames being made. The block must hold at least 36 bytes.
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

// The forged claims go far beyond the data present. A frame of 32767 x 16500 pixels at 4 bytes
// takes 2162622000 bytes, more than the 2147483647 an int32 can hold, and one of 8000 x 4000 takes
// 128000000 in a file of about 1 KB.
std::vector<Hostile> HostileFiles() {
    Trailer sig = Geometry(2, 2, 0, 3);
    sig.signature = 0x52414E44;
    std::vector<uint8_t> truncated = krlgen::MakeFile(Geometry(8, 8, 0, 4));
    // The four frames take 4 * 8 * 8 * 4 = 1024 bytes at the start of the file, so cutting bytes
    // 300 to 999 leaves the trailer whole but 700 bytes of frames short.
    truncated.erase(truncated.begin() + 300, truncated.begin() + 1000); // frames cut out, trailer kept
    return {
        {"empty", {}},
        {"a few bytes", {'R', 'a', 'n', 'd'}},
        {"forged signature", krlgen::MakeFile(sig)},
        {"frames cut out", truncated},
        {"2^31 - 1 frames", Forged(Geometry(1, 1, 0, INT32_MAX), 4096)},
        {"frames of 2 GB and more", Forged(Geometry(32767, 16500, 0, 1), 1000)},
        {"1 KB claiming large frames", Forged(Geometry(8000, 4000, 0, 2), 1024)},
    };
}

// Every way in refuses each file with the frame reader's reason, as krlhost gives it.
TEST_F(PixbufLoader, HostileFilesGiveTheReasonAsAnError) {
    for (const Hostile& h : HostileFiles()) {
        SCOPED_TRACE(h.name);
        const std::string path = Write("hostile.krl", h.bytes);
        const auto reader = krldoc::FrameReader::OpenFile(path);
        // The frame reader's own refusal is the text every way in is held to, so a file it accepts
        // would leave nothing to compare with.
        ASSERT_FALSE(reader);
        const std::string why = reader.status().text();
        {
            GErrorText e;
            EXPECT_EQ(gdk_pixbuf_new_from_file(path.c_str(), &e.error), nullptr);
            ASSERT_NE(e.error, nullptr);
            EXPECT_EQ(e.error->domain, GDK_PIXBUF_ERROR);
            if (!h.bytes.empty()) { // gdk-pixbuf itself refuses an empty file
                EXPECT_TRUE(EndsWith(e.text(), ": " + why)) << e.text();
            }
        }
        {
            GErrorText e;
            EXPECT_EQ(gdk_pixbuf_animation_new_from_file(path.c_str(), &e.error), nullptr);
            ASSERT_NE(e.error, nullptr);
            if (!h.bytes.empty()) {
                // The message is accepted with or without gdk-pixbuf's prefix in front of the
                // reason.
                EXPECT_TRUE(e.text() == why || EndsWith(e.text(), ": " + why)) << e.text();
            }
        }
        {
            GErrorText e;
            GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("kinorelle", &e.error);
            ASSERT_NE(loader, nullptr);
            if (!h.bytes.empty()) {
                // Writing succeeds even for these files, because LoadIncrement spools without
                // looking at the bytes; the refusal comes on close.
                ASSERT_TRUE(gdk_pixbuf_loader_write(loader, h.bytes.data(), h.bytes.size(), &e.error));
            }
            EXPECT_FALSE(gdk_pixbuf_loader_close(loader, &e.error));
            ASSERT_NE(e.error, nullptr);
            if (!h.bytes.empty()) {
                EXPECT_EQ(e.text(), why);
            }
            // StopLoad returns before it calls prepared, so the loader never received a pixbuf.
            EXPECT_EQ(gdk_pixbuf_loader_get_pixbuf(loader), nullptr);
            g_object_unref(loader);
        }
    }
}

// The same files in a process of 2 GB of address space with a watchdog: each refused, none
// crashing, hanging or running out of memory.
TEST_F(PixbufLoader, HostileFilesUnderAMemoryLimit) {
    // AddressSanitizer reserves far more address space for its shadow memory than the limit below
    // allows.
    if (krltest::kUnderAddressSanitizer)
        GTEST_SKIP() << krltest::kMemoryBoundsSkip;
    std::vector<std::string> paths;
    int i = 0;
    for (const Hostile& h : HostileFiles())
        paths.push_back(Write("hostile-" + std::to_string(i++) + ".krl", h.bytes));
    // The limit and the alarm apply to a whole process, so the loads run in a child and the test
    // process keeps its own settings.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // In bytes: 2000000 * 1024 = 2048000000. The limit is on address space, so an oversized
        // allocation fails even if its pages are never touched.
        rlimit limit{2000000L * 1024, 2000000L * 1024};
        setrlimit(RLIMIT_AS, &limit);
        // SIGALRM ends the child by default, so a load that hangs shows up in the parent as an end
        // by signal.
        alarm(20);
        int loaded = 0;
        for (const std::string& path : paths) {
            GError* error = nullptr;
            GdkPixbufAnimation* a = gdk_pixbuf_animation_new_from_file(path.c_str(), &error);
            // Counts an animation returned and, below, a missing error: a refusal needs both a
            // null result and a GError.
            loaded += a != nullptr;
            if (error == nullptr)
                ++loaded;
            g_clear_error(&error);
        }
        // _exit skips the destructors and gtest's reporting, which belong to the parent.
        _exit(loaded == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Loads on several threads at once: every one the same frames.
TEST_F(PixbufLoader, LoadsOnSeveralThreads) {
    Trailer t = Geometry(16, 9, 0, 24);
    t.framesPerSec = 24;
    const std::string path = Write("threads.krl", krlgen::MakeFile(t));
    const std::string expected = KrlhostFrames(path);
    // Sized before the threads start and not resized after, so each thread appends to its own
    // element and no lock is needed.
    std::vector<std::string> seen(4);
    std::vector<std::thread> threads;
    for (size_t n = 0; n < seen.size(); ++n)
        threads.emplace_back([&, n] {
            GdkPixbufAnimation* anim = gdk_pixbuf_animation_new_from_file(path.c_str(), nullptr);
            // A failed load leaves this thread's string empty, and the comparison after the join
            // reports it.
            if (anim == nullptr)
                return;
            GTimeVal now = At(0);
            GdkPixbufAnimationIter* iter = gdk_pixbuf_animation_get_iter(anim, &now);
            for (int32_t k = 0; k < t.numFrames; ++k) {
                now = At((int64_t{k} * 1000000 + 500000) / 24);
                gdk_pixbuf_animation_iter_advance(iter, &now);
                GdkPixbuf* p = gdk_pixbuf_animation_iter_get_pixbuf(iter);
                // Reads the frame in one piece, which works because its rows have no padding: 16 *
                // 4 = 64 bytes is already a multiple of the 4 that gdk_pixbuf_new aligns rows to.
                seen[n].append(reinterpret_cast<const char*>(gdk_pixbuf_read_pixels(p)), 16 * 9 * 4);
            }
            g_object_unref(iter);
            g_object_unref(anim);
        });
    // The threads use path, t and seen by reference, so they must end before seen is read and
    // before those go out of scope.
    for (auto& th : threads)
        th.join();
    for (const std::string& s : seen)
        EXPECT_TRUE(SameBytes(s, expected));
}

} // namespace

G_GNUC_END_IGNORE_DEPRECATIONS

// The loaders' cache made in the build tree by gdk-pixbuf-query-loaders, and the build tree's
// MIME database before the system's, which gdk-pixbuf asks for the type of a name.
int main(int argc, char** argv) {
    // gdk-pixbuf reads its list of loaders once, at first use, so this must come before any test
    // runs. TRUE replaces a value already in the environment.
    g_setenv("GDK_PIXBUF_MODULE_FILE", KRL_PIXBUF_CACHE, TRUE);
    const char* system = g_getenv("XDG_DATA_DIRS");
    // An empty XDG_DATA_DIRS counts as unset, and the usual system directories then follow the
    // build's own.
    const std::string dirs = std::string(KRL_PIXBUF_MIME) + ":" + (system != nullptr && *system ? system : "/usr/local/share:/usr/share");
    g_setenv("XDG_DATA_DIRS", dirs.c_str(), TRUE);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
