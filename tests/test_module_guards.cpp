// What the module does for a careless host: a lock that gives no address, or an allocation
// that reports success without a buffer, is the buffer failure it is, not an open without
// cells or a save that writes nothing; a continue step
// without its start, after its finish or during the other transfer, and a start while a
// buffer is held, are refused with errBadParameters, touch neither the file nor the buffer,
// and leave every buffer freed exactly once by the finish steps.
#include "open_support.h"
#include "tests/support/scripted_presenter.h"
#include "save_support.h"

namespace {

using krl::ScriptedPresenter;
using krlgen::Trailer;
using krlopen::FileOnDisk;
using krlopen::RecordingSink;
using krltest::ModuleHost;
using krltest::TempDir;

// Three frames of 4 x 3 in one column: an image of 4 x 9 pixels.
const Trailer kSequence = krlref::AsSaved(krlgen::Geometry(4, 3, 0, 3));


// How the host's buffer services fail to give the module a buffer to work in.
enum class Broken { lock, allocation };

// The host's buffer services with a lock that answers null, or an allocation that reports
// success and gives no buffer; the rest stays the host's own, so its store counts every buffer.
class BrokenBufferHost : public ModuleHost {
public:
    explicit BrokenBufferHost(Broken broken) : broken_(broken) {}

protected:
    OSErr AllocateBuffer(int32 size, BufferID* id) override {
        if (broken_ == Broken::allocation)
            return resultOk; // and no buffer
        return ModuleHost::AllocateBuffer(size, id);
    }
    Ptr LockBuffer(BufferID id) override { return broken_ == Broken::lock ? nullptr : ModuleHost::LockBuffer(id); }

private:
    Broken broken_;
};

struct BufferCase {
    const char* name;
    Broken broken;
    OSErr allocateCode; // what the host's allocateProc returns along with its buffer
    int16 result;
};

const BufferCase kBufferCases[] = {
    {"a lock without an address", Broken::lock, resultOk, errOutOfMemory},
    {"a lock without an address after an allocation code of the host's", Broken::lock, -42, -42},
    {"an allocation reporting success without a buffer", Broken::allocation, resultOk, errOutOfMemory},
};

TEST(NoBufferToWorkIn, AnOpenFailsAtReadStartAndFreesWhatItWasGiven) {
    const FileOnDisk file(krlgen::MakeFile(kSequence));
    for (const BufferCase& c : kBufferCases) {
        SCOPED_TRACE(c.name);
        BrokenBufferHost host(c.broken);
        host.FailAllocate(c.allocateCode, true);
        RecordingSink sink(false);
        const krl::Outcome out = host.Open(file.fd(), sink);
        EXPECT_EQ(out.result, c.result);
        EXPECT_EQ(out.failedSelector, selectorReadStart);
        EXPECT_TRUE(sink.deliveries.empty());
        EXPECT_EQ(+host.record().data, nullptr);
        EXPECT_EQ(host.buffers().Frees(), host.buffers().Allocations()) << "read finish frees a buffer it was given";
        EXPECT_TRUE(krlsave::BuffersSettled(host.buffers()));
    }
}

TEST(NoBufferToWorkIn, ASaveFailsAtWriteStartWritesNothingAndFreesWhatItWasGiven) {
    for (const BufferCase& c : kBufferCases) {
        SCOPED_TRACE(c.name);
        ScriptedPresenter presenter;
        TempDir dir;
        BrokenBufferHost host(c.broken);
        host.AdoptRevert(krltest::RevertBlockFor(kSequence));
        host.FailAllocate(c.allocateCode, true);
        krlsave::ShapeSource shape(4, 9);
        const krlsave::SaveResult saved = krlsave::SaveToFile(host, dir, shape);
        EXPECT_EQ(saved.outcome.result, c.result);
        EXPECT_EQ(saved.outcome.failedSelector, selectorWriteStart);
        EXPECT_TRUE(saved.bytes.empty());
        EXPECT_TRUE(shape.requested.empty());
        EXPECT_TRUE(presenter.boxes.empty());
        EXPECT_EQ(host.buffers().Frees(), host.buffers().Allocations());
        EXPECT_TRUE(krlsave::BuffersSettled(host.buffers()));
    }
}

// ---- Steps out of order ----

// A step of a careless host: a selector and the result it must give. The two pseudo-selectors
// run a whole transfer's continue steps, each of which must succeed.
struct Step {
    int16 selector;
    int16 result;
};
constexpr int16 kReadAll = -1;  // read continue while data is non-null
constexpr int16 kWriteAll = -2; // write continue while data is non-null

constexpr Step Ok(int16 selector) { return {selector, resultOk}; }
constexpr Step Refused(int16 selector) { return {selector, errBadParameters}; }

const Step kOpen[] = {Ok(selectorReadPrepare), Ok(selectorReadStart)};
const Step kSave[] = {Ok(selectorWritePrepare), Ok(selectorWriteStart)};

struct Sequence {
    const char* name;
    std::vector<Step> steps;
    bool adoptRevert; // the host hands the sequence's revert block over first
    bool writes;      // some step writes the file legitimately
};

std::vector<Step> Then(const Step (&start)[2], std::initializer_list<Step> rest) {
    std::vector<Step> steps(start, start + 2);
    steps.insert(steps.end(), rest);
    return steps;
}

const std::vector<Sequence>& Sequences() {
    static const std::vector<Sequence> sequences = {
        {"read continue with no start", {Refused(selectorReadContinue)}, true, false},
        {"read continue with no start and no revert block", {Refused(selectorReadContinue)}, false, false},
        {"read continue after the closing call",
         Then(kOpen, {Ok(kReadAll), Refused(selectorReadContinue), Ok(selectorReadFinish)}), false, false},
        {"read continue after read finish",
         Then(kOpen, {Ok(selectorReadContinue), Ok(selectorReadFinish), Refused(selectorReadContinue)}), false, false},
        {"read start twice", Then(kOpen, {Refused(selectorReadStart), Ok(selectorReadFinish), Ok(selectorReadFinish)}),
         false, false},
        {"write continue with no start", {Refused(selectorWriteContinue)}, true, false},
        {"write continue with no start and no revert block", {Refused(selectorWriteContinue)}, false, false},
        {"write continue after the last frame",
         Then(kSave, {Ok(kWriteAll), Refused(selectorWriteContinue), Ok(selectorWriteFinish)}), true, true},
        {"write continue after write finish",
         Then(kSave, {Ok(kWriteAll), Ok(selectorWriteFinish), Refused(selectorWriteContinue)}), true, true},
        {"write start twice",
         Then(kSave, {Refused(selectorWriteStart), Ok(selectorWriteFinish), Ok(selectorWriteFinish)}), true, false},
        {"write start while an open holds its buffer",
         Then(kOpen, {Refused(selectorWriteStart), Ok(selectorReadFinish)}), false, false},
        {"read start while a save holds its buffer", Then(kSave, {Refused(selectorReadStart), Ok(selectorWriteFinish)}),
         true, false},
        {"write continue during an open", Then(kOpen, {Refused(selectorWriteContinue), Ok(selectorReadFinish)}), false,
         false},
        {"read continue during a save", Then(kSave, {Refused(selectorReadContinue), Ok(selectorWriteFinish)}), true,
         false},
    };
    return sequences;
}

TEST(CarelessHost, StepsOutOfOrderAreRefusedAndEveryBufferIsFreedOnce) {
    const std::vector<uint8_t> bytes = krlgen::MakeFile(kSequence);
    for (const Sequence& s : Sequences()) {
        SCOPED_TRACE(s.name);
        ScriptedPresenter presenter;
        TempDir dir;
        const std::string path = dir.File("sequence.krl");
        ASSERT_TRUE(krlgen::WriteFile(path, bytes));
        krltest::Fd fd = krltest::OpenReadWrite(path);
        ASSERT_GE(fd.get(), 0);
        ModuleHost host;
        FormatRecord& record = host.record();
        record.dataFork = fd.get();
        record.maxData = 1000000;
        krlsave::DescribeImage(record, 4, 9);
        if (s.adoptRevert)
            host.AdoptRevert(krltest::RevertBlockFor(kSequence));

        for (size_t i = 0; i < s.steps.size(); ++i) {
            const Step& step = s.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            if (step.selector == kReadAll || step.selector == kWriteAll) {
                const int16 selector = step.selector == kReadAll ? selectorReadContinue : selectorWriteContinue;
                for (int calls = 0; record.data != nullptr && calls < 100; ++calls)
                    ASSERT_EQ(host.Call(selector), resultOk);
                ASSERT_EQ(+record.data, nullptr);
                continue;
            }
            const int32 progress = static_cast<int32>(host.progress.size());
            EXPECT_EQ(host.Call(step.selector), step.result) << "selector " << step.selector;
            if (step.result == errBadParameters) {
                EXPECT_EQ(static_cast<int32>(host.progress.size()), progress) << "a refused step reports nothing";
            }
        }
        // A host that cleans up after itself whatever happened: both finish steps.
        EXPECT_EQ(host.Call(selectorReadFinish), resultOk);
        EXPECT_EQ(host.Call(selectorWriteFinish), resultOk);

        EXPECT_LE(host.buffers().Allocations(), 1) << "a refused start borrows nothing";
        EXPECT_EQ(host.buffers().Frees(), host.buffers().Allocations());
        EXPECT_TRUE(krlsave::BuffersSettled(host.buffers()));
        EXPECT_TRUE(presenter.boxes.empty()) << "a refused step shows no message";
        if (!s.writes) {
            EXPECT_TRUE(krlsave::SameBytes(krlgen::ReadFile(path), bytes)) << "the file is as it was";
        }
    }
}

} // namespace
