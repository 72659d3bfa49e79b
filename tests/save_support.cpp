// Fixtures shared by the save tests.
#include "save_support.h"

#include <cstring>

#include "kinorelle.h"

namespace krlsave {

krlgen::Trailer AsSaved(krlgen::Trailer t) {
    int32_t rows = 0, columns = 0;
    krlgen::ExpectedGrid(t.numFrames, t.height + t.leading, &rows, &columns);
    t.vskip = 10;
    t.rows = static_cast<int16_t>(rows);
    t.columns = static_cast<int16_t>(columns);
    return t;
}

std::vector<uint8_t> RevertBlockFor(const krlgen::Trailer& t) {
    TKinoRelle r{};
    r.signature = static_cast<int32>(t.signature);
    r.numFrames = t.numFrames;
    r.duration = t.duration;
    r.width = t.width;
    r.height = t.height;
    r.leading = t.leading;
    r.framesPerSec = t.framesPerSec;
    r.vskip = t.vskip;
    r.rows = t.rows;
    r.columns = t.columns;
    std::memcpy(r.spare, t.spare, sizeof r.spare);
    std::vector<uint8_t> bytes(sizeof r);
    std::memcpy(bytes.data(), &r, sizeof r);
    return bytes;
}

int32_t GridWidth(const krlgen::Trailer& t) {
    int32_t rows = 0, columns = 0;
    krlgen::ExpectedGrid(t.numFrames, t.height + t.leading, &rows, &columns);
    return t.width * columns + 10 * (columns - 1);
}

int32_t GridHeight(const krlgen::Trailer& t) {
    int32_t rows = 0, columns = 0;
    krlgen::ExpectedGrid(t.numFrames, t.height + t.leading, &rows, &columns);
    return (t.height + t.leading) * rows;
}

SaveResult SaveToFile(krl::RecordingHost& host, const krltest::TempDir& dir, krl::PixelSource& source, const std::string& name) {
    const std::string path = dir.File(name);
    SaveResult result;
    {
        krltest::Fd fd = krltest::OpenWrite(path);
        if (fd.get() < 0)
            throw std::runtime_error("cannot create " + path);
        result.outcome = host.Save(fd.get(), source);
    }
    result.bytes = krlgen::ReadFile(path);
    return result;
}

::testing::AssertionResult SameBytes(const std::vector<uint8_t>& actual, const std::vector<uint8_t>& expected) {
    const size_t common = std::min(actual.size(), expected.size());
    for (size_t i = 0; i < common; ++i)
        if (actual[i] != expected[i])
            return ::testing::AssertionFailure() << "first difference at byte " << i << ": " << int{actual[i]}
                                                 << " where " << int{expected[i]} << " was expected (lengths "
                                                 << actual.size() << " and " << expected.size() << ")";
    if (actual.size() != expected.size())
        return ::testing::AssertionFailure() << "length " << actual.size() << " where " << expected.size()
                                             << " was expected; the shorter is a prefix of the longer";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult BuffersSettled(const krl::BufferStore& buffers) {
    if (buffers.Live() != 0)
        return ::testing::AssertionFailure() << buffers.Live() << " buffers still held";
    if (buffers.BadFrees() != 0)
        return ::testing::AssertionFailure() << buffers.BadFrees() << " frees of a buffer not held";
    if (!buffers.GuardsIntact())
        return ::testing::AssertionFailure() << "a guard byte around a buffer was overwritten";
    return ::testing::AssertionSuccess();
}

} // namespace krlsave
