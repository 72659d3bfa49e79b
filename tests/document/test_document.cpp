// The document library: the document's bytes (PNG chunk and GIMP parasite), the sequence a
// revert block describes and its refusals by the module's grid rule, and the document of a new
// sequence, which the module saves into a file whose trailer holds those fields.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "document/document.h"
#include "platform/kinogrid.h"
#include "tools/krlgen.h"
#include "tests/save_support.h"
#include "document/sequence.h"
#include "tests/support/test_support.h"

namespace {

// Copies the revert block into a record through memcpy, because a byte vector promises no
// alignment for the record's fields. The fields are then read in the host's own byte order. The
// size check is an EXPECT because gtest's ASSERT macros can only be used in functions that return
// void.
TKinoRelle RecordOf(const krldoc::Document& doc) {
    TKinoRelle t;
    EXPECT_EQ(doc.revert.size(), sizeof t);
    std::memcpy(&t, doc.revert.data(), sizeof t);
    return t;
}

// ---- The document chunk ----

TEST(DocumentChunk, CodecKeepsEverythingAndRefusesWhatItDidNotWrite) {
    krldoc::Document doc;
    // The values run from 1 to 246 without wrapping, so all 36 bytes differ and a lost, doubled or
    // swapped byte shows in the comparison.
    for (uint8_t i = 0; i < 36; ++i)
        doc.revert.push_back(static_cast<uint8_t>(i * 7 + 1));
    // The first nudge has four different bytes, which shows a wrong byte order. The second is
    // negative, which shows a lost sign.
    doc.nudge = {static_cast<Fixed>(0x12345678), static_cast<Fixed>(-65536)};
    const std::vector<uint8_t> data = krldoc::EncodeDocumentChunk(doc);
    // The 48 bytes are 2 of version, 2 of block length, the 36 of the block and 4 for each of the
    // two nudges.
    ASSERT_EQ(data.size(), 48u);
    const auto back = krldoc::DecodeDocumentChunk(data);
    ASSERT_TRUE(back) << back.status().text();
    EXPECT_EQ(back->revert, doc.revert);
    EXPECT_EQ(back->nudge, doc.nudge);

    // Each row is the good chunk with one change, so exactly one check can refuse it. The last two
    // rows keep the length at 48 bytes to get past the size check, then alter the low byte of the
    // big-endian version (offset 1) or block length (offset 3).
    const struct {
        std::vector<uint8_t> data;
        const char* error;
    } bad[] = {
        {{}, "it holds 0 bytes"},
        {std::vector<uint8_t>(data.begin(), data.end() - 1), "it holds 47 bytes, expected 48"},
        {[&] { auto d = data; d.push_back(0); return d; }(), "it holds 49 bytes, expected 48"},
        {[&] { auto d = data; d[1] = 9; return d; }(), "unknown version 9"},
        {[&] { auto d = data; d[3] = 35; return d; }(), "its document information is 35 bytes, expected 36"},
    };
    for (const auto& b : bad) {
        const auto decoded = krldoc::DecodeDocumentChunk(b.data);
        EXPECT_FALSE(decoded);
        // The words are compared whole, so a change of wording in the decoder has to be made here
        // as well.
        EXPECT_EQ(decoded.status().text(), b.error);
    }
}

// ---- The GIMP parasite ----

TEST(Parasite, IsTheChunkThenTheArrangementAndRefusesWhatItDidNotWrite) {
    krldoc::Document doc;
    // The bytes count down from 200 to 165, all different; the expected head below relies on the
    // first two being 200 and 199.
    for (uint8_t i = 0; i < 36; ++i)
        doc.revert.push_back(static_cast<uint8_t>(200 - i));
    // The two nudges differ so that writing them in the wrong order would show in the expected
    // tail.
    doc.nudge = {static_cast<Fixed>(0x000A0000), static_cast<Fixed>(0x00C80000)};
    doc.arrangement = krldoc::Arrangement::layers;

    const std::vector<uint8_t> bytes = krldoc::EncodeParasite(doc);
    ASSERT_EQ(bytes.size(), krldoc::kParasiteBytes);
    const std::vector<uint8_t> chunk = krldoc::EncodeDocumentChunk(doc);
    // The arrangement is the one byte that follows the chunk, so without its last byte the
    // parasite must equal the chunk exactly. The document's bytes thus have one layout in both
    // carriers.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end() - 1), chunk);
    // Version 1, a block of 36, the block, the nudges big-endian, arrangement 1.
    const std::vector<uint8_t> head = {0, 1, 0, 36, 200, 199};
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 6), head);
    const std::vector<uint8_t> tail = {0x00, 0x0A, 0x00, 0x00, 0x00, 0xC8, 0x00, 0x00, 1};
    EXPECT_EQ(std::vector<uint8_t>(bytes.end() - 9, bytes.end()), tail);

    const auto back = krldoc::DecodeParasite(bytes);
    ASSERT_TRUE(back) << back.status().text();
    EXPECT_EQ(back->revert, doc.revert);
    EXPECT_EQ(back->nudge, doc.nudge);
    EXPECT_EQ(back->arrangement, krldoc::Arrangement::layers);

    // Only the arrangement changes here, and the result goes into a separate vector: the refusal
    // cases below still start from the bytes of the layers form.
    doc.arrangement = krldoc::Arrangement::grid;
    const std::vector<uint8_t> asGrid = krldoc::EncodeParasite(doc);
    EXPECT_EQ(asGrid.back(), 0);
    const auto grid = krldoc::DecodeParasite(asGrid);
    ASSERT_TRUE(grid) << grid.status().text();
    EXPECT_EQ(grid->arrangement, krldoc::Arrangement::grid);

    // The third row is a chunk one byte short with a 0 put after it. That 0 is read as a valid
    // arrangement, which leaves 47 bytes for the chunk, so the refusal has to come from the
    // chunk's own size check. The second and fourth rows spoil the arrangement and the version by
    // themselves.
    const struct {
        std::vector<uint8_t> bytes;
        const char* error;
    } bad[] = {
        {{}, "it holds 0 bytes"},
        {[&] { auto b = bytes; b.back() = 2; return b; }(), "unknown frame arrangement 2"},
        {[&] { auto b = chunk; b.pop_back(); b.push_back(0); return b; }(), "it holds 47 bytes, expected 48"},
        {[&] { auto b = bytes; b[1] = 2; return b; }(), "unknown version 2"},
    };
    for (const auto& b : bad) {
        const auto decoded = krldoc::DecodeParasite(b.bytes);
        EXPECT_FALSE(decoded) << b.error;
        EXPECT_EQ(decoded.status().text(), b.error);
    }
}

// ---- A new sequence and its geometry ----

struct Shape {
    // The first four fields are the arguments of NewSequenceDocument in their order. The grid
    // fields have defaults so that the refusal table, whose shapes get no grid, can leave them
    // out.
    int32 width, frameHeight, numFrames, framesPerSec;
    int16 rows = 0, columns = 0; // the grid the module derives
};

TEST(NewSequenceDocument, IsTheBlockReadStartLeavesWithTheGridTheModuleDerives) {
    // A column holds at most 30000 lines, so frames of 240 lines go 125 to a column. 125 frames
    // still fit one column, while 126 need two, and the rows are then evened out to 63 instead of
    // 125 and 1. 251 frames need three columns of 84 rows, which leaves one of the 252 cells
    // empty. Frames of 30000 lines take a column each.
    const Shape shapes[] = {
        {16, 240, 100, 25, 100, 1}, {16, 240, 125, 25, 125, 1}, {16, 240, 126, 25, 63, 2},
        {16, 240, 251, 30, 84, 3},  {3, 128, 1000, 0, 200, 5},  {4, 7500, 5, 1, 3, 2},
        {2, 30000, 3, 24, 1, 3},
    };
    for (const Shape& c : shapes) {
        SCOPED_TRACE(std::to_string(c.numFrames) + " frames of " + std::to_string(c.width) + " x " +
                     std::to_string(c.frameHeight));
        const auto doc = krldoc::NewSequenceDocument(c.width, c.frameHeight, c.numFrames, c.framesPerSec);
        ASSERT_TRUE(doc) << doc.status().text();
        const TKinoRelle t = RecordOf(*doc);
        EXPECT_EQ(static_cast<uint32_t>(t.signature), 0x52616E64u);
        EXPECT_EQ(t.numFrames, c.numFrames);
        // The duration is in milliseconds, rounded down: 251 frames at 30 a second give 251000 /
        // 30 = 8366. A rate of 0 is accepted and gives a duration of 0, so it must not reach the
        // division.
        EXPECT_EQ(t.duration, c.framesPerSec > 0 ? c.numFrames * 1000 / c.framesPerSec : 0);
        EXPECT_EQ(t.width, c.width);
        EXPECT_EQ(t.height, c.frameHeight);
        EXPECT_EQ(t.leading, 0);
        EXPECT_EQ(t.framesPerSec, c.framesPerSec);
        // In spite of its name, this is the gap between neighbouring columns, as the image width
        // and the cells' left edges below show. Rows follow each other without a gap.
        EXPECT_EQ(t.vskip, 10);
        EXPECT_EQ(t.rows, c.rows);
        EXPECT_EQ(t.columns, c.columns);
        EXPECT_EQ(std::vector<char>(t.spare, t.spare + 10), std::vector<char>(10, 0));
        // Both nudges of a new document start at 1.0 in 16.16 fixed point.
        EXPECT_EQ(doc->nudge[0], 0x10000);
        EXPECT_EQ(doc->nudge[1], 0x10000);

        // The sequence is rebuilt from the block alone, so everything checked from here on must be
        // derivable from those 36 bytes.
        const auto s = krldoc::SequenceFromRevert(doc->revert);
        ASSERT_TRUE(s) << s.status().text();
        const krl::ImageHeader image = s->Image();
        EXPECT_TRUE(image.IsRgba8());
        // The gaps lie only between columns, one fewer than there are columns: three columns of 16
        // pixels make 48 + 20 = 68.
        EXPECT_EQ(image.width, c.width * c.columns + 10 * (c.columns - 1));
        EXPECT_EQ(image.height, c.frameHeight * c.rows);
        EXPECT_EQ(s->FrameBytes(), int64_t{c.width} * c.frameHeight * 4);
        // Only real frames take up room in the file; empty cells of the grid do not. After the
        // frames comes a trailer block of 64 bytes for each pixel of width: 100 frames of 16 x 240
        // make 1536000 + 1024 bytes.
        EXPECT_EQ(s->ExpectedFileBytes(), c.numFrames * s->FrameBytes() + int64_t{c.width} * 64);
        // Every cell, the empty ones after the last frame included, where the module puts it.
        for (int32 k = 0; k < int32{c.rows} * c.columns; ++k) {
            const Rect cell = s->CellOf(k);
            // Frames run along a row first and then down. With three columns of 16 pixels, frame 4
            // stands in column 1 of row 1, at left 26 and top 240.
            ASSERT_EQ(s->FrameLeft(k), k % c.columns * (c.width + 10)) << "frame " << k;
            ASSERT_EQ(s->FrameTop(k), k / c.columns * c.frameHeight) << "frame " << k;
            ASSERT_EQ(cell.right - cell.left, c.width) << "frame " << k;
            ASSERT_EQ(cell.bottom - cell.top, c.frameHeight) << "frame " << k;
            // CellIndexOf must undo CellOf for the empty cells too, not only for those that hold a
            // frame.
            ASSERT_EQ(s->CellIndexOf(cell), k);
        }
        EXPECT_LE(s->CellOf(int32{c.rows} * c.columns - 1).right, image.width);
    }
}

TEST(NewSequenceDocument, RefusesWhatTheModuleWouldNotOpenInTheWordsOfItsRefusal) {
    // Several rows sit just past a limit. 32767 x 125 + 1 frames need one column too many, and two
    // columns of 20000 pixels with their gap make 40010. 32767 x 20000 pixels of 4 bytes are
    // 2621360000 bytes, more than a signed 32-bit count can hold. The last three rows fail because
    // a 16-bit trailer field, or one that takes no negative rate, cannot state the value.
    const struct {
        Shape shape;
        const char* why;
    } refused[] = {
        {{0, 10, 5, 25}, "its frames would be 0 pixels wide; a frame is at least 1 pixel wide"},
        {{10, 0, 5, 25}, "its frames would be 0 lines high (height 0); a frame is at least 1 line high"},
        {{10, 30001, 5, 25}, "its frames would be 30001 lines high (height 30001); a grid column holds at most 30000 lines"},
        {{10, 10, 0, 25}, "its frame count is 0; a sequence holds at least 1 frame"},
        {{1, 240, 32767 * 125 + 1, 25},
         "its 4095876 frames would need 32768 grid columns of 125 frames; a grid holds at most 32767 columns"},
        {{20000, 240, 126, 25},
         "its grid would be 40010 pixels wide (2 columns of frames 20000 pixels wide); an image holds at most 32767"},
        {{32767, 20000, 1, 25},
         "its frames would be 2621360000 bytes each (32767 x 20000 pixels); the module reads at most 2147483647 bytes a frame"},
        {{40000, 10, 5, 25}, "frames 40000 pixels wide do not fit a trailer (at most 32767)"},
        {{10, 40000, 5, 25}, "frames 40000 lines high do not fit a trailer (at most 32767)"},
        {{10, 10, 5, -1}, "a frame rate of -1 does not fit a trailer (0 to 32767)"},
    };
    for (const auto& c : refused) {
        const auto doc =
            krldoc::NewSequenceDocument(c.shape.width, c.shape.frameHeight, c.shape.numFrames, c.shape.framesPerSec);
        ASSERT_FALSE(doc) << c.why;
        EXPECT_EQ(doc.status().text(), c.why);
    }
    // The refusals that a trailer can state are the ones a file with that trailer gets.
    for (const auto& c : refused) {
        // These shapes have no trailer to compare with: the casts below would turn a width of
        // 40000 into -25536, and the refusal would then be about another number.
        if (c.shape.width > INT16_MAX || c.shape.frameHeight > INT16_MAX || c.shape.framesPerSec < 0)
            continue;
        const krlgen::Trailer t = krlgen::Geometry(static_cast<int16_t>(c.shape.width),
                                                   static_cast<int16_t>(c.shape.frameHeight), 0, c.shape.numFrames);
        const std::vector<uint8_t> block = krlgen::TrailerBlock(t);
        // The trailer is the last 36 bytes of its block, hence the tail of the span. Equal words
        // here mean that a new document and an opened file are refused by one rule.
        EXPECT_EQ(krldoc::RefusalReason(1 << 20, std::span(block).last(36)), c.why);
    }
}

// ---- The refusals agree with the module's rule ----

TEST(RefusalReason, IsGivenForExactlyTheTrailersTheGridRuleRefuses) {
    // The values lie on and around the limits, with zero and negative ones among them. 125 frames
    // of 240 lines fill one column and 126 do not; 4095875 is 32767 columns of 125, and 983010000
    // is 32767 columns of 30000 one-line frames. The four lists make 4320 trailers.
    const int16 widths[] = {-1, 0, 1, 2, 1637, 3278, 16383, 16384, 32767};
    const int16 heights[] = {-30000, -1, 0, 1, 239, 240, 29999, 30000, 30001, 32767};
    const int16 leadings[] = {0, 1, -1, 32767};
    const int32 frames[] = {-1, 0, 1, 2, 125, 126, 4095875, 4095876, 32767, 32768, 983010000, INT32_MAX};
    int accepted = 0, refused = 0;
    for (int16 w : widths)
        for (int16 h : heights)
            for (int16 l : leadings)
                for (int32 n : frames) {
                    const krlgen::Trailer t = krlgen::Geometry(w, h, l, n);
                    TKinoRelle record;
                    // The sweep sets only five fields, so the others are cleared first; otherwise
                    // the rule would be handed indeterminate values.
                    std::memset(&record, 0, sizeof record);
                    record.signature = static_cast<int32>(t.signature);
                    record.numFrames = n;
                    record.width = w;
                    record.height = h;
                    record.leading = l;
                    KinoGrid grid;
                    // The module's own rule is the reference. It reads the record in memory, while
                    // RefusalReason reads the encoded trailer with the same figures, so the
                    // decoding of the trailer is compared as well.
                    const bool ok = KinoGridOf(&record, &grid) != 0;
                    const std::vector<uint8_t> block = krlgen::TrailerBlock(t);
                    const std::string why = krldoc::RefusalReason(int64_t{1} << 40, std::span(block).last(36));
                    // An empty reason means accepted, so the two sides must agree on every
                    // combination; the message names the first one on which they differ.
                    ASSERT_EQ(why.empty(), ok) << w << " x " << h << " + " << l << ", " << n << " frames: " << why;
                    // These general words must not come up anywhere in the sweep: a refusal has to
                    // name the figure that is wrong.
                    ASSERT_NE(why, "its grid does not fit an image") << w << " x " << h << " + " << l << ", " << n;
                    (ok ? accepted : refused)++;
                }
    // The sweep reaches both sides of the rule.
    EXPECT_GT(accepted, 0);
    // Agreement alone would also hold if every trailer were accepted or every one refused, so both
    // counts are needed to give the sweep its meaning.
    EXPECT_GT(refused, 0);
}

TEST(SequenceFromRevert, RefusesABlockNoHostCanWalkAndLeavesTheRestToTheModule) {
    // The starting point is a grid of 3 rows and 2 columns with a gap of 10: six cells for five
    // frames. The cases below depend on these figures.
    const auto doc = krldoc::NewSequenceDocument(4, 7500, 5, 25);
    ASSERT_TRUE(doc) << doc.status().text();
    ASSERT_TRUE(krldoc::SequenceFromRevert(doc->revert));
    // Each call starts from a fresh copy of the good record, so a case differs from it only in
    // what its own change sets.
    auto with = [&](auto change) {
        TKinoRelle t = RecordOf(*doc);
        change(t);
        std::vector<uint8_t> block(sizeof t);
        std::memcpy(block.data(), &t, sizeof t);
        return block;
    };
    const std::string notAGrid = "the document information does not describe a grid of frames";
    // A grid is refused when it cannot be walked or does not fit an image, not when it merely
    // differs from what the module would derive. Four rows give eight cells and a height of
    // exactly 30000, which is taken. Two rows give four cells for five frames, which is refused. A
    // width of 16380 makes 2 x 16380 + 10 = 32770 pixels, past the 32767 an image holds.
    const struct {
        const char* name;
        std::vector<uint8_t> block;
        std::string error; // empty: the host takes it, the module judges it at save time
    } cases[] = {
        {"another signature", with([](TKinoRelle& t) { t.signature = 0x72616E64; }), ""},
        {"no gap", with([](TKinoRelle& t) { t.vskip = 0; }), ""},
        {"one row more", with([](TKinoRelle& t) { t.rows = 4; }), ""},
        {"fewer cells than frames", with([](TKinoRelle& t) { t.rows = 2; }), notAGrid},
        {"no columns", with([](TKinoRelle& t) { t.columns = 0; }), notAGrid},
        {"no frames", with([](TKinoRelle& t) { t.numFrames = 0; }), notAGrid},
        {"a negative gap", with([](TKinoRelle& t) { t.vskip = -1; }), notAGrid},
        {"a frame too high", with([](TKinoRelle& t) { t.height = 30001; }), notAGrid},
        {"an image too wide", with([](TKinoRelle& t) { t.width = 16380; }), notAGrid},
        {"35 bytes", std::vector<uint8_t>(doc->revert.begin(), doc->revert.end() - 1),
         "the module kept 35 bytes of document information, not 36"},
    };
    for (const auto& c : cases) {
        const auto s = krldoc::SequenceFromRevert(c.block);
        if (c.error.empty()) {
            EXPECT_TRUE(s) << c.name << ": " << s.status().text();
        } else {
            EXPECT_FALSE(s) << c.name;
            EXPECT_EQ(s.status().text(), c.error) << c.name;
        }
    }
}

// ---- Whether a file holds the frames an open or a preview reads ----

// Every length of the frame area, the trailer block put back after it, against the module's
// own open of that file: the check passes for all frames exactly when the module reads them
// all, and for the first exactly when the module delivers frame 1. In the second shape the
// trailer block outweighs all frames, so a file with no frame area at all still opens.
TEST(CheckFileHolds, AgreesWithTheModulesOpenAtEveryLength) {
    // The lengths compared are those of the whole file, trailer block included. In the first shape
    // a frame is 2 x 17 x 4 = 136 bytes, so the first frame needs a file of 136 bytes and all five
    // need 680. In the second a frame is 16 bytes and all three need 48. The flags say which
    // partial outcomes each shape must produce.
    const struct {
        krlgen::Trailer t;
        bool someHoldFirstOnly, someHoldNone;
    } shapes[] = {{krlgen::Geometry(2, 17, 0, 5), true, true}, {krlgen::Geometry(4, 1, 0, 3), false, false}};
    krltest::TempDir dir;
    for (const auto& [t, someHoldFirstOnly, someHoldNone] : shapes) {
        const std::vector<uint8_t> file = krlgen::MakeFile(t);
        const std::vector<uint8_t> block = krlgen::TrailerBlock(t);
        const int64_t area = krlgen::FrameBytes(t) * t.numFrames;
        int heldAll = 0, heldFirstOnly = 0, heldNone = 0;
        for (int64_t kept = 0; kept <= area; ++kept) {
            // The frame bytes are cut at the end and the whole trailer block is put back, so the
            // trailer stays readable at every length and only the amount of data changes.
            std::vector<uint8_t> cut(file.begin(), file.begin() + kept);
            cut.insert(cut.end(), block.begin(), block.end());
            const auto size = static_cast<int64_t>(cut.size());
            const std::string what = std::to_string(t.width) + " x " + std::to_string(t.height) + ", " +
                                     std::to_string(size) + " bytes";
            const krl::Status all = krldoc::CheckFileHolds(size, std::span(cut).last(36), krldoc::FramesNeeded::all);
            const krl::Status first =
                krldoc::CheckFileHolds(size, std::span(cut).last(36), krldoc::FramesNeeded::first);

            // A new host for every length keeps its progress list to this one open; reports left
            // from an earlier length would make the first frame look delivered.
            krltest::ModuleHost host;
            krl::Image image;
            const krl::Outcome out = krltest::OpenBytes(host, dir, cut, image);
            // Every cell read reports progress, the failing one too.
            const bool firstDelivered = out.result == resultOk || host.progress.size() > 1;
            ASSERT_EQ(all.ok(), out.result == resultOk) << what << ": " << all.text();
            ASSERT_EQ(first.ok(), firstDelivered) << what << ": " << first.text();
            if (!all.ok()) {
                // The refusal must name the real file size and the frame count of the trailer,
                // whichever frame is the first one missing.
                ASSERT_NE(all.text().find("the file is " + std::to_string(size) + " bytes long, too short for its " +
                                          std::to_string(t.numFrames) + " frames"),
                          std::string::npos)
                    << what << ": " << all.text();
            }
            (all.ok() ? heldAll : first.ok() ? heldFirstOnly : heldNone)++;
        }
        EXPECT_GT(heldAll, 0);
        // These counts prove that the loop met the cases it is meant to tell apart. Without them a
        // shape that always holds all its frames would pass without testing the boundary for the
        // first frame.
        EXPECT_EQ(heldFirstOnly > 0, someHoldFirstOnly);
        EXPECT_EQ(heldNone > 0, someHoldNone);
    }
}

TEST(CheckFileHolds, RefusesATrailerTheModuleRefusesWithItsReasonAndAShortFileWithoutReadingIt) {
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
    } refused[] = {
        {"no frames", krlgen::TrailerBlock(krlgen::Geometry(16, 12, 0, 0))},
        {"frames of 30001 lines", krlgen::TrailerBlock(krlgen::Geometry(1, 30001, 0, 1))},
        {"no trailer", std::vector<uint8_t>(1000, 'x')},
        {"shorter than a trailer", std::vector<uint8_t>(35, 0)},
    };
    for (const auto& c : refused) {
        const auto size = static_cast<int64_t>(c.bytes.size());
        // Asking a span for more elements than it has is undefined behaviour, so a file under 36
        // bytes is passed on with an empty span, and its size tells the rest.
        const std::span<const uint8_t> last = size >= 36 ? std::span(c.bytes).last(36) : std::span<const uint8_t>();
        const std::string why = krldoc::RefusalReason(size, last);
        ASSERT_FALSE(why.empty()) << c.name;
        for (krldoc::FramesNeeded needed : {krldoc::FramesNeeded::first, krldoc::FramesNeeded::all}) {
            // An unusable trailer is refused before the number of frames needed matters, so both
            // needs must give the same words.
            const krl::Status s = krldoc::CheckFileHolds(size, last, needed);
            EXPECT_FALSE(s.ok()) << c.name;
            EXPECT_EQ(s.text(), "the format module refuses it: " + why) << c.name;
        }
    }

    // 1,036 bytes whose trailer claims one frame of 32767 x 16383: the module accepts the
    // trailer and would borrow 2 GB for the frame.
    std::vector<uint8_t> claim(1000, 0);
    // This is the bare trailer of 36 bytes, not the padded block, which keeps the file at 1036
    // bytes. The frame it claims is 32767 x 16383 x 4 = 2147287044 bytes, still under the module's
    // limit of 2147483647, so only the comparison with the file size can refuse it.
    const std::vector<uint8_t> trailer = krlgen::EncodeTrailer(krlgen::Geometry(32767, 16383, 0, 1));
    claim.insert(claim.end(), trailer.begin(), trailer.end());
    ASSERT_EQ(claim.size(), 1036u);
    ASSERT_EQ(krldoc::RefusalReason(1036, std::span(claim).last(36)), "");
    for (krldoc::FramesNeeded needed : {krldoc::FramesNeeded::first, krldoc::FramesNeeded::all}) {
        // With a single frame the two needs ask for the same bytes, so both must give the refusal
        // for the first frame.
        const krl::Status s = krldoc::CheckFileHolds(1036, std::span(claim).last(36), needed);
        EXPECT_EQ(s.text(), "the file is 1036 bytes long, too short for its first frame: its trailer says frames of "
                            "32767 x 16383 pixels, 2147287044 bytes each");
    }
    // Five frames of 16 x 12 need 3840 bytes in all, however much of them the trailer block is.
    const std::vector<uint8_t> five = krlgen::TrailerBlock(krlgen::Geometry(16, 12, 0, 5));
    // The zeros and the block together make 3839 bytes, one fewer than the five frames of 768
    // bytes need. That is ample for the first frame and just too short for all.
    std::vector<uint8_t> cut(3839 - five.size(), 0);
    cut.insert(cut.end(), five.begin(), five.end());
    EXPECT_TRUE(krldoc::CheckFileHolds(3839, std::span(cut).last(36), krldoc::FramesNeeded::first).ok());
    EXPECT_EQ(krldoc::CheckFileHolds(3839, std::span(cut).last(36), krldoc::FramesNeeded::all).text(),
              "the file is 3839 bytes long, too short for its 5 frames: its trailer says frames of 16 x 12 pixels, "
              "768 bytes each, 3840 bytes in all");
    // Only the stated size grows by one byte; the trailer still comes from the shorter buffer.
    // This puts the boundary at exactly 3840, where the file counts as holding all its frames.
    EXPECT_TRUE(krldoc::CheckFileHolds(3840, std::span(cut).last(36), krldoc::FramesNeeded::all).ok());
}

// ---- Saved by the module ----

TEST(NewSequenceDocument, TheModuleSavesItIntoAFileWhoseTrailerHoldsItsFields) {
    // Five frames in a grid of 3 rows and 2 columns leave one cell empty, so the save also shows
    // what happens to a cell without a frame.
    const auto doc = krldoc::NewSequenceDocument(4, 7500, 5, 12);
    ASSERT_TRUE(doc) << doc.status().text();
    const auto s = krldoc::SequenceFromRevert(doc->revert);
    ASSERT_TRUE(s) << s.status().text();
    const krl::ImageHeader image = s->Image();

    krltest::TempDir dir;
    krltest::ModuleHost host;
    // The block has to be with the host before the save. The source below is given only the size
    // of the image, 18 x 22500, from which the frame count, the rate and the gap could not be
    // told.
    host.AdoptRevert(doc->revert);
    krlsave::ShapeSource source(image.width, image.height);
    const krlsave::SaveResult saved = krlsave::SaveToFile(host, dir, source);
    ASSERT_EQ(saved.outcome.result, resultOk);
    // One request for each frame: the sixth cell of the grid is empty and must not be asked for.
    EXPECT_EQ(source.requested.size(), 5u);
    // The file is five frames of 4 x 7500 x 4 = 120000 bytes and a trailer block of 256, 600256
    // bytes in all.
    ASSERT_EQ(static_cast<int64_t>(saved.bytes.size()), s->ExpectedFileBytes());

    // The fields are read back from the last 36 bytes of the saved file, so they are what the
    // module wrote and not what the document was given.
    const krlgen::Trailer t = krlgen::DecodeTrailer(saved.bytes.data() + saved.bytes.size() - 36);
    EXPECT_EQ(t.signature, 0x52616E64u);
    EXPECT_EQ(t.numFrames, 5);
    // The division rounds down: 5000 / 12 gives 416 milliseconds.
    EXPECT_EQ(t.duration, 5 * 1000 / 12);
    EXPECT_EQ(t.width, 4);
    EXPECT_EQ(t.height, 7500);
    EXPECT_EQ(t.leading, 0);
    EXPECT_EQ(t.framesPerSec, 12);
    EXPECT_EQ(t.vskip, 10);
    EXPECT_EQ(t.rows, 3);
    EXPECT_EQ(t.columns, 2);
    EXPECT_EQ(std::vector<uint8_t>(t.spare, t.spare + 10), std::vector<uint8_t>(10, 0));
    // The file is one the module opens again, by the same rule.
    EXPECT_EQ(krldoc::RefusalReason(static_cast<int64_t>(saved.bytes.size()),
                                    std::span(saved.bytes).last(36)),
              "");
}

} // namespace
