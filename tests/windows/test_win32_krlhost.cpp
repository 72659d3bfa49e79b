// krlhost.exe on the Windows module: every case starts the program as a user would (a new
// process, the module found in plugins\ beside it) and checks its exit code, its one-line
// report and the files it leaves behind. Images are PAM here: this build has no PNG.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "krlgen.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using krltest::TempDir;

struct Outcome {
    DWORD exitCode = 0xFFFFFFFF;
    std::string out, err;
    // The last line of standard error: the one-line report of a failure.
    std::string LastLine() const {
        std::string e = err;
        while (!e.empty() && (e.back() == '\n' || e.back() == '\r'))
            e.pop_back();
        const size_t nl = e.find_last_of('\n');
        return nl == std::string::npos ? e : e.substr(nl + 1);
    }
};

std::string ProgramPath() {
    char self[MAX_PATH] = "";
    const DWORD n = ::GetModuleFileNameA(nullptr, self, sizeof self);
    std::string path(self, n);
    path.erase(path.find_last_of("\\/") + 1);
    return path + "krlhost.exe";
}

// An inheritable handle to a new file, for the child's standard output or error.
class LogFile {
public:
    explicit LogFile(std::string path) : path_(std::move(path)) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        h_ = ::CreateFileA(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h_ == INVALID_HANDLE_VALUE)
            throw std::runtime_error("cannot create " + path_);
    }
    ~LogFile() { Close(); }
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    HANDLE get() const { return h_; }
    std::string Text() {
        Close();
        const std::vector<uint8_t> bytes = krlgen::ReadFile(path_);
        // The C runtime writes text streams with CR LF line ends.
        std::string text;
        for (size_t i = 0; i < bytes.size(); ++i)
            if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n'))
                text += static_cast<char>(bytes[i]);
        return text;
    }

private:
    void Close() {
        if (h_ != INVALID_HANDLE_VALUE)
            ::CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
    }
    std::string path_;
    HANDLE h_ = INVALID_HANDLE_VALUE;
};

// Runs krlhost.exe with args; env holds variables set for the child only. Its output goes
// to files in a folder of their own, so the folders under test hold only what krlhost made.
Outcome Krlhost(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env = {}) {
    static const TempDir logs;
    static int serial = 0;
    ++serial;
    LogFile out(logs.File("out-" + std::to_string(serial)));
    LogFile err(logs.File("err-" + std::to_string(serial)));
    std::string command = "\"" + ProgramPath() + "\"";
    for (const std::string& a : args)
        command += " \"" + a + "\"";
    std::vector<char> line(command.begin(), command.end());
    line.push_back('\0');

    ::SetEnvironmentVariableA("KRLHOST_PLUGINS", nullptr);
    for (const auto& [k, v] : env)
        ::SetEnvironmentVariableA(k.c_str(), v.c_str());
    STARTUPINFOA start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = nullptr;
    start.hStdOutput = out.get();
    start.hStdError = err.get();
    PROCESS_INFORMATION child{};
    const BOOL started =
        ::CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start, &child);
    for (const auto& [k, v] : env)
        ::SetEnvironmentVariableA(k.c_str(), nullptr);
    if (!started)
        throw std::runtime_error("cannot start " + ProgramPath());
    ::WaitForSingleObject(child.hProcess, INFINITE);
    Outcome run;
    ::GetExitCodeProcess(child.hProcess, &run.exitCode);
    ::CloseHandle(child.hThread);
    ::CloseHandle(child.hProcess);
    run.out = out.Text();
    run.err = err.Text();
    return run;
}

// A trailer as the module leaves it after an open (vskip 10, rows and columns derived), so a
// save writes the same bytes back.
krlgen::Trailer Geometry(int16_t width, int16_t height, int16_t leading, int32_t frames) {
    krlgen::Trailer t;
    t.width = width;
    t.height = height;
    t.leading = leading;
    t.numFrames = frames;
    t.duration = 7654321;
    t.framesPerSec = 30;
    for (int i = 0; i < 10; ++i)
        t.spare[i] = static_cast<uint8_t>(0x30 + 7 * i);
    int32_t rows = 0, columns = 0;
    krlgen::ExpectedGrid(frames, height + leading, &rows, &columns);
    t.rows = static_cast<int16_t>(rows);
    t.columns = static_cast<int16_t>(columns);
    return t;
}

// A PAM image as krlhost writes it: RGB_ALPHA, 8 bits.
struct Pam {
    int32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;
};

const char kPamHeader[] = "P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";

std::string PamHeader(int32_t width, int32_t height) {
    char text[128];
    std::snprintf(text, sizeof text, kPamHeader, static_cast<int>(width), static_cast<int>(height));
    return text;
}

// Reads back exactly the header krlhost writes, then the pixels; an empty image otherwise.
Pam ReadPam(const std::string& path) {
    const std::vector<uint8_t> bytes = krlgen::ReadFile(path);
    const std::string text(bytes.begin(), bytes.end());
    Pam pam;
    int w = 0, h = 0;
    if (std::sscanf(text.c_str(), "P7\nWIDTH %d\nHEIGHT %d\n", &w, &h) != 2)
        return {};
    const std::string header = PamHeader(w, h);
    if (text.compare(0, header.size(), header) != 0 ||
        bytes.size() != header.size() + static_cast<size_t>(w) * static_cast<size_t>(h) * 4)
        return {};
    pam.width = w;
    pam.height = h;
    pam.pixels.assign(bytes.begin() + static_cast<std::ptrdiff_t>(header.size()), bytes.end());
    return pam;
}

void WritePam(const std::string& path, const Pam& pam) {
    const std::string header = PamHeader(pam.width, pam.height);
    std::vector<uint8_t> bytes(header.begin(), header.end());
    bytes.insert(bytes.end(), pam.pixels.begin(), pam.pixels.end());
    ASSERT_TRUE(krlgen::WriteFile(path, bytes));
}

// File names in dir, sorted: shows both a target that should not exist and any temporary.
std::vector<std::string> Listing(const TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path()))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<uint8_t> Bytes(const std::string& path) { return krlgen::ReadFile(path); }

std::string RefusedLine(const std::string& target) {
    return "krlhost: " + target +
           ": not saved: the format module refused the image (its size or channels differ from the file it was opened from)";
}

class KrlhostExe : public ::testing::Test {
protected:
    // Writes a Kinorelle file of geometry t into the folder and opens it into a PAM.
    std::vector<uint8_t> MakeAndOpen(const krlgen::Trailer& t, const std::string& krl, const std::string& pam) {
        const std::vector<uint8_t> file = krlgen::MakeFile(t);
        EXPECT_TRUE(krlgen::WriteFile(dir.File(krl), file));
        const Outcome r = Krlhost({"open", dir.File(krl), dir.File(pam)});
        EXPECT_EQ(r.exitCode, 0u) << r.err;
        EXPECT_EQ(r.err, "");
        return file;
    }
    TempDir dir;
};

// ---- Round trips ----

struct Shape {
    const char* name;
    int16_t width, height, leading;
    int32_t frames;
};

void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

class RoundTrip : public KrlhostExe, public ::testing::WithParamInterface<Shape> {};

TEST_P(RoundTrip, OpenGivesTheGridAndSaveLikeTheOriginalGivesTheSameFile) {
    const Shape s = GetParam();
    const krlgen::Trailer t = Geometry(s.width, s.height, s.leading, s.frames);
    const std::vector<uint8_t> file = MakeAndOpen(t, "in.krl", "in.pam");

    const Pam pam = ReadPam(dir.File("in.pam"));
    const krl::Image expected = krltest::ExpectedImage(t, file);
    ASSERT_EQ(pam.width, expected.width);
    ASSERT_EQ(pam.height, expected.height);
    EXPECT_TRUE(pam.pixels == expected.pixels);

    const Outcome save = Krlhost({"save", "--like", dir.File("in.krl"), dir.File("in.pam"), dir.File("back.krl")});
    ASSERT_EQ(save.exitCode, 0u) << save.err;
    EXPECT_EQ(save.err, "");
    EXPECT_TRUE(Bytes(dir.File("back.krl")) == file);

    // Saving over an existing file replaces it whole.
    ASSERT_TRUE(krlgen::WriteFile(dir.File("old.krl"), std::vector<uint8_t>(file.size() * 2 + 100, 0x5A)));
    const Outcome over = Krlhost({"save", "--like", dir.File("in.krl"), dir.File("in.pam"), dir.File("old.krl")});
    ASSERT_EQ(over.exitCode, 0u) << over.err;
    EXPECT_TRUE(Bytes(dir.File("old.krl")) == file);
    EXPECT_EQ(Listing(dir), (std::vector<std::string>{"back.krl", "in.krl", "in.pam", "old.krl"}));
}

INSTANTIATE_TEST_SUITE_P(Geometries, RoundTrip,
                         ::testing::Values(Shape{"OneFrame", 1, 1, 0, 1}, Shape{"OneColumn", 2, 1, 0, 3},
                                           Shape{"Leading", 5, 3, 2, 7}, Shape{"SeveralColumns", 3, 2000, 0, 31},
                                           Shape{"NarrowFramesEmptyCells", 1, 10000, 0, 7}),
                         [](const auto& info) { return std::string(info.param.name); });

// A repainted frame reaches the file, and only its bytes change.
TEST_F(KrlhostExe, ARepaintedFrameChangesOnlyThatFrame) {
    const krlgen::Trailer t = Geometry(3, 2000, 1, 31); // 3 columns of 11 rows
    const std::vector<uint8_t> file = MakeAndOpen(t, "in.krl", "in.pam");
    Pam pam = ReadPam(dir.File("in.pam"));
    ASSERT_GT(pam.width, 0);
    ASSERT_GT(t.columns, 1);
    const int32_t frame = 17, frameHeight = t.height + t.leading;
    const int32_t left = frame % t.columns * (t.width + 10), top = frame / t.columns * frameHeight;
    auto value = [](int32_t x, int32_t y, int c) { return static_cast<uint8_t>(0x30 + c + x + 3 * y); };
    for (int32_t y = top; y < top + frameHeight; ++y)
        for (int32_t x = left; x < left + t.width; ++x)
            for (int c = 0; c < 4; ++c)
                pam.pixels[(static_cast<size_t>(y) * pam.width + x) * 4 + c] = value(x, y, c);
    WritePam(dir.File("edited.pam"), pam);

    const Outcome r = Krlhost({"save", "--like", dir.File("in.krl"), dir.File("edited.pam"), dir.File("out.krl")});
    ASSERT_EQ(r.exitCode, 0u) << r.err;
    std::vector<uint8_t> expected = file;
    const size_t frameBytes = static_cast<size_t>(krlgen::FrameBytes(t));
    for (int32_t y = 0; y < frameHeight; ++y)
        for (int32_t x = 0; x < t.width; ++x)
            for (int c = 0; c < 4; ++c)
                expected[frame * frameBytes + (static_cast<size_t>(y) * t.width + x) * 4 + c] = value(left + x, top + y, c);
    const std::vector<uint8_t> saved = Bytes(dir.File("out.krl"));
    ASSERT_EQ(saved.size(), expected.size());
    EXPECT_TRUE(saved == expected);
    EXPECT_NE(saved, file);
}

// ---- Refusals ----

TEST_F(KrlhostExe, PngIsRefusedWithOneLine) {
    const krlgen::Trailer t = Geometry(4, 3, 0, 6);
    MakeAndOpen(t, "in.krl", "in.pam");
    const std::vector<std::string> before = Listing(dir);
    const std::string line = ": PNG is not supported in this build; use a .pam file";

    const Outcome open = Krlhost({"open", dir.File("in.krl"), dir.File("out.png")});
    EXPECT_EQ(open.exitCode, 1u);
    EXPECT_EQ(open.err, "krlhost: " + dir.File("out.png") + line + "\n");

    // A PNG named as such, and PNG bytes behind another name.
    ASSERT_TRUE(krlgen::WriteFile(dir.File("fake.png"), {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0}));
    const Outcome save = Krlhost({"save", "--like", dir.File("in.krl"), dir.File("fake.png"), dir.File("out.krl")});
    EXPECT_EQ(save.exitCode, 1u);
    EXPECT_EQ(save.err, "krlhost: " + dir.File("fake.png") + line + "\n");
    ASSERT_TRUE(krlgen::WriteFile(dir.File("png-inside.pam"), Bytes(dir.File("fake.png"))));
    const Outcome inside = Krlhost({"save", "--like", dir.File("in.krl"), dir.File("png-inside.pam"), dir.File("out.krl")});
    EXPECT_EQ(inside.exitCode, 1u);
    EXPECT_EQ(inside.err, "krlhost: " + dir.File("png-inside.pam") + line + "\n");

    std::vector<std::string> expected = before;
    expected.insert(expected.end(), {"fake.png", "png-inside.pam"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Listing(dir), expected);
}

// The module's message box returns at once without a display; the host still reports the
// refusal in one line and creates nothing.
TEST_F(KrlhostExe, AnImageResizedByOnePixelIsRefusedByTheModule) {
    const krlgen::Trailer t = Geometry(4, 3, 0, 6);
    MakeAndOpen(t, "in.krl", "in.pam");
    const Pam original = ReadPam(dir.File("in.pam"));
    ASSERT_GT(original.width, 0);
    for (const auto& [dw, dh] : {std::pair{1, 0}, std::pair{0, 1}, std::pair{-1, 0}}) {
        Pam pam;
        pam.width = original.width + dw;
        pam.height = original.height + dh;
        pam.pixels.assign(static_cast<size_t>(pam.width) * pam.height * 4, 7);
        WritePam(dir.File("resized.pam"), pam);
        const Outcome r = Krlhost({"save", "--like", dir.File("in.krl"), dir.File("resized.pam"), dir.File("out.krl")});
        EXPECT_EQ(r.exitCode, 1u);
        EXPECT_EQ(r.LastLine(), RefusedLine(dir.File("out.krl")));
        EXPECT_FALSE(fs::exists(dir.File("out.krl")));
    }
    EXPECT_EQ(Listing(dir), (std::vector<std::string>{"in.krl", "in.pam", "resized.pam"}));
}

// ---- Failures keep what was there ----

TEST_F(KrlhostExe, AFailedSaveLeavesTheOldFileAndNoTemporary) {
    const krlgen::Trailer t = Geometry(16, 16, 0, 12);
    MakeAndOpen(t, "in.krl", "in.pam");
    const std::vector<uint8_t> old(5000, 0x6F);
    ASSERT_TRUE(krlgen::WriteFile(dir.File("old.krl"), old));
    const std::vector<uint8_t> pam = Bytes(dir.File("in.pam"));
    ASSERT_TRUE(krlgen::WriteFile(dir.File("cut.pam"), std::vector<uint8_t>(pam.begin(), pam.end() - 1)));
    ASSERT_TRUE(krlgen::WriteFile(dir.File("junk.krl"), std::vector<uint8_t>(100, 1)));
    ASSERT_TRUE(::CreateDirectoryA(dir.File("folder.krl").c_str(), nullptr));
    const std::vector<std::string> before = Listing(dir);
    const std::string like = dir.File("in.krl");

    // Each fails with one line that starts with line.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> env;
        DWORD exitCode;
        std::string line;
    } cases[] = {
        {"input cut short",
         {"save", "--like", like, dir.File("cut.pam"), dir.File("old.krl")},
         {},
         1,
         "krlhost: " + dir.File("cut.pam") + ": the PAM file ends inside its pixels\n"},
        {"Ctrl-C part way",
         {"save", "--like", like, dir.File("in.pam"), dir.File("old.krl")},
         {{"KRLHOST_TEST_INTERRUPT_AT", "5"}},
         130,
         "krlhost: " + dir.File("old.krl") + ": stopped by the user; nothing saved\n"},
        {"original not a Kinorelle file",
         {"save", "--like", dir.File("junk.krl"), dir.File("in.pam"), dir.File("old.krl")},
         {},
         1,
         "krlhost: " + dir.File("junk.krl") + ": cannot be used with --like: "},
        // The whole file is written, then the move over the target fails.
        {"target is a folder",
         {"save", "--like", like, dir.File("in.pam"), dir.File("folder.krl")},
         {},
         1,
         "krlhost: " + dir.File("folder.krl") + ": cannot replace the file: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome r = Krlhost(c.args, c.env);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_EQ(r.err.rfind(c.line, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(Bytes(dir.File("old.krl")) == old);
        EXPECT_EQ(Listing(dir), before);
    }

    // A target folder that does not exist: one line, nothing made anywhere.
    const Outcome missing = Krlhost({"save", "--like", like, dir.File("in.pam"), dir.File("gone/out.krl")});
    EXPECT_EQ(missing.exitCode, 1u);
    EXPECT_EQ(missing.LastLine().rfind("krlhost: " + dir.File("gone/out.krl") +
                                           ": cannot create a temporary file in its folder: ", 0),
              0u)
        << missing.err;
    EXPECT_EQ(Listing(dir), before);

    // A complete save does replace it.
    const Outcome ok = Krlhost({"save", "--like", like, dir.File("in.pam"), dir.File("old.krl")});
    ASSERT_EQ(ok.exitCode, 0u) << ok.err;
    EXPECT_TRUE(Bytes(dir.File("old.krl")) == Bytes(dir.File("in.krl")));
}

TEST_F(KrlhostExe, AStoppedOrFailedOpenWritesNothing) {
    ASSERT_TRUE(krlgen::WriteFile(dir.File("in.krl"), krlgen::MakeFile(Geometry(8, 8, 0, 10))));
    const std::vector<uint8_t> old(300, 0x22);
    ASSERT_TRUE(krlgen::WriteFile(dir.File("old.pam"), old));
    ASSERT_TRUE(krlgen::WriteFile(dir.File("junk.krl"), std::vector<uint8_t>(100, 1)));
    ASSERT_TRUE(::CreateDirectoryA(dir.File("folder.krl").c_str(), nullptr));
    const std::vector<std::string> before = Listing(dir);

    const Outcome stopped = Krlhost({"open", dir.File("in.krl"), dir.File("old.pam")}, {{"KRLHOST_TEST_INTERRUPT_AT", "3"}});
    EXPECT_EQ(stopped.exitCode, 130u);
    EXPECT_EQ(stopped.err, "krlhost: " + dir.File("old.pam") + ": stopped by the user; nothing written\n");

    const Outcome junk = Krlhost({"open", dir.File("junk.krl"), dir.File("old.pam")});
    EXPECT_EQ(junk.exitCode, 1u);
    EXPECT_EQ(junk.LastLine().rfind("krlhost: " + dir.File("junk.krl") + ": cannot open: ", 0), 0u) << junk.err;

    const Outcome absent = Krlhost({"open", dir.File("absent.krl"), dir.File("old.pam")});
    EXPECT_EQ(absent.exitCode, 1u);
    EXPECT_EQ(absent.LastLine().rfind("krlhost: " + dir.File("absent.krl") + ": cannot open: ", 0), 0u) << absent.err;

    const Outcome folder = Krlhost({"open", dir.File("folder.krl"), dir.File("old.pam")});
    EXPECT_EQ(folder.exitCode, 1u);
    EXPECT_EQ(folder.LastLine().rfind("krlhost: " + dir.File("folder.krl") + ": ", 0), 0u) << folder.err;

    EXPECT_TRUE(Bytes(dir.File("old.pam")) == old);
    EXPECT_EQ(Listing(dir), before);
}

// Without a display the module's About box returns at once, and so does the command.
TEST_F(KrlhostExe, ListAndAboutFindTheModuleBesideTheProgram) {
    const Outcome r = Krlhost({"list"});
    ASSERT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_NE(r.out.find("Kinorelle.QPI: Kinorelle"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("extensions: KRL"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("reads: yes; writes: only images it opened"), std::string::npos) << r.out;

    const Outcome about = Krlhost({"about", "KRL"});
    EXPECT_EQ(about.exitCode, 0u) << about.err;
    const Outcome none = Krlhost({"about", "TIFF"});
    EXPECT_EQ(none.exitCode, 1u);
    EXPECT_EQ(none.err, "krlhost: TIFF: no format module of that name or extension\n");
}

} // namespace
