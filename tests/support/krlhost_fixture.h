// The end-to-end fixture of the krlhost tests on both systems: a folder per test, a Kinorelle
// file made and opened there by the program, the shapes of the round trips, and the folder
// listings and lines the tests compare with. The program is run through program_run.h.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tools/krlgen.h"
#include "program_run.h"
#include "test_support.h"

namespace krltest {

// A trailer as the module leaves it after an open (vskip 10, rows and columns derived), with
// the fields a save carries set to values that show them, so a save writes the same bytes back.
krlgen::Trailer OpenedTrailer(int16_t width, int16_t height, int16_t leading, int32_t frames);

// The geometries of the round trips, each an OpenedTrailer.
const std::vector<NamedTrailer>& KrlhostShapes();

// The line krlhost ends with when the module refuses to save an image into target.
std::string RefusedLine(const std::string& target);

// Repaints the cell of frame in a grid image of t (pixels rowBytes a line, 4 bytes a pixel)
// with value(x, y, channel) at each image position, and returns file with that frame's bytes
// repainted the same way: the file a save of the repainted image must give.
std::vector<uint8_t> RepaintFrame(const krlgen::Trailer& t, int32_t frame, std::vector<uint8_t>& pixels,
                                  size_t rowBytes, const std::vector<uint8_t>& file,
                                  uint8_t (*value)(int32_t x, int32_t y, int channel));

class KrlhostFixture : public ::testing::Test {
protected:
    // Writes a Kinorelle file of geometry t into the folder as krl and opens it into image.
    std::vector<uint8_t> MakeAndOpen(const krlgen::Trailer& t, const std::string& krl, const std::string& image);
    // Runs a save with args into out.krl of the folder and expects exactly expected there, a
    // file that differs from file (the one the image was opened from).
    void ExpectSaveGives(const std::vector<std::string>& args, const std::vector<uint8_t>& expected,
                         const std::vector<uint8_t>& file);
    TempDir dir;
};

} // namespace krltest
