// Fixtures and file checks for the GIMP tests: writes the Kinorelle files the tests open, and
// compares what GIMP wrote with the files and with krlhost's reading of them.
//   krl_gimp_check make OUT.krl WIDTH HEIGHT LEADING FRAMES FPS [opaque] [short]
//   krl_gimp_check claim OUT.krl BYTES WIDTH HEIGHT FRAMES
//                                                     a file of BYTES bytes: zeros, then a trailer
//                                                     that claims FRAMES frames of WIDTH x HEIGHT
//   krl_gimp_check pam-equals-raw REF.pam RAW        the grid krlhost gave, against GIMP's pixels
//   krl_gimp_check frame-equals FILE.krl K RAW        frame K (from 0) of a file, against a layer
//   krl_gimp_check painted ORIG.krl OUT.krl K X Y W H R G B A
//                                                     OUT is ORIG with that rectangle of frame K
//                                                     in that colour, and nothing else changed
//   krl_gimp_check sequence FILE.krl WIDTH HEIGHT FRAMES FPS
//                                                     FILE is a whole new sequence of that many
//                                                     frames of WIDTH x HEIGHT at FPS, read here
//                                                     from its bytes: frames, the trailer block's
//                                                     zero run, the big-endian trailer
//   krl_gimp_check frame-fill FILE.krl K R G B A [X Y W H R G B A]
//                                                     frame K is all the first colour, but for
//                                                     the rectangle in the second
//   krl_gimp_check gif-delays FILE.gif CS...          the GIF's frames carry these delays in
//                                                     centiseconds, one Graphic Control
//                                                     Extension each
//   krl_gimp_check screen-shows SCREEN.xwd REF.pam MIN_ROWS
//                                                     the screen (Xvfb's frame buffer) shows the
//                                                     image at 100 %: MIN_ROWS screen rows hold
//                                                     pixels 1 to 8 of an image row exactly
// Exit 0 when the check holds; 1 with one line saying where it does not.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/krlgen.h"

namespace {

int Fail(const std::string& why) {
    std::printf("%s\n", why.c_str());
    return 1;
}

bool Read(const std::string& path, std::vector<uint8_t>* bytes) {
    *bytes = krlgen::ReadFile(path);
    return !bytes->empty();
}

long Num(const char* s) { return std::strtol(s, nullptr, 10); }

// The first offset at which a and b differ, or -1.
long long FirstDifference(const uint8_t* a, const uint8_t* b, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return static_cast<long long>(i);
    return -1;
}

int Make(int argc, char** argv) {
    if (argc < 8)
        return Fail("make OUT WIDTH HEIGHT LEADING FRAMES FPS [opaque] [short]");
    krlgen::Trailer t;
    t.width = static_cast<int16_t>(Num(argv[3]));
    t.height = static_cast<int16_t>(Num(argv[4]));
    t.leading = static_cast<int16_t>(Num(argv[5]));
    t.numFrames = static_cast<int32_t>(Num(argv[6]));
    t.framesPerSec = static_cast<int16_t>(Num(argv[7]));
    bool opaque = false, cut = false;
    for (int i = 8; i < argc; ++i) {
        opaque = opaque || std::strcmp(argv[i], "opaque") == 0;
        cut = cut || std::strcmp(argv[i], "short") == 0;
    }
    t.duration = t.framesPerSec > 0 ? t.numFrames * 1000 / t.framesPerSec : 0;
    int32_t rows = 0, columns = 0;
    if (t.height + t.leading > 0)
        krlgen::ExpectedGrid(t.numFrames, t.height + t.leading, &rows, &columns);
    t.rows = static_cast<int16_t>(rows);
    t.columns = static_cast<int16_t>(columns);
    std::vector<uint8_t> file = krlgen::MakeFile(t);
    const size_t frameBytes = static_cast<size_t>(krlgen::FrameBytes(t));
    if (opaque)
        for (size_t i = 3; i < frameBytes * static_cast<size_t>(t.numFrames); i += 4)
            file[i] = 255;
    // "short": the last two frames are missing; the trailer still counts them.
    if (cut)
        file.erase(file.begin() + static_cast<long>(frameBytes * static_cast<size_t>(t.numFrames - 2)),
                   file.begin() + static_cast<long>(frameBytes * static_cast<size_t>(t.numFrames)));
    return krlgen::WriteFile(argv[2], file) ? 0 : Fail(std::string("cannot write ") + argv[2]);
}

int Claim(char** argv) {
    const long bytes = Num(argv[3]);
    const std::vector<uint8_t> trailer = krlgen::EncodeTrailer(krlgen::Geometry(
        static_cast<int16_t>(Num(argv[4])), static_cast<int16_t>(Num(argv[5])), 0, static_cast<int32_t>(Num(argv[6]))));
    if (bytes < static_cast<long>(trailer.size()))
        return Fail("a claim holds its trailer");
    std::vector<uint8_t> file(static_cast<size_t>(bytes) - trailer.size(), 0);
    file.insert(file.end(), trailer.begin(), trailer.end());
    return krlgen::WriteFile(argv[2], file) ? 0 : Fail(std::string("cannot write ") + argv[2]);
}

int PamEqualsRaw(const std::string& pamPath, const std::string& rawPath) {
    std::vector<uint8_t> pam, raw;
    if (!Read(pamPath, &pam) || !Read(rawPath, &raw))
        return Fail("cannot read " + pamPath + " or " + rawPath);
    const char* end = "ENDHDR\n";
    auto at = std::search(pam.begin(), pam.end(), end, end + std::strlen(end));
    if (at == pam.end())
        return Fail(pamPath + " is no PAM file");
    const size_t header = static_cast<size_t>(at - pam.begin()) + std::strlen(end);
    const size_t pixels = pam.size() - header;
    if (pixels != raw.size())
        return Fail("GIMP's image holds " + std::to_string(raw.size()) + " bytes, krlhost's " + std::to_string(pixels));
    const long long d = FirstDifference(pam.data() + header, raw.data(), pixels);
    return d < 0 ? 0 : Fail("first difference at pixel " + std::to_string(d / 4) + ", channel " + std::to_string(d % 4));
}

// The trailer of a whole file, and the size of one of its frames.
bool TrailerOf(const std::vector<uint8_t>& file, krlgen::Trailer* t, size_t* frameBytes) {
    if (file.size() < 36)
        return false;
    *t = krlgen::DecodeTrailer(file.data() + file.size() - 36);
    *frameBytes = static_cast<size_t>(krlgen::FrameBytes(*t));
    return true;
}

int FrameEquals(const std::string& path, long k, const std::string& rawPath) {
    std::vector<uint8_t> file, raw;
    krlgen::Trailer t;
    size_t frameBytes = 0;
    if (!Read(path, &file) || !Read(rawPath, &raw) || !TrailerOf(file, &t, &frameBytes))
        return Fail("cannot read " + path + " or " + rawPath);
    const size_t from = frameBytes * static_cast<size_t>(k);
    if (raw.size() != frameBytes || from + frameBytes > file.size())
        return Fail("the layer holds " + std::to_string(raw.size()) + " bytes, a frame " + std::to_string(frameBytes));
    const long long d = FirstDifference(file.data() + from, raw.data(), frameBytes);
    return d < 0 ? 0 : Fail("frame " + std::to_string(k) + " differs at pixel " + std::to_string(d / 4));
}

int Painted(char** argv) {
    std::vector<uint8_t> orig, out;
    krlgen::Trailer t;
    size_t frameBytes = 0;
    if (!Read(argv[2], &orig) || !Read(argv[3], &out) || !TrailerOf(orig, &t, &frameBytes))
        return Fail(std::string("cannot read ") + argv[2] + " or " + argv[3]);
    if (orig.size() != out.size())
        return Fail("the export holds " + std::to_string(out.size()) + " bytes, the original " + std::to_string(orig.size()));
    const long k = Num(argv[4]), x0 = Num(argv[5]), y0 = Num(argv[6]), w = Num(argv[7]), h = Num(argv[8]);
    const uint8_t colour[4] = {static_cast<uint8_t>(Num(argv[9])), static_cast<uint8_t>(Num(argv[10])),
                               static_cast<uint8_t>(Num(argv[11])), static_cast<uint8_t>(Num(argv[12]))};
    std::vector<uint8_t> expected = orig;
    for (long y = y0; y < y0 + h; ++y)
        for (long x = x0; x < x0 + w; ++x)
            std::memcpy(expected.data() + frameBytes * static_cast<size_t>(k) + static_cast<size_t>((y * t.width + x) * 4),
                        colour, 4);
    const long long d = FirstDifference(expected.data(), out.data(), out.size());
    if (d < 0)
        return 0;
    const long long frame = d / static_cast<long long>(frameBytes);
    const long long inFrame = d % static_cast<long long>(frameBytes) / 4;
    return Fail("the export differs at byte " + std::to_string(d) + " (frame " + std::to_string(frame) + ", x " +
                std::to_string(inFrame % t.width) + ", y " + std::to_string(inFrame / t.width) + ")");
}

// The PAM's pixels, width and height.
bool ReadPam(const std::string& path, std::vector<uint8_t>* pixels, long* width, long* height) {
    std::vector<uint8_t> pam;
    if (!Read(path, &pam))
        return false;
    const std::string text(pam.begin(), pam.begin() + static_cast<long>(std::min<size_t>(pam.size(), 200)));
    const size_t w = text.find("WIDTH "), h = text.find("HEIGHT "), end = text.find("ENDHDR\n");
    if (w == std::string::npos || h == std::string::npos || end == std::string::npos)
        return false;
    *width = Num(text.c_str() + w + 6);
    *height = Num(text.c_str() + h + 7);
    pixels->assign(pam.begin() + static_cast<long>(end + 7), pam.end());
    return pixels->size() == static_cast<size_t>(*width * *height * 4);
}

uint32_t Big32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

uint32_t BigAt(const std::vector<uint8_t>& d, size_t at) {
    return uint32_t{d[at]} << 24 | uint32_t{d[at + 1]} << 16 | uint32_t{d[at + 2]} << 8 | d[at + 3];
}
int32_t Big16At(const std::vector<uint8_t>& d, size_t at) { return static_cast<int16_t>(d[at] << 8 | d[at + 1]); }

// The file's layout and every trailer field, from the bytes alone.
int Sequence(char** argv) {
    std::vector<uint8_t> file;
    if (!Read(argv[2], &file))
        return Fail(std::string("cannot read ") + argv[2]);
    const long width = Num(argv[3]), height = Num(argv[4]), frames = Num(argv[5]), fps = Num(argv[6]);
    const size_t frameBytes = static_cast<size_t>(width * height * 4), block = static_cast<size_t>(width * 64);
    const size_t expected = frameBytes * static_cast<size_t>(frames) + block;
    if (file.size() != expected)
        return Fail("the file holds " + std::to_string(file.size()) + " bytes, not " + std::to_string(expected) + " (" +
                    std::to_string(frames) + " frames of " + std::to_string(frameBytes) + " and a block of " +
                    std::to_string(block) + ")");
    const size_t zeros = frameBytes * static_cast<size_t>(frames);
    for (size_t i = zeros; i < file.size() - 36; ++i)
        if (file[i] != 0)
            return Fail("the trailer block's zero run holds " + std::to_string(file[i]) + " at byte " + std::to_string(i));
    const size_t t = file.size() - 36;
    // Rows and columns as a grid column of at most 30000 lines gives them.
    const long maxrows = 30000 / height;
    const long columns = frames > maxrows ? (frames + maxrows - 1) / maxrows : 1;
    const long rows = (frames + columns - 1) / columns;
    const long duration = fps > 0 ? frames * 1000 / fps : 0;
    struct Field {
        const char* name;
        long value, expected;
    };
    const Field fields[] = {
        {"signature", static_cast<long>(BigAt(file, t)), 0x52616E64},
        {"numFrames", static_cast<long>(BigAt(file, t + 4)), frames},
        {"duration", static_cast<long>(BigAt(file, t + 8)), duration},
        {"width", Big16At(file, t + 12), width},
        {"height", Big16At(file, t + 14), height},
        {"leading", Big16At(file, t + 16), 0},
        {"framesPerSec", Big16At(file, t + 18), fps},
        {"vskip", Big16At(file, t + 20), 10},
        {"rows", Big16At(file, t + 22), rows},
        {"columns", Big16At(file, t + 24), columns},
    };
    for (const Field& f : fields)
        if (f.value != f.expected)
            return Fail(std::string("the trailer's ") + f.name + " is " + std::to_string(f.value) + ", not " +
                        std::to_string(f.expected));
    for (size_t i = t + 26; i < file.size(); ++i)
        if (file[i] != 0)
            return Fail("the trailer's spare bytes are not zero");
    return 0;
}

int FrameFill(int argc, char** argv) {
    std::vector<uint8_t> file;
    krlgen::Trailer t;
    size_t frameBytes = 0;
    if (!Read(argv[2], &file) || !TrailerOf(file, &t, &frameBytes))
        return Fail(std::string("cannot read ") + argv[2]);
    const long k = Num(argv[3]);
    const uint8_t fill[4] = {static_cast<uint8_t>(Num(argv[4])), static_cast<uint8_t>(Num(argv[5])),
                             static_cast<uint8_t>(Num(argv[6])), static_cast<uint8_t>(Num(argv[7]))};
    long rx = 0, ry = 0, rw = 0, rh = 0;
    uint8_t inside[4] = {};
    if (argc == 16) {
        rx = Num(argv[8]), ry = Num(argv[9]), rw = Num(argv[10]), rh = Num(argv[11]);
        for (int i = 0; i < 4; ++i)
            inside[i] = static_cast<uint8_t>(Num(argv[12 + i]));
    }
    const long height = t.height + t.leading;
    if (frameBytes * static_cast<size_t>(k + 1) > file.size())
        return Fail("the file has no frame " + std::to_string(k));
    const uint8_t* frame = file.data() + frameBytes * static_cast<size_t>(k);
    for (long y = 0; y < height; ++y)
        for (long x = 0; x < t.width; ++x) {
            const bool in = x >= rx && x < rx + rw && y >= ry && y < ry + rh;
            const uint8_t* want = in ? inside : fill;
            const uint8_t* p = frame + (y * t.width + x) * 4;
            if (std::memcmp(p, want, 4) != 0)
                return Fail("frame " + std::to_string(k) + " at " + std::to_string(x) + ", " + std::to_string(y) + " is " +
                            std::to_string(p[0]) + " " + std::to_string(p[1]) + " " + std::to_string(p[2]) + " " +
                            std::to_string(p[3]) + ", not " + std::to_string(want[0]) + " " + std::to_string(want[1]) +
                            " " + std::to_string(want[2]) + " " + std::to_string(want[3]));
        }
    return 0;
}

// Walks the GIF's blocks: the header and global colour table, then extensions and images up
// to the trailer byte.
int GifDelays(int argc, char** argv) {
    std::vector<uint8_t> gif;
    if (!Read(argv[2], &gif) || gif.size() < 13 || std::memcmp(gif.data(), "GIF89a", 6) != 0)
        return Fail(std::string(argv[2]) + " is no GIF89a file");
    size_t at = 13;
    if (gif[10] & 0x80)
        at += 3u << ((gif[10] & 7) + 1);
    auto skipSubBlocks = [&] {
        while (at < gif.size() && gif[at] != 0)
            at += gif[at] + 1u;
        ++at;
    };
    std::vector<long> delays;
    size_t images = 0;
    while (at < gif.size() && gif[at] != 0x3B) {
        if (gif[at] == 0x21 && at + 1 < gif.size()) {
            if (gif[at + 1] == 0xF9 && at + 8 <= gif.size() && gif[at + 2] == 4)
                delays.push_back(gif[at + 4] | gif[at + 5] << 8);
            at += 2;
            skipSubBlocks();
        } else if (gif[at] == 0x2C && at + 10 <= gif.size()) {
            const uint8_t flags = gif[at + 9];
            at += 10;
            if (flags & 0x80)
                at += 3u << ((flags & 7) + 1);
            ++at; // LZW minimum code size
            skipSubBlocks();
            ++images;
        } else {
            return Fail("unexpected byte " + std::to_string(gif[at]) + " at " + std::to_string(at));
        }
    }
    std::string got;
    for (long d : delays)
        got += " " + std::to_string(d);
    std::vector<long> want;
    for (int i = 3; i < argc; ++i)
        want.push_back(Num(argv[i]));
    if (at >= gif.size())
        return Fail("the GIF ends without its trailer byte");
    if (delays != want || images != want.size())
        return Fail(std::to_string(images) + " images, delays" + got);
    return 0;
}

int ScreenShows(const std::string& screenPath, const std::string& pamPath, long minRows) {
    std::vector<uint8_t> screen, ref;
    long refWidth = 0, refHeight = 0;
    if (!Read(screenPath, &screen) || screen.size() < 100 || !ReadPam(pamPath, &ref, &refWidth, &refHeight) ||
        refWidth < 9)
        return Fail("cannot read " + screenPath + " or " + pamPath);
    uint32_t f[25];
    for (int i = 0; i < 25; ++i)
        f[i] = Big32(screen.data() + 4 * i);
    const size_t headerBytes = f[0], width = f[4], height = f[5], bytesPerLine = f[12];
    if (f[11] != 32 || f[7] != 0 || f[14] != 0xFF0000 || f[15] != 0xFF00 || f[16] != 0xFF)
        return Fail("the screen is not 32-bit BGRX");
    const size_t pixelsAt = headerBytes + static_cast<size_t>(f[19]) * 12;
    if (pixelsAt + bytesPerLine * height > screen.size() || width < 8)
        return Fail("the screen dump is cut short");
    // Pixels 1 to 8 of every image row, as RGB: clear of the grid lines GIMP draws at x 0 and 10.
    std::vector<std::string> rows;
    for (long y = 0; y < refHeight; ++y) {
        std::string key;
        for (long x = 1; x <= 8; ++x)
            key.append(reinterpret_cast<const char*>(ref.data() + (y * refWidth + x) * 4), 3);
        rows.push_back(key);
    }
    std::sort(rows.begin(), rows.end());
    long found = 0;
    std::string key(24, '\0');
    for (size_t y = 0; y < height; ++y) {
        const uint8_t* line = screen.data() + pixelsAt + y * bytesPerLine;
        for (size_t x = 0; x + 8 <= width; ++x) {
            for (size_t i = 0; i < 8; ++i) {
                key[3 * i] = static_cast<char>(line[(x + i) * 4 + 2]);
                key[3 * i + 1] = static_cast<char>(line[(x + i) * 4 + 1]);
                key[3 * i + 2] = static_cast<char>(line[(x + i) * 4]);
            }
            if (std::binary_search(rows.begin(), rows.end(), key)) {
                ++found;
                break;
            }
        }
    }
    return found >= minRows ? 0 : Fail("the screen shows " + std::to_string(found) + " rows of the image");
}

} // namespace

int main(int argc, char** argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "make")
        return Make(argc, argv);
    if (cmd == "claim" && argc == 7)
        return Claim(argv);
    if (cmd == "pam-equals-raw" && argc == 4)
        return PamEqualsRaw(argv[2], argv[3]);
    if (cmd == "frame-equals" && argc == 5)
        return FrameEquals(argv[2], Num(argv[3]), argv[4]);
    if (cmd == "painted" && argc == 13)
        return Painted(argv);
    if (cmd == "sequence" && argc == 7)
        return Sequence(argv);
    if (cmd == "frame-fill" && (argc == 8 || argc == 16))
        return FrameFill(argc, argv);
    if (cmd == "gif-delays" && argc >= 3)
        return GifDelays(argc, argv);
    if (cmd == "screen-shows" && argc == 5)
        return ScreenShows(argv[2], argv[3], Num(argv[4]));
    std::fprintf(stderr, "usage: krl_gimp_check make|claim|pam-equals-raw|frame-equals|painted|sequence|frame-fill|gif-delays|screen-shows ...\n");
    return 2;
}
