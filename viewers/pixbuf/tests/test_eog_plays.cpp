// eog, the GNOME image viewer, plays a sequence through the loader of this build: on an Xvfb
// display (its screen read from the frame buffer Xvfb keeps in a file, -fbdir), a file of four
// solid frames at 2 a second is opened with a loaders' cache of the system's loaders and this
// one, and the centre of the image area must show the frames' colours in turn. One screen is
// left as a PNG in the build tree (KRL_EOG_SHOT).
#include <gtest/gtest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include "tools/krlgen.h"
#include "tests/support/program_run.h"
#include "tests/support/sanitizers.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// The frames' colours, opaque, in their order in the file.
constexpr std::array<std::array<uint8_t, 3>, 4> kColours{{{230, 20, 20}, {20, 200, 40}, {30, 60, 220}, {240, 220, 10}}};
constexpr int16_t kSide = 64;

std::vector<uint8_t> SolidFrames() {
    std::vector<uint8_t> bytes;
    for (const auto& c : kColours)
        for (int i = 0; i < kSide * kSide; ++i)
            bytes.insert(bytes.end(), {c[0], c[1], c[2], 255});
    krlgen::Trailer t = krlgen::Geometry(kSide, kSide, 0, static_cast<int32_t>(kColours.size()));
    t.framesPerSec = 2;
    t.duration = static_cast<int32_t>(kColours.size()) * 500;
    const std::vector<uint8_t> block = krlgen::TrailerBlock(krlgen::WithDerivedGrid(t));
    bytes.insert(bytes.end(), block.begin(), block.end());
    return bytes;
}

// A program started in a process group of its own, ended with the group.
class Background {
public:
    Background(const std::vector<std::string>& argv, const std::vector<std::string>& env, int keepFd = -1) {
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            std::vector<char*> args, vars;
            for (const auto& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            for (const auto& v : env)
                vars.push_back(const_cast<char*>(v.c_str()));
            vars.push_back(nullptr);
            for (int fd = 3; fd < 256; ++fd)
                if (fd != keepFd)
                    close(fd);
            execvpe(args[0], args.data(), vars.data());
            _exit(127);
        }
        if (pid_ > 0)
            setpgid(pid_, pid_);
    }
    ~Background() {
        if (pid_ <= 0)
            return;
        kill(-pid_, SIGTERM);
        for (int i = 0; i < 40 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(50ms);
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    bool Running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
};

// Xvfb's screen file: an XWD dump, 32 bits a pixel in the order B, G, R, X.
struct Screen {
    size_t width = 0, height = 0, stride = 0;
    std::vector<uint8_t> bytes;
    size_t pixelsAt = 0;
    std::array<uint8_t, 3> At(size_t x, size_t y) const {
        const uint8_t* p = bytes.data() + pixelsAt + y * stride + x * 4;
        return {p[2], p[1], p[0]};
    }
};

std::optional<Screen> ReadScreen(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    Screen s;
    s.bytes.assign(std::istreambuf_iterator<char>(in), {});
    if (s.bytes.size() < 100)
        return std::nullopt;
    auto big = [&](size_t i) {
        const uint8_t* p = s.bytes.data() + 4 * i;
        return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    };
    if (big(11) != 32 || big(7) != 0 || big(14) != 0xFF0000 || big(15) != 0xFF00 || big(16) != 0xFF)
        return std::nullopt;
    s.width = big(4);
    s.height = big(5);
    s.stride = big(12);
    s.pixelsAt = big(0) + size_t{big(19)} * 12;
    if (s.pixelsAt + s.stride * s.height > s.bytes.size())
        return std::nullopt; // caught while Xvfb writes it
    return s;
}

// The frame a screen shows: the colour at the centre of the area the frames' colours cover (the
// image area), as the index of the frame; nothing when that area is not a shown frame.
std::optional<size_t> FrameShown(const Screen& s) {
    size_t left = s.width, right = 0, top = s.height, bottom = 0;
    for (size_t y = 0; y < s.height; ++y)
        for (size_t x = 0; x < s.width; ++x)
            for (const auto& c : kColours)
                if (s.At(x, y) == c) {
                    left = std::min(left, x), right = std::max(right, x);
                    top = std::min(top, y), bottom = std::max(bottom, y);
                }
    if (right < left + kSide / 2 || bottom < top + kSide / 2)
        return std::nullopt;
    const auto centre = s.At((left + right) / 2, (top + bottom) / 2);
    for (size_t k = 0; k < kColours.size(); ++k)
        if (centre == kColours[k])
            return k;
    return std::nullopt;
}

void SavePng(const Screen& s, const std::string& path) {
    GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, static_cast<int>(s.width), static_cast<int>(s.height));
    ASSERT_NE(p, nullptr);
    guchar* px = gdk_pixbuf_get_pixels(p);
    const int stride = gdk_pixbuf_get_rowstride(p);
    for (size_t y = 0; y < s.height; ++y)
        for (size_t x = 0; x < s.width; ++x)
            std::memcpy(px + y * static_cast<size_t>(stride) + x * 3, s.At(x, y).data(), 3);
    GError* error = nullptr;
    EXPECT_TRUE(gdk_pixbuf_save(p, path.c_str(), "png", &error, nullptr)) << (error ? error->message : "");
    g_clear_error(&error);
    g_object_unref(p);
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(EogPlays, TheCentreOfTheImageShowsTheFramesInTurn) {
    for (const char* program : {"eog", "Xvfb"})
        if (!krltest::ProgramOnPath(program))
            GTEST_SKIP() << program << " is not installed (Debian's " << (std::strcmp(program, "eog") == 0 ? "eog" : "xvfb")
                         << ")";
    if (krltest::kUnderAddressSanitizer)
        GTEST_SKIP() << "eog is not built with AddressSanitizer and cannot load this build's loader; the plain build runs it";
    krltest::TempDir dir;
    const std::string file = dir.File("solid.krl");
    ASSERT_TRUE(krlgen::WriteFile(file, SolidFrames()));
    // The system's loaders (eog's icons are PNG and SVG) and this build's.
    {
        std::ofstream cache(dir.File("loaders.cache"), std::ios::binary);
        cache << Slurp(KRL_PIXBUF_SYSTEM_CACHE) << "\n" << Slurp(KRL_PIXBUF_CACHE);
    }
    const std::string fb = dir.File("fb");
    ASSERT_EQ(mkdir(fb.c_str(), 0700), 0);

    // Xvfb writes its display number to the pipe once it accepts clients.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        env.emplace_back(*e);
    Background xvfb({"Xvfb", "-displayfd", std::to_string(pipeFds[1]), "-screen", "0", "640x480x24", "-fbdir", fb,
                     "-nolisten", "tcp"},
                    env, pipeFds[1]);
    close(pipeFds[1]);
    std::string display;
    char ch = 0;
    while (read(pipeFds[0], &ch, 1) == 1 && ch != '\n')
        display += ch;
    close(pipeFds[0]);
    ASSERT_FALSE(display.empty()) << "Xvfb gave no display";

    // A home of its own, settings in memory, no portals nor accessibility bus; a session bus of
    // its own where dbus-run-session is there, else none at all (eog --new-instance does without).
    const std::string home = dir.File("home");
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    const char* path = getenv("PATH");
    std::vector<std::string> eogEnv = {
        "PATH=" + std::string(path ? path : "/usr/bin:/bin"), "DISPLAY=:" + display, "HOME=" + home,
        "XDG_CONFIG_HOME=" + home + "/.config", "XDG_CACHE_HOME=" + home + "/.cache",
        "XDG_DATA_HOME=" + home + "/.local/share", "XDG_RUNTIME_DIR=" + home,
        "XDG_DATA_DIRS=" + std::string(KRL_PIXBUF_MIME) + ":/usr/local/share:/usr/share",
        "GDK_PIXBUF_MODULE_FILE=" + dir.File("loaders.cache"), "GSETTINGS_BACKEND=memory", "GTK_USE_PORTAL=0",
        "NO_AT_BRIDGE=1", "GDK_BACKEND=x11"};
    std::vector<std::string> eogArgs = {"eog", "--new-instance", file};
    if (krltest::ProgramOnPath("dbus-run-session"))
        eogArgs.insert(eogArgs.begin(), {"dbus-run-session", "--"});
    else
        eogEnv.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + home + "/no-bus");
    const std::string errPath = dir.File("eog.err");
    std::vector<std::string> shArgs = {"sh", "-c", "exec \"$@\" > /dev/null 2> \"$0\"", errPath};
    shArgs.insert(shArgs.end(), eogArgs.begin(), eogArgs.end());
    Background viewer(shArgs, eogEnv);

    // Screens every 100 ms: up to 12 s for the first frame to appear, then 3 s more of playing.
    std::vector<size_t> shown;
    std::optional<Screen> kept;
    const auto start = std::chrono::steady_clock::now();
    auto firstSeen = start;
    while (std::chrono::steady_clock::now() - start < 15s) {
        if (!viewer.Running())
            break;
        if (auto screen = ReadScreen(fb + "/Xvfb_screen0")) {
            if (auto frame = FrameShown(*screen)) {
                if (shown.empty()) {
                    firstSeen = std::chrono::steady_clock::now();
                    kept = std::move(screen);
                }
                if (shown.empty() || shown.back() != *frame)
                    shown.push_back(*frame);
            }
        }
        if (!shown.empty() && std::chrono::steady_clock::now() - firstSeen > 3s)
            break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(shown.empty()) << "eog never showed a frame; eog said: " << Slurp(errPath).substr(0, 2000);
    SavePng(*kept, KRL_EOG_SHOT);
    std::string order;
    for (size_t k : shown)
        order += std::to_string(k + 1) + " ";
    std::printf("frames shown in turn: %s(screen left in %s)\n", order.c_str(), KRL_EOG_SHOT);
    // At 2 frames a second, 3 s show about six frames in turn; a screen read late may miss one.
    EXPECT_GE(shown.size(), 3u) << "frames shown in turn: " << order;
    for (size_t i = 1; i < shown.size(); ++i) {
        const size_t step = (shown[i] + kColours.size() - shown[i - 1]) % kColours.size();
        EXPECT_TRUE(step == 1 || step == 2) << "frames shown in turn: " << order;
    }
}

} // namespace
