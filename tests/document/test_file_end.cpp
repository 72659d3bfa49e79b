// A file's end read on an open descriptor, the policy for a trailer the module refuses, and
// read start alone, against the module itself: the module refuses exactly the trailers the
// policy has words for, and a host refuses before the module only a file the module would
// accept but that cannot hold the frames read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <span>

#include "document/file_end.h"
#include "hostlib/read_start.h"
#include "hostlib/results.h"
#include "document/sequence.h"
#include "tests/support/test_support.h"

namespace {

using krldoc::FileEnd;
using krldoc::FramesNeeded;
using krlgen::Geometry;

std::vector<uint8_t> Joined(std::vector<uint8_t> head, const std::vector<uint8_t>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool refused;          // the module refuses the trailer
    const char* tooShortFor; // what the file is too short for, when it is ("" when not)
};

std::vector<Case> Cases() {
    const krlgen::Trailer fiveFrames = Geometry(16, 12, 0, 5); // 768 bytes a frame, a block of 1024
    return {
        {"whole file", krlgen::MakeFile(Geometry(4, 3, 1, 5)), false, ""},
        {"3 of 5 frames", Joined(std::vector<uint8_t>(3 * 768, 7), krlgen::TrailerBlock(fiveFrames)), false,
         "the file is 3328 bytes long, too short for its 5 frames"},
        {"a frame of 2 GB in 1036 bytes",
         Joined(std::vector<uint8_t>(1000, 0), krlgen::EncodeTrailer(Geometry(32767, 16383, 0, 1))), false,
         "the file is 1036 bytes long, too short for its first frame"},
        {"no frames", krlgen::TrailerBlock(Geometry(16, 12, 0, 0)), true, ""},
        {"frames of 30001 lines", krlgen::TrailerBlock(Geometry(1, 30001, 0, 1)), true, ""},
        {"no trailer", std::vector<uint8_t>(1000, 'x'), true, ""},
        {"shorter than a trailer", std::vector<uint8_t>(35, 'R'), true, ""},
        {"empty", {}, true, ""},
    };
}

TEST(FileEnd, IsReadOnTheOpenDescriptorWithoutMovingIt) {
    krltest::TempDir dir;
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File("end.krl");
        ASSERT_TRUE(krlgen::WriteFile(path, c.bytes));
        const krltest::Fd fd = krltest::OpenRead(path);
        ASSERT_EQ(::lseek(fd.get(), 3, SEEK_SET), 3);
        const krl::Expected<FileEnd> end = krldoc::ReadFileEnd(fd.get());
        ASSERT_TRUE(end) << end.status().text();
        EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 3);
        EXPECT_EQ(end->bytes, static_cast<int64_t>(c.bytes.size()));
        const std::vector<uint8_t> last =
            c.bytes.size() >= 36 ? std::vector<uint8_t>(c.bytes.end() - 36, c.bytes.end()) : std::vector<uint8_t>();
        EXPECT_EQ(end->last, last);
    }
}

TEST(FileEnd, APipeOrAShortReadIsNotAnEnd) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const krltest::Fd reading(ends[0]), writing(ends[1]);
    const krl::Expected<FileEnd> pipe = krldoc::ReadFileEnd(reading.get());
    ASSERT_FALSE(pipe);
    EXPECT_EQ(pipe.status().text(), "not a regular file");

    const krl::Expected<FileEnd> gone = krldoc::ReadFileEnd(1000, [](int64_t, std::span<uint8_t>) { return false; });
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.status().text(), "the file cannot be read");
    bool asked = false;
    const krl::Expected<FileEnd> tiny = krldoc::ReadFileEnd(20, [&](int64_t, std::span<uint8_t>) { return asked = true; });
    ASSERT_TRUE(tiny);
    EXPECT_FALSE(asked) << "a file shorter than a trailer has no last 36 bytes to read";
    EXPECT_TRUE(tiny->last.empty());
}

// The module is the judge: read start alone accepts exactly the files whose trailer the policy
// finds no words against, a refused one is told in RefusalReason's words, and only a file too
// short for the frames read is refused before the module.
TEST(FileEndPolicy, TheModuleJudgesTheTrailerAndTheWordsAreRefusalReasons) {
    krltest::TempDir dir;
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File("judged.krl");
        ASSERT_TRUE(krlgen::WriteFile(path, c.bytes));
        const krltest::Fd fd = krltest::OpenRead(path);
        const krl::Expected<FileEnd> end = krldoc::ReadFileEnd(fd.get());
        ASSERT_TRUE(end) << end.status().text();
        const std::string why = krldoc::TrailerRefusal(end);
        EXPECT_EQ(why, krldoc::RefusalReason(end->bytes, end->last));
        EXPECT_EQ(why.empty(), !c.refused) << why;

        const krl::ReadStart start = krl::RunReadStart(krltest::TheModule().entry(), fd.get());
        EXPECT_EQ(start.accepted, !c.refused) << krl::ResultText(start.outcome.result);
        EXPECT_EQ(start.outcome.failedSelector, selectorReadStart);
        if (c.refused) {
            EXPECT_NE(start.outcome.result, resultOk);
            EXPECT_EQ(krldoc::OpenFailure(end, krl::ResultText(start.outcome.result)), why);
        } else {
            // The buffer was refused, so not even a 2 GB frame was held.
            EXPECT_EQ(start.outcome.result, errOutOfMemory);
            const auto s = krldoc::SequenceFromRevert(start.revert);
            ASSERT_TRUE(s) << s.status().text();
            EXPECT_EQ(start.image.width, s->ImageWidth());
            EXPECT_EQ(start.image.height, s->ImageHeight());
            EXPECT_EQ(krldoc::OpenFailure(end, krl::ResultText(errReadFailed)), krl::ResultText(errReadFailed));
        }

        // Before the module, only a file too short for the frames read is refused.
        const krl::Status all = krldoc::CheckBeforeModule(end, FramesNeeded::all);
        const std::string shortFor = c.tooShortFor;
        EXPECT_EQ(all.ok(), shortFor.empty()) << all.text();
        if (!shortFor.empty()) {
            EXPECT_EQ(all.text().rfind(shortFor, 0), 0u) << all.text();
        }
        const krl::Status first = krldoc::CheckBeforeModule(end, FramesNeeded::first);
        EXPECT_EQ(first.ok(), shortFor.find("first frame") == std::string::npos) << first.text();

        // Without a module the same trailers are refused, in the same words.
        const krl::Status alone = krldoc::CheckFileHolds(end->bytes, end->last, FramesNeeded::all);
        EXPECT_EQ(alone.text(), c.refused ? std::string(krldoc::kModuleRefusesIt) + why : all.text());
    }
}

TEST(FileEndPolicy, AnEndNotReadJudgesNothing) {
    const krl::Expected<FileEnd> unread = krl::Status::Failed("the file cannot be read");
    EXPECT_TRUE(krldoc::CheckBeforeModule(unread, FramesNeeded::all).ok());
    EXPECT_EQ(krldoc::TrailerRefusal(unread), "");
    EXPECT_EQ(krldoc::OpenFailure(unread, krl::ResultText(errCannotRead)), krl::ResultText(errCannotRead));
}

} // namespace
