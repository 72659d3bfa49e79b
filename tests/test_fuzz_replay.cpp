// The fuzz targets without libFuzzer: the seed corpus and every kept crasher run through the
// same bodies, so a fixed fault stays fixed in the ordinary test run.
#include <gtest/gtest.h>

#include <filesystem>

#include "fuzz/fuzz_targets.h"
#if KRL_FUZZ_PNG
#include "fuzz/fuzz_png_target.h"
#endif
#include "tools/krlgen.h"
#include "tests/support/reference.h"
#include "fuzz/seeds.h"

namespace {

std::vector<uint8_t> Behind(std::vector<uint8_t> header, const std::vector<uint8_t>& file) {
    header.insert(header.end(), file.begin(), file.end());
    return header;
}

TEST(FuzzReplay, SeedsOpenCleanly) {
    for (const krlfuzz::Seed& seed : krlfuzz::SeedFiles())
        EXPECT_EQ(krlfuzz::RunOpen(seed.file), "") << seed.name;
}

// The fuzzing host's caps refuse what a host short of memory would, never a seed that holds
// its frames: the open's buffer, the save's buffer and the image kept all fit.
TEST(FuzzReplay, EverySeedThatHoldsItsFramesFitsTheCaps) {
    int whole = 0;
    for (const krlfuzz::Seed& seed : krlfuzz::SeedFiles()) {
        const krlref::Reading ref = krlref::Read(seed.file);
        EXPECT_TRUE(ref.accepted) << seed.name;
        if (!seed.whole)
            continue;
        ++whole;
        EXPECT_GE(static_cast<int64_t>(seed.file.size()), int64_t{ref.trailer.numFrames} * ref.frameBytes) << seed.name;
        EXPECT_LE(ref.blockBytes, krlfuzz::kOpenBufferCap) << seed.name;
        EXPECT_LE(ref.saveBlockBytes, krlfuzz::kOpenSaveCap) << seed.name;
        EXPECT_LE(int64_t{ref.imageWidth} * ref.imageHeight * 4, krlfuzz::kOpenSaveCap) << seed.name;
    }
    EXPECT_GE(whole, 5) << "the geometry classes";
}

// Each header drives one path of the save target: unchanged, edited pixels, a changed image
// (refused with the message box), a write failing at the first frame, at the zero run and at
// the last trailer field, a refused buffer, and a stop at the first frame.
TEST(FuzzReplay, SeedsOpenEditSaveAndReopen) {
    struct Case {
        const char* what;
        std::vector<uint8_t> header;
    };
    const std::vector<Case> cases = {
        {"plain", krlfuzz::PlainHeader()},
        {"pixel edits", {3 << 5, 0, 0, 0, 0, 0xFF, 0, 0, 7, 0x80, 0x7F, 0xFF, 0xFF, 0x01}},
        {"wider", {1, 0}},
        {"lower", {2, 0}},
        {"mode 1", {3, 0}},
        {"depth 16", {4, 0}},
        {"3 planes", {5, 0}},
        {"no hostProc, moving handles", {8 | 16, 0}},
        {"first write fails", {0, 1}},
        {"64th write fails", {0, (63 << 2) | 1}},
        {"buffer refused", {0, 2 | (1 << 2)}},
        {"buffer refused but lent", {0, 2}},
        {"stop at the first frame", {0, 3}},
        {"stop at the second frame", {0, 3 | (1 << 2)}},
    };
    for (const krlfuzz::Seed& seed : krlfuzz::SeedFiles())
        for (const Case& c : cases)
            EXPECT_EQ(krlfuzz::RunOpenSave(Behind(c.header, seed.file)), "") << seed.name << ", " << c.what;
}

// A single-frame file saved with a write failing at each write the save makes: the frame, the
// zero run, the eleven trailer fields, and one past the end (no fault).
TEST(FuzzReplay, EveryWriteOfASaveFailsInTurn) {
    const std::vector<uint8_t> file = krlgen::MakeFile(krlgen::Geometry(3, 2, 0, 1));
    for (int k = 1; k <= 14; ++k)
        EXPECT_EQ(krlfuzz::RunOpenSave(Behind({0, static_cast<uint8_t>(((k - 1) << 2) | 1)}, file)), "") << "write " << k;
}

TEST(FuzzReplay, HostileTrailersAreRefusedOrDeliveredExactly) {
    std::vector<std::vector<uint8_t>> files = {{}, {0x52, 0x61, 0x6E, 0x64}};
    // Two frames of 2 x 2 pixels, closed by an edited trailer.
    auto with = [](auto edit) {
        krlgen::Trailer t = krlgen::Geometry(2, 2, 0, 2);
        std::vector<uint8_t> file = krlgen::MakeFile(t);
        edit(t);
        const std::vector<uint8_t> trailer = krlgen::EncodeTrailer(t);
        std::copy(trailer.begin(), trailer.end(), file.end() - 36);
        return file;
    };
    files.push_back(with([](krlgen::Trailer& t) { t.signature = 0x72616E64; }));
    files.push_back(with([](krlgen::Trailer& t) { t.width = 0; }));
    files.push_back(with([](krlgen::Trailer& t) { t.height = -3; }));
    files.push_back(with([](krlgen::Trailer& t) { t.height = 30000, t.leading = 1; }));
    files.push_back(with([](krlgen::Trailer& t) { t.height = 32767, t.leading = 32767; }));
    files.push_back(with([](krlgen::Trailer& t) { t.numFrames = 0; }));
    files.push_back(with([](krlgen::Trailer& t) { t.numFrames = -1; }));
    files.push_back(with([](krlgen::Trailer& t) { t.numFrames = 0x7FFFFFFF; }));
    files.push_back(with([](krlgen::Trailer& t) { t.width = 32767; }));
    files.push_back(with([](krlgen::Trailer& t) { t.width = 3000, t.height = 30000; }));
    files.push_back(with([](krlgen::Trailer& t) { t.vskip = 0, t.rows = 7, t.columns = 9; }));
    for (size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(krlfuzz::RunOpen(files[i]), "") << "file " << i;
}

#if KRL_FUZZ_PNG
// The PNG reader gives one answer on every path: its seeds, and each of them with any one byte
// changed (an IDAT chunk's CRC, the row index, the image data, a chunk's length).
TEST(FuzzReplay, PngSeedsAndTheirOneByteDamageGiveOneAnswer) {
    const std::vector<krlfuzz::PngSeed> seeds = krlfuzz::PngSeedFiles();
    ASSERT_FALSE(seeds.empty());
    for (const krlfuzz::PngSeed& seed : seeds) {
        EXPECT_EQ(krlfuzz::RunPngRead(seed.file), "") << seed.name;
        if (seed.name != "rgba8-paeth-index-chunks" && seed.name != "rgb8-sub-index-cut")
            continue;
        for (size_t at = 8; at < seed.file.size(); ++at) {
            std::vector<uint8_t> f = seed.file;
            f[at] ^= static_cast<uint8_t>(at % 2 == 0 ? 0x01 : 0x80);
            EXPECT_EQ(krlfuzz::RunPngRead(f), "") << seed.name << ", byte " << at;
        }
    }
}
#endif

TEST(FuzzReplay, KeptCrashers) {
    namespace fs = std::filesystem;
    int replayed = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(KRL_FUZZ_CRASHERS_DIR)) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_regular_file() || name == "README.md")
            continue;
        const std::vector<uint8_t> bytes = krlgen::ReadFile(entry.path().string());
        if (name.rfind("opensave-", 0) == 0)
            EXPECT_EQ(krlfuzz::RunOpenSave(bytes), "") << name;
        else if (name.rfind("open-", 0) == 0)
            EXPECT_EQ(krlfuzz::RunOpen(bytes), "") << name;
#if KRL_FUZZ_PNG
        else if (name.rfind("png-", 0) == 0)
            EXPECT_EQ(krlfuzz::RunPngRead(bytes), "") << name;
#endif
        else
            ADD_FAILURE() << name << ": a crasher's name must begin with open-, opensave- or png-";
        ++replayed;
    }
    std::printf("replayed %d kept crasher(s)\n", replayed);
}

} // namespace
