// krlhost thumbnail and its desktop entry. The entry and the file type come from a cmake
// --install of this build tree into a prefix with a space and the characters the desktop entry
// rules escape; the thumbnailer is run exactly as a desktop runs it (the Exec line unquoted
// and its %i %o %s filled in) on a large file, and must hold no more than a band and a frame.
// The pictures themselves are checked pixel by pixel on small sequences.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tools/krlgen.h"
#include "tests/support/program_run.h"
#include "tests/support/test_krlhost_png.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using krltest::Krlhost;
using krltest::TempDir;

using Color = std::array<uint8_t, 4>;

// A sequence whose frame k is all colors[k] (zeros past the colors given), written to path;
// with sparse, the frames past the colors are a hole in the file, not written bytes.
void WriteColoredFrames(const std::string& path, const krlgen::Trailer& t, const std::vector<Color>& colors,
                        bool sparse = false) {
    std::ofstream out(path, std::ios::binary);
    const int64_t frame = krlgen::FrameBytes(t);
    std::vector<uint8_t> bytes(static_cast<size_t>(frame));
    for (int32_t k = 0; k < t.numFrames; ++k) {
        if (sparse && k >= static_cast<int32_t>(colors.size())) {
            out.seekp((t.numFrames - k) * frame, std::ios::cur);
            break;
        }
        const Color c = k < static_cast<int32_t>(colors.size()) ? colors[k] : Color{0, 0, 0, 0};
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = c[i % 4];
        out.write(reinterpret_cast<const char*>(bytes.data()), frame);
    }
    const std::vector<uint8_t> block = krlgen::TrailerBlock(t);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
    ASSERT_TRUE(out.good());
}

const std::vector<Color> kColors = {{200, 10, 20, 255}, {10, 200, 30, 255}, {40, 50, 220, 255}, {250, 240, 5, 128}};

// The picture expected of a sheet of columns x rows slots of one color each.
std::vector<uint8_t> Sheet(uint32_t width, uint32_t height, int columns, int rows) {
    std::vector<uint8_t> pixels;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const size_t slot = (y * rows / height) * columns + x * columns / width;
            pixels.insert(pixels.end(), kColors[slot].begin(), kColors[slot].end());
        }
    return pixels;
}

// ---- The pictures ----

TEST(KrlhostThumbnail, ShowsTheFirstFramesScaledDown) {
    struct Case {
        const char* name;
        krlgen::Trailer trailer;
        int size;
        uint32_t width, height; // of the picture
        int columns, rows;      // of the sheet
    };
    const Case cases[] = {
        {"one frame, never enlarged", krlgen::Geometry(10, 6, 0, 1), 256, 10, 6, 1, 1},
        {"extra lines belong to the frame", krlgen::Geometry(7, 3, 2, 1), 256, 7, 5, 1, 1},
        {"two frames side by side from three", krlgen::Geometry(50, 20, 0, 3), 40, 40, 8, 2, 1},
        {"four frames two by two from five, taller than wide", krlgen::Geometry(30, 40, 0, 5), 32, 24, 32, 2, 2},
        {"four frames from a grid of two columns", krlgen::Geometry(50, 50, 0, 601), 40, 40, 40, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteColoredFrames(dir.File("in.krl"), c.trailer, kColors);
        const krltest::ProgramRun r =
            Krlhost({"thumbnail", dir.File("in.krl"), dir.File("out.png"), "--size", std::to_string(c.size)});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const krltest::PngFile png = krltest::ReadPng(dir.File("out.png"));
        EXPECT_EQ(png.width, c.width);
        EXPECT_EQ(png.height, c.height);
        EXPECT_EQ(png.colorType, 6);
        EXPECT_TRUE(png.pixels == Sheet(c.width, c.height, c.columns, c.rows));
    }
}

TEST(KrlhostThumbnail, EachPixelIsTheRoundedMeanOfThoseItCovers) {
    TempDir dir;
    // One frame of 4 x 2 pixels into 2 x 1: each output pixel covers a 2 x 2 block.
    const krlgen::Trailer t = krlgen::Geometry(4, 2, 0, 1);
    std::vector<uint8_t> file(32);
    for (size_t i = 0; i < file.size(); ++i)
        file[i] = static_cast<uint8_t>(i * 37 % 256);
    const std::vector<uint8_t> block = krlgen::TrailerBlock(t);
    file.insert(file.end(), block.begin(), block.end());
    ASSERT_TRUE(krlgen::WriteFile(dir.File("in.krl"), file));

    const krltest::ProgramRun r = Krlhost({"thumbnail", dir.File("in.krl"), dir.File("out.png"), "--size", "2"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const krltest::PngFile png = krltest::ReadPng(dir.File("out.png"));
    ASSERT_EQ(png.width, 2u);
    ASSERT_EQ(png.height, 1u);
    for (int ox = 0; ox < 2; ++ox)
        for (int ch = 0; ch < 4; ++ch) {
            int sum = 0;
            for (int y = 0; y < 2; ++y)
                for (int x = ox * 2; x < ox * 2 + 2; ++x)
                    sum += file[static_cast<size_t>((y * 4 + x) * 4 + ch)];
            EXPECT_EQ(png.pixels[static_cast<size_t>(ox * 4 + ch)], (sum + 2) / 4) << "pixel " << ox << " channel " << ch;
        }
}

TEST(KrlhostThumbnail, ReadsNoFrameBeyondThoseShown) {
    // A trailer of 300 frames, of which only the first four are in the file: an open fails at
    // frame 5, the thumbnail does not notice.
    TempDir dir;
    const krlgen::Trailer t = krlgen::Geometry(16, 16, 0, 300);
    WriteColoredFrames(dir.File("full.krl"), t, kColors);
    std::vector<uint8_t> file = krlgen::ReadFile(dir.File("full.krl"));
    file.erase(file.begin() + 4 * krlgen::FrameBytes(t), file.begin() + 300 * krlgen::FrameBytes(t));
    ASSERT_TRUE(krlgen::WriteFile(dir.File("cut.krl"), file));
    EXPECT_EQ(Krlhost({"open", dir.File("cut.krl"), dir.File("cut.png")}).exitCode, 1);

    const krltest::ProgramRun r = Krlhost({"thumbnail", dir.File("cut.krl"), dir.File("out.png"), "--size", "32"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(krltest::ReadPng(dir.File("out.png")).pixels == Sheet(32, 32, 2, 2));
}

TEST(KrlhostThumbnail, ARefusedFileGetsNoPicture) {
    TempDir dir;
    ASSERT_TRUE(krlgen::WriteFile(dir.File("bad.krl"), std::vector<uint8_t>(100, 7)));
    const krltest::ProgramRun r = Krlhost({"thumbnail", dir.File("bad.krl"), dir.File("out.png")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.LastLine(), "krlhost: " + dir.File("bad.krl") +
                                ": cannot open: its last 36 bytes are not a Kinorelle trailer: they begin with the "
                                "bytes 07 07 07 07, not \"Rand\"");
    EXPECT_FALSE(fs::exists(dir.File("out.png")));
    EXPECT_EQ(Krlhost({"thumbnail", dir.File("bad.krl"), dir.File("out.png"), "--size", "0"}).exitCode, 2);
}

// The sheet never replaces the sequence itself, under any of its names, nor a special file:
// each is refused in one line before the file is read, and stays as it was.
TEST(KrlhostThumbnail, ATargetThatIsTheInputOrNoRegularFileIsRefused) {
    TempDir dir;
    const krlgen::Trailer t = krlgen::Geometry(8, 6, 0, 4);
    const std::string in = dir.File("in.krl");
    WriteColoredFrames(in, t, kColors);
    const std::vector<uint8_t> original = krlgen::ReadFile(in);
    fs::create_hard_link(in, dir.File("hard.krl"));
    fs::create_symlink("in.krl", dir.File("link.krl"));
    ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
    fs::create_directory(dir.File("folder"));
    const struct {
        const char* target;
        const char* why;
    } cases[] = {
        {"in.krl", "not replaced: it is the same file as the input "},
        {"hard.krl", "not replaced: it is the same file as the input "},
        {"link.krl", "not replaced: it is the same file as the input "},
        {"fifo", "not replaced: it is a named pipe (FIFO), not a regular file"},
        {"folder", "not replaced: it is a folder, not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        krltest::RunOptions watched;
        watched.watchdogSeconds = 20; // a FIFO opened for writing would wait for a reader
        const krltest::ProgramRun r = Krlhost({"thumbnail", in, dir.File(c.target)}, watched);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err.rfind("krlhost: " + dir.File(c.target) + ": " + c.why, 0), 0u) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_EQ(krlgen::ReadFile(in), original);
    }
    EXPECT_TRUE(fs::is_fifo(dir.File("fifo")));
    EXPECT_TRUE(fs::is_directory(dir.File("folder")));
    EXPECT_TRUE(fs::is_symlink(dir.File("link.krl")));
    // A picture with another hard link is replaced only with --force, which says so.
    const std::vector<uint8_t> old = {'o', 'l', 'd'};
    ASSERT_TRUE(krlgen::WriteFile(dir.File("old.png"), old));
    fs::create_hard_link(dir.File("old.png"), dir.File("other.png"));
    const krltest::ProgramRun unforced = Krlhost({"thumbnail", in, dir.File("old.png")});
    EXPECT_EQ(unforced.exitCode, 1);
    EXPECT_EQ(krlgen::ReadFile(dir.File("old.png")), old);
    const krltest::ProgramRun forced = Krlhost({"thumbnail", "--force", in, dir.File("old.png")});
    EXPECT_EQ(forced.exitCode, 0) << forced.err;
    EXPECT_EQ(forced.err, "krlhost: " + dir.File("old.png") +
                              ": replaced with --force; the link is split: its 1 other hard link keeps the old contents\n");
    ASSERT_EQ(Krlhost({"thumbnail", in, dir.File("fresh.png")}).exitCode, 0);
    EXPECT_EQ(krlgen::ReadFile(dir.File("old.png")), krlgen::ReadFile(dir.File("fresh.png")));
    EXPECT_EQ(krlgen::ReadFile(dir.File("other.png")), old);
}

// ---- As a desktop runs it ----

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The keys of the [Thumbnailer Entry] group, values unescaped as every string value is (\s
// \n \t \r \\).
std::map<std::string, std::string> EntryKeys(const std::string& text) {
    std::map<std::string, std::string> keys;
    std::istringstream in(text);
    std::string line;
    bool inGroup = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '[') {
            inGroup = line == "[Thumbnailer Entry]";
            continue;
        }
        const size_t eq = line.find('=');
        if (!inGroup || eq == std::string::npos || line[0] == '#')
            continue;
        std::string value;
        for (size_t i = eq + 1; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) {
                const char e = line[++i];
                value += e == 's' ? ' ' : e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e == '\\' ? '\\' : e;
            } else {
                value += line[i];
            }
        }
        keys[line.substr(0, eq)] = value;
    }
    return keys;
}

// An Exec value split into arguments by the desktop entry rules (quoted arguments, with \" \`
// \$ \\ inside), then each argument's field codes expanded (%% is a percent sign).
std::vector<std::string> ExecArguments(const std::string& exec, const std::map<char, std::string>& codes) {
    std::vector<std::string> raw;
    std::string current;
    bool quoted = false, any = false;
    for (size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (quoted && c == '\\' && i + 1 < exec.size()) {
            current += exec[++i];
        } else if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (!quoted && c == ' ') {
            if (any || !current.empty())
                raw.push_back(current);
            current.clear();
            any = false;
        } else {
            current += c;
        }
    }
    if (any || !current.empty())
        raw.push_back(current);
    std::vector<std::string> args;
    for (const std::string& a : raw) {
        std::string expanded;
        for (size_t i = 0; i < a.size(); ++i) {
            if (a[i] != '%' || i + 1 == a.size()) {
                expanded += a[i];
                continue;
            }
            const char code = a[++i];
            expanded += code == '%' ? "%" : codes.count(code) != 0 ? codes.at(code) : "";
        }
        args.push_back(expanded);
    }
    return args;
}

std::string XPath(const std::string& file, const std::string& expression) {
    const krltest::ProgramRun r = krltest::RunProgram("/usr/bin/xmllint", {"--xpath", expression, file});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::string value = r.out;
    while (!value.empty() && value.back() == '\n')
        value.pop_back();
    return value;
}

TEST(KrlhostThumbnailer, TheInstalledEntryMakesASmallPictureOfALargeFileInABandAndAFrame) {
    TempDir dir;
    const std::string prefix = dir.File("desk top $HOME 100%");
    const krltest::ProgramRun install =
        krltest::RunProgram(KRL_CMAKE_COMMAND, {"--install", KRL_BUILD_DIR, "--prefix", prefix, "--component", "Unspecified"});
    ASSERT_EQ(install.exitCode, 0) << install.out << install.err;

    // The file type: well-formed, *.krl, and the type the entry names.
    const std::string mime = prefix + "/share/mime/packages/kinorelle.xml";
    const krltest::ProgramRun lint = krltest::RunProgram("/usr/bin/xmllint", {"--noout", mime});
    EXPECT_EQ(lint.exitCode, 0) << lint.err;
    EXPECT_EQ(XPath(mime, "string(/*[local-name()='mime-info']/*[local-name()='mime-type']/*[local-name()='glob']/@pattern)"),
              "*.krl");
    const std::string type = XPath(mime, "string(/*[local-name()='mime-info']/*[local-name()='mime-type']/@type)");
    EXPECT_EQ(type, "application/x-kinorelle");

    const std::map<std::string, std::string> entry = EntryKeys(Slurp(prefix + "/share/thumbnailers/kinorelle.thumbnailer"));
    ASSERT_EQ(entry.count("Exec"), 1u);
    EXPECT_EQ(entry.at("MimeType"), type + ";");
    EXPECT_EQ(entry.at("TryExec"), prefix + "/bin/krlhost");
    struct stat program {};
    EXPECT_TRUE(::stat(entry.at("TryExec").c_str(), &program) == 0 && (program.st_mode & S_IXUSR) != 0);

    // 200 frames of 800 x 600 in a grid of 4 columns and 50 rows: an image of 3230 x 30000
    // pixels (388 MB); a band of it is 7.8 MB, a frame 1.9 MB. The frames past the first four
    // are a hole in the file.
    const krlgen::Trailer t = krlgen::Geometry(800, 600, 0, 200);
    const std::string file = dir.File("large sequence.krl");
    WriteColoredFrames(file, t, kColors, true);
    const long bandKb = 3230L * 600 * 4 / 1024, frameKb = 800L * 600 * 4 / 1024;

    const std::vector<std::string> argv =
        ExecArguments(entry.at("Exec"), {{'i', file}, {'o', dir.File("thumb.png")}, {'s', "128"}});
    ASSERT_FALSE(argv.empty());
    EXPECT_EQ(argv[0], prefix + "/bin/krlhost");
    const krltest::ProgramRun thumbnail = krltest::RunProgram(argv[0], {argv.begin() + 1, argv.end()});
    ASSERT_EQ(thumbnail.exitCode, 0) << thumbnail.err;
    const krltest::PngFile png = krltest::ReadPng(dir.File("thumb.png"));
    EXPECT_EQ(png.width, 128u);
    EXPECT_EQ(png.height, 96u);
    EXPECT_TRUE(png.pixels == Sheet(128, 96, 2, 2));

    // The same program describing the file loads the module and reads the trailer only: what
    // the thumbnail holds beyond that is its pixels.
    const krltest::ProgramRun info = krltest::RunProgram(argv[0], {"info", file});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    EXPECT_LE(thumbnail.peakKilobytes, info.peakKilobytes + bandKb + frameKb + 4096)
        << "peak " << thumbnail.peakKilobytes << " KB against " << info.peakKilobytes << " KB for the program itself";
}

} // namespace
