// Fixtures shared by the save tests.
#include "save_support.h"

#include <algorithm>

namespace krlsave {

// Runs a save into a real file in a temporary folder and supplies the checks made on what it
// leaves. SaveToFile drives the whole save through the host and returns its outcome with the bytes
// read back. DirectSave instead plants the revert block, opens the file and describes the image,
// then leaves the save's steps to the test. SameBytes and BuffersSettled report the first mismatch
// they meet as an AssertionResult.
SaveResult SaveToFile(krl::RecordingHost& host, const krltest::TempDir& dir, krl::PixelSource& source, const std::string& name) {
    const std::string path = dir.File(name);
    SaveResult result;
    {
        // fd lives only in this block, so its destructor has run before ReadFile opens the same
        // path.
        krltest::Fd fd = krltest::OpenWrite(path);
        if (fd.get() < 0)
            throw std::runtime_error("cannot create " + path);
        result.outcome = host.Save(fd.get(), source);
    }
    result.bytes = krlgen::ReadFile(path);
    return result;
}

void DescribeImage(FormatRecord& record, int32_t width, int32_t height) {
    record.imageMode = 3;
    record.depth = 8;
    record.planes = 4;
    // The record's sizes are narrower than the parameters, so width and height must each be at
    // most 32767 to survive the casts.
    record.imageSize.h = static_cast<int16>(width);
    record.imageSize.v = static_cast<int16>(height);
}

DirectSave::DirectSave(const std::vector<uint8_t>& revertBlock, int32_t width, int32_t height) {
    host.AdoptRevert(revertBlock);
    path = dir.File("direct.krl");
    fd = krltest::OpenWrite(path);
    if (fd.get() < 0)
        throw std::runtime_error("cannot create " + path);
    // The record gets just the descriptor's number; it is the fd member that must stay alive while
    // the save writes.
    host.record().dataFork = fd.get();
    DescribeImage(host.record(), width, height);
}

::testing::AssertionResult SameBytes(const std::vector<uint8_t>& actual, const std::vector<uint8_t>& expected) {
    const size_t common = std::min(actual.size(), expected.size());
    // The common part is compared first, so differing content is reported even when the lengths
    // differ too: {1, 2, 3} against {1, 9} names byte 1, 2 where 9 was expected, lengths 3 and 2.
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
    // The first failing check decides the message, so a buffer still held hides any bad free or
    // damaged guard behind it.
    if (buffers.Live() != 0)
        return ::testing::AssertionFailure() << buffers.Live() << " buffers still held";
    if (buffers.BadFrees() != 0)
        return ::testing::AssertionFailure() << buffers.BadFrees() << " frees of a buffer not held";
    if (!buffers.GuardsIntact())
        return ::testing::AssertionFailure() << "a guard byte around a buffer was overwritten";
    return ::testing::AssertionSuccess();
}

} // namespace krlsave
