// Fixtures shared by the save tests: saving through the host into a file, a pixel source that
// only describes a shape, a byte comparison that names the first difference and the buffers'
// bookkeeping after a save. The trailer a save must write is the reference's (reference.h);
// revert blocks planted by hand come from trailer_record.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace krlsave {

struct SaveResult {
    krl::Outcome outcome;
    std::vector<uint8_t> bytes; // the file after the save
};

// Saves source through host into a fresh file of dir named name and reads the file back.
SaveResult SaveToFile(krl::RecordingHost& host, const krltest::TempDir& dir, krl::PixelSource& source,
                      const std::string& name = "saved.krl");

// A source that only describes an image; Get leaves the buffer alone and counts the requests.
// Serves shapes far larger than a test should hold in memory.
class ShapeSource final : public krl::PixelSource {
public:
    ShapeSource(int32_t width, int32_t height, int16 mode = 3, int16 depth = 8, int16 planes = 4)
        : width_(width), height_(height), mode_(mode), depth_(depth), planes_(planes) {}
    krl::ImageHeader Header() const override { return {mode_, depth_, planes_, width_, height_}; }
    void Get(FormatRecord& record) override { requested.push_back(record.theRect); }
    std::vector<Rect> requested;

private:
    int32_t width_, height_;
    int16 mode_, depth_, planes_;
};

// Describes an RGB image of width x height, 8 bits and 4 channels, in record, as a host does
// before the first step of a save.
void DescribeImage(FormatRecord& record, int32_t width, int32_t height);

// A host that holds a planted revert block and has described a width x height image to a new
// file in its own folder: a save about to start at write prepare, as a host has it that skips
// the options.
struct DirectSave {
    DirectSave(const std::vector<uint8_t>& revertBlock, int32_t width, int32_t height);
    krltest::TempDir dir;
    krltest::ModuleHost host;
    std::string path;
    krltest::Fd fd;
};

// Equal byte runs, or the first offset where they differ and both lengths.
::testing::AssertionResult SameBytes(const std::vector<uint8_t>& actual, const std::vector<uint8_t>& expected);

// Buffer bookkeeping after a save's finish: every buffer handed out was freed exactly once (none
// left live, no free of a buffer not held) and nothing was written outside one.
::testing::AssertionResult BuffersSettled(const krl::BufferStore& buffers);

} // namespace krlsave
