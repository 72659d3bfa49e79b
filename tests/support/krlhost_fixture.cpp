// The end-to-end fixture of the krlhost tests.
#include "krlhost_fixture.h"

namespace krltest {

// Prepares files for round trips through krlhost and works out the bytes a save must give without
// asking the program. A trailer from OpenedTrailer goes to MakeAndOpen, which writes the file, has
// krlhost turn it into an image and returns the file's bytes. RepaintFrame can then change one
// frame in both the image's pixels and a copy of those bytes. ExpectSaveGives runs the save and
// compares its file with that copy, using the original bytes to show that something changed.
krlgen::Trailer OpenedTrailer(int16_t width, int16_t height, int16_t leading, int32_t frames) {
    krlgen::Trailer t = krlgen::Geometry(width, height, leading, frames);
    t.duration = 1234567;
    t.framesPerSec = 25;
    // The spare bytes run from 0xC0 to 0xC9, all different, so one that is lost or moved shows in
    // a byte comparison.
    for (int i = 0; i < 10; ++i)
        t.spare[i] = static_cast<uint8_t>(0xC0 + i);
    return krlref::AsSaved(t);
}

const std::vector<NamedTrailer>& KrlhostShapes() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::vector<NamedTrailer> shapes = {
        {"OneFrame", OpenedTrailer(1, 1, 0, 1)},
        {"OneColumn", OpenedTrailer(2, 1, 0, 3)},
        {"Leading", OpenedTrailer(5, 3, 2, 7)},
        {"SeveralColumns", OpenedTrailer(3, 2000, 0, 31)},
        {"NarrowFramesEmptyCells", OpenedTrailer(1, 10000, 0, 7)},
        {"FullColumns", OpenedTrailer(4, 3000, 0, 20)},
    };
    return shapes;
}

std::string RefusedLine(const std::string& target) {
    return "krlhost: " + target +
           ": not saved: the format module refused the image (its size or channels differ from the file it was opened from)";
}

std::vector<uint8_t> RepaintFrame(const krlgen::Trailer& t, int32_t frame, std::vector<uint8_t>& pixels,
                                  size_t rowBytes, const std::vector<uint8_t>& file,
                                  uint8_t (*value)(int32_t x, int32_t y, int channel)) {
    // The cell is in image coordinates. Neither index below is checked, so pixels must cover the
    // cell and file must contain the frame.
    const krlref::Piece cell = krlref::Read(t).Cell(frame);
    for (int32_t y = cell.top; y < cell.bottom; ++y)
        for (int32_t x = cell.left; x < cell.right; ++x)
            for (int c = 0; c < 4; ++c)
                pixels[static_cast<size_t>(y) * rowBytes + static_cast<size_t>(x) * 4 + c] = value(x, y, c);
    std::vector<uint8_t> expected = file;
    const size_t frameBytes = static_cast<size_t>(krlgen::FrameBytes(t));
    // The file stores a frame's lines packed at t.width pixels, while the image steps by rowBytes.
    // With a width of 5, pixel (1, 1) of frame 2 starts at 2 * frameBytes + (1 * 5 + 1) * 4, or 24
    // bytes into the frame. value still gets the image position, so both copies receive the same
    // colour.
    for (int32_t y = 0; y < cell.bottom - cell.top; ++y)
        for (int32_t x = 0; x < t.width; ++x)
            for (int c = 0; c < 4; ++c)
                expected[frame * frameBytes + (static_cast<size_t>(y) * t.width + x) * 4 + c] =
                    value(cell.left + x, cell.top + y, c);
    return expected;
}

std::vector<uint8_t> KrlhostFixture::MakeAndOpen(const krlgen::Trailer& t, const std::string& krl,
                                                 const std::string& image) {
    const std::vector<uint8_t> file = krlgen::MakeFile(t);
    EXPECT_TRUE(krlgen::WriteFile(dir.File(krl), file));
    const ProgramRun r = Krlhost({"open", dir.File(krl), dir.File(image)});
    // EXPECT is used because ASSERT can't return from a function with a result; a failed open
    // marks the test, and file is returned all the same.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return file;
}

void KrlhostFixture::ExpectSaveGives(const std::vector<std::string>& args, const std::vector<uint8_t>& expected,
                                     const std::vector<uint8_t>& file) {
    const ProgramRun r = Krlhost(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The name is fixed, so args must direct the save to out.krl in dir.
    const std::vector<uint8_t> saved = krlgen::ReadFile(dir.File("out.krl"));
    ASSERT_EQ(saved.size(), expected.size());
    EXPECT_TRUE(saved == expected);
    // Without this, a test whose expected bytes equal the original would pass on a save that
    // ignored the repainted image.
    EXPECT_NE(saved, file);
}

} // namespace krltest
