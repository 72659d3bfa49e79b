// The module's two boxes as a host sees them through the entry point: the About box (the
// dialog built from its template, its placement, and the input that closes it) and the
// invalid-image message (its texts and style, and exactly when it appears).
#include <krlwin.h>

#include <string>
#include <vector>

#include "tests/support/scripted_presenter.h"
#include "resources/resource_texts.h"
#include "tests/support/test_support.h"

namespace {

using krl::BoxSeen;
using krl::ScriptedInput;
using krl::ScriptedPresenter;
using krltest::ModuleHost;

// A host window on the default 640 x 480 screen.
class HostWindow {
public:
    explicit HostWindow(RECT rect) {
        // The window is made without an owner of its own and lives as long as this object, so its
        // handle stays valid for every call a test makes while the object is in scope.
        window_ = krlwin_CreateWindow(nullptr, &rect);
        EXPECT_NE(window_, nullptr);
    }
    ~HostWindow() { krlwin_DestroyWindow(window_); }
    HostWindow(const HostWindow&) = delete;
    HostWindow& operator=(const HostWindow&) = delete;
    HWND get() const { return window_; }
    uint16 word() const { return static_cast<uint16>(reinterpret_cast<uintptr_t>(window_)); }

private:
    HWND window_;
};

// ---- About box ----

TEST(AboutBox, FirstCallShowsTheDialogCentredOverTheHostWindowAndLeavesNoTrace) {
    HostWindow owner(RECT{100, 100, 500, 400});
    ScriptedPresenter presenter({ScriptedInput::Enter()});
    ModuleHost host;
    host.platform().hwnd = owner.word();

    // The slot is filled with a seed before the call, so getting the seed back means the module
    // wrote nothing. Without state the call also leaves the state slot null and asks for no
    // handles.
    EXPECT_EQ(host.CallAbout(), host.resultSlotSeed) << "the result slot is not written";
    EXPECT_EQ(host.stateSlot(), nullptr);
    EXPECT_EQ(host.handles().Requests(), 0);

    ASSERT_EQ(presenter.boxes.size(), 1u);
    const BoxSeen& box = presenter.boxes[0];
    EXPECT_EQ(box.kind, krlwinDialogBox);
    EXPECT_EQ(box.owner, owner.get());
    // The owner is 400 x 300 at 100, 100, so the box sits at 100 + (400 - 250) / 2 = 175 and 100 +
    // (300 - 184) / 2 = 158.
    EXPECT_EQ(box.rect.left, 175);
    EXPECT_EQ(box.rect.top, 158);
    // A horizontal dialog unit is a quarter of the base width and a vertical one an eighth of the
    // base height: 125 * 8 / 4 = 250 and 92 * 16 / 8 = 184.
    EXPECT_EQ(box.rect.right - box.rect.left, 250) << "125 dialog units at 8-pixel base units";
    EXPECT_EQ(box.rect.bottom - box.rect.top, 184) << "92 dialog units at 16-pixel base units";
    EXPECT_TRUE(box.ended);
    EXPECT_EQ(box.result, 0);
    EXPECT_EQ(presenter.MessageBoxes().size(), 0u);
}

TEST(AboutBox, WithStatePresentTheDispatcherShowsItAndAnswersOk) {
    HostWindow owner(RECT{20, 40, 620, 440});
    ScriptedPresenter presenter({ScriptedInput::Enter()});
    ModuleHost host;
    host.platform().hwnd = owner.word();
    // This call makes the module allocate its state. With the state there, the About call does
    // write the result slot, so the answer below is resultOk and not the seed.
    ASSERT_EQ(host.Call(selectorReadPrepare), resultOk);
    ASSERT_NE(host.stateSlot(), nullptr);

    EXPECT_EQ(host.CallAbout(), resultOk);
    ASSERT_EQ(presenter.Dialogs().size(), 1u);
    const BoxSeen box = presenter.Dialogs()[0];
    EXPECT_EQ(box.owner, owner.get());
    // The owner is 600 x 400 here, which puts the box at 20 + 175 = 195 and 40 + 108 = 148.
    EXPECT_EQ(box.rect.left, 20 + (600 - 250) / 2);
    EXPECT_EQ(box.rect.top, 40 + (400 - 184) / 2);
    EXPECT_TRUE(box.ended);
}

TEST(AboutBox, TheDialogIsBuiltFromTemplate16000) {
    HostWindow owner(RECT{0, 0, 640, 480});
    ScriptedPresenter presenter({ScriptedInput::Enter()});
    ModuleHost host;
    host.platform().hwnd = owner.word();
    host.CallAbout();
    ASSERT_EQ(presenter.boxes.size(), 1u);
    const BoxSeen& box = presenter.boxes[0];
    EXPECT_EQ(box.caption, "");
    EXPECT_EQ(box.style, 0x800000C0u);
    EXPECT_EQ(box.fontName, "Helv");
    EXPECT_EQ(box.pointSize, 8);

    struct Line {
        const char* text;
        // Both directions scale by 2 at these base units (8 / 4 and 16 / 8), so the left edge of
        // 10 pixels checked below is 5 units and the width of 230 is 115 units.
        LONG top, height; // pixels: dialog units times 2
    } const lines[] = {{"Kinorelle", 20, 24},
                       {KRL_ABOUT_LINE2, 50, 24},
                       {"2.51", 80, 24},
                       {"A plug-in image format module that reads and writes", 120, 32},
                       {"Vendra's Sequencia's Kinorelle format.", 152, 16}};
    // This has to be an ASSERT: the loop indexes box.controls by the table's length and would read
    // past the end if the dialog had fewer controls.
    ASSERT_EQ(box.controls.size(), std::size(lines));
    for (size_t i = 0; i < std::size(lines); ++i) {
        const krl::ControlSeen& c = box.controls[i];
        EXPECT_EQ(c.text, lines[i].text) << "line " << i + 1;
        EXPECT_EQ(c.rect.left, 10) << "line " << i + 1;
        EXPECT_EQ(c.rect.right - c.rect.left, 230) << "line " << i + 1;
        EXPECT_EQ(c.rect.top, lines[i].top) << "line " << i + 1;
        EXPECT_EQ(c.rect.bottom - c.rect.top, lines[i].height) << "line " << i + 1;
        EXPECT_EQ(c.id, -1) << "line " << i + 1;
        EXPECT_EQ(c.style, 0x50020001u) << "line " << i + 1;
        EXPECT_EQ(c.classAtom, 0x82) << "line " << i + 1 << " is a static control";
    }
    // The loop compares the second control with the same macro, so an empty macro and an empty
    // control would agree there. This line rules that out.
    EXPECT_NE(std::string(KRL_ABOUT_LINE2), "") << "the notice line has a text";
}

TEST(AboutBox, ClosesOnEnterAndLeftClickOnlyAndStaysOpenOnAnythingElse) {
    struct Case {
        const char* name;
        std::vector<ScriptedInput> script;
        bool ended;      // closed by the dialog procedure
        int inputsTaken; // inputs delivered while the box was open
    } const cases[] = {
        {"Enter", {ScriptedInput::Enter()}, true, 1},
        {"a left click", {ScriptedInput::Click(30, 40)}, true, 1},
        {"a left click on its corner", {ScriptedInput::Click(0, 0)}, true, 1},
        {"Escape, then Enter", {ScriptedInput::Escape(), ScriptedInput::Enter()}, true, 2},
        {"Escape alone", {ScriptedInput::Escape()}, false, 1},
        {"other commands, then a click",
         {ScriptedInput::Command(IDCANCEL), ScriptedInput::Command(0), ScriptedInput::Command(3),
          ScriptedInput::Command(0xFFFF), ScriptedInput::Click(5, 5)},
         true,
         5},
        {"a right click and other messages",
         {ScriptedInput::Message(WM_RBUTTONDOWN, 2, MAKELPARAM(10, 10)), ScriptedInput::Message(0x0100, 13, 0),
          ScriptedInput::Message(0x0010, 0, 0)},
         false,
         3},
        {"IDOK as a command", {ScriptedInput::Command(IDOK)}, true, 1},
    };
    HostWindow owner(RECT{100, 100, 500, 400});
    // Each case gets a new presenter and host, so boxes, inputs and results start afresh; the
    // owner window is shared because no case changes it.
    for (const Case& c : cases) {
        ScriptedPresenter presenter(c.script);
        ModuleHost host;
        host.platform().hwnd = owner.word();
        host.CallAbout();
        ASSERT_EQ(presenter.boxes.size(), 1u) << c.name;
        const BoxSeen& box = presenter.boxes[0];
        EXPECT_EQ(box.ended, c.ended) << c.name;
        EXPECT_EQ(box.inputsTaken, c.inputsTaken) << c.name;
        // The dialog procedure ends the box with 0. A box still open when its script runs out
        // reports -1, so the two endings can't be confused.
        EXPECT_EQ(box.result, c.ended ? 0 : -1) << c.name;
        // A script is used up only if the box stayed open long enough. If IDCANCEL closed the box
        // in the five-input case, four inputs would be left over.
        EXPECT_EQ(presenter.InputsLeft(), 0u) << c.name << ": nothing closed the box early";
    }
}

TEST(AboutBox, AHostWithoutPlatformDataGetsABoxWithoutAnOwner) {
    ScriptedPresenter presenter({ScriptedInput::Enter()});
    // The entry point is called directly because a ModuleHost brings platform data of its own. For
    // selectorAbout the record parameter carries an AboutRecord, hence the cast.
    AboutRecord about{};
    about.platformData = nullptr;
    Handle slot = nullptr;
    // An arbitrary marker: if it is still there after the call, the module did not write the
    // result.
    int16 result = 0x5555;
    krltest::TheModule().entry()(selectorAbout, reinterpret_cast<FormatRecord*>(&about), &slot, &result);
    EXPECT_EQ(result, 0x5555);
    EXPECT_EQ(slot, nullptr);
    ASSERT_EQ(presenter.boxes.size(), 1u);
    EXPECT_EQ(presenter.boxes[0].owner, nullptr);
    EXPECT_EQ(presenter.boxes[0].rect.left, (640 - 250) / 2) << "centred on the desktop";
    EXPECT_EQ(presenter.boxes[0].rect.top, (480 - 184) / 2);
}

// ---- Invalid-image message ----

// A host that has opened a small sequence (3 frames of 4 x 3 in one column: a 4 x 9 image)
// and saves to a second file, with its window and a scripted presenter watching.
class InvalidImageMessage : public ::testing::Test {
protected:
    // The successful open gives the host the revert block that later saves are compared with. The
    // presenter is already in place by then, so the last check shows that opening brings up no box
    // and the tests count from zero.
    void SetUp() override {
        host.platform().hwnd = owner.word();
        trailer = krlgen::Geometry(4, 3, 0, 3);
        ASSERT_EQ(krltest::OpenBytes(host, dir, krlgen::MakeFile(trailer), image).result, resultOk);
        ASSERT_EQ(image.width, 4);
        ASSERT_EQ(image.height, 9);
        ASSERT_TRUE(presenter.boxes.empty());
        target = krltest::OpenWrite(dir.File("saved.krl"));
    }

    krl::Outcome Save(const krl::Image& what) {
        krl::RecordingImageSource source(what);
        return host.Save(target.get(), source);
    }

    // Describes an image of this size to the module, as a save would.
    void Describe(int32 width, int32 height) {
        // Mode, depth and planes are fixed, so a mismatch can come only from the size passed in.
        // The opened image is 4 x 9: Describe(4, 9) matches it and Describe(4, 10) does not.
        host.record().imageMode = 3;
        host.record().depth = 8;
        host.record().planes = 4;
        host.record().imageSize.h = static_cast<int16>(width);
        host.record().imageSize.v = static_cast<int16>(height);
    }

    HostWindow owner{RECT{50, 60, 550, 460}};
    ScriptedPresenter presenter;
    krltest::TempDir dir;
    ModuleHost host;
    krlgen::Trailer trailer;
    krl::Image image;
    // Members are destroyed in reverse order, so this descriptor is closed before dir removes the
    // folder that holds the file.
    krltest::Fd target;
};

TEST_F(InvalidImageMessage, ARefusedSaveShowsTheMessageOnceWithItsTextsAndStyle) {
    krl::Image wider = image;
    wider.width += 1;
    // The width has to change first, because RowBytes() must give the new row length. The buffer
    // then fits the 5 x 9 image, and the size is the only thing wrong with it.
    wider.pixels.resize(wider.RowBytes() * static_cast<size_t>(wider.height));
    // The call counter runs on across tests, so only the difference over this save means anything.
    const long beeps = krlwin_MessageBeepCalls();

    krl::Outcome out = Save(wider);
    EXPECT_EQ(out.result, resultCanceled);
    // The refusal comes at the options step, before the save reaches its write calls.
    EXPECT_EQ(out.failedSelector, selectorOptionsStart);

    ASSERT_EQ(presenter.boxes.size(), 1u);
    const BoxSeen& box = presenter.boxes[0];
    EXPECT_EQ(box.kind, krlwinMessageBox);
    EXPECT_EQ(box.caption, "Kinorelle");
    EXPECT_EQ(box.text,
              "This image is no longer a valid Kinorelle (image size\ror number of channels has been altered).\r"
              "It cannot be saved in Kinorelle format.");
    // Lines are parted by a carriage return alone, as in the text above; a line feed anywhere
    // would be a change in what the host shows.
    EXPECT_EQ(box.text.find('\n'), std::string::npos);
    EXPECT_EQ(box.style, static_cast<DWORD>(MB_OK | MB_ICONINFORMATION));
    EXPECT_EQ(box.style, 0x40u);
    EXPECT_EQ(box.owner, owner.get());
    EXPECT_TRUE(presenter.beeps.empty()) << "no beep";
    EXPECT_EQ(krlwin_MessageBeepCalls(), beeps);
}

TEST_F(InvalidImageMessage, ShownOnceForEveryRefusedOptionsStartAndWriteStart) {
    struct Step {
        int16 selector;
        bool matching; // the image described still matches the revert block
        // A running total of message boxes. The two refusals at options start give 1 and 2, the
        // matching image leaves 2, the two at write start give 3 and 4, and the other selectors
        // leave 4 although the size still differs.
        size_t boxesAfter;
    } const steps[] = {
        {selectorOptionsStart, false, 1}, {selectorOptionsStart, false, 2}, {selectorOptionsStart, true, 2},
        {selectorWriteStart, false, 3},   {selectorWriteStart, false, 4},   {selectorEstimateStart, false, 4},
        {selectorOptionsContinue, false, 4}, {selectorWriteFinish, false, 4},
    };
    for (const Step& s : steps) {
        if (s.matching)
            Describe(4, 9);
        else
            Describe(4, 10);
        const int16 result = host.Call(s.selector);
        // Only these two selectors compare the image with the revert block here, so only their
        // results are checked; for the rest the box count is what matters.
        if (s.selector == selectorOptionsStart || s.selector == selectorWriteStart) {
            EXPECT_EQ(result, s.matching ? resultOk : resultCanceled) << "selector " << s.selector;
        }
        EXPECT_EQ(presenter.MessageBoxes().size(), s.boxesAfter) << "after selector " << s.selector;
    }
}

TEST_F(InvalidImageMessage, NeverShownAfterAUserStopOrAnotherFailure) {
    // A stop during the write of a matching image.
    host.abortAlways = true;
    // The image is unchanged, so it gets past the size check and stops while rows are written. The
    // result code equals that of a refused image; failedSelector is what tells the two apart.
    krl::Outcome stopped = Save(image);
    EXPECT_EQ(stopped.result, resultCanceled);
    EXPECT_EQ(stopped.failedSelector, selectorWriteContinue);
    // A stop during an open.
    krl::Image reopened;
    // abortAlways is still set, so this open is cancelled too.
    krl::Outcome openStopped = krltest::OpenBytes(host, dir, krlgen::MakeFile(trailer), reopened);
    EXPECT_EQ(openStopped.result, resultCanceled);
    host.abortAlways = false;
    // Options start without any revert block is a bad call, not a refused image.
    ModuleHost fresh;
    // This host has opened nothing and so has no revert block to compare with, which the module
    // answers with an error code instead of a cancel.
    fresh.platform().hwnd = owner.word();
    EXPECT_EQ(fresh.Call(selectorOptionsStart), errBadParameters);

    // One check at the end covers all three failures, since they share the fixture's presenter.
    EXPECT_TRUE(presenter.boxes.empty());
}

TEST_F(InvalidImageMessage, AHostWithoutAWindowOrPlatformDataStillGetsTheMessage) {
    host.platform().hwnd = 0;
    // 5 x 9 against the opened 4 x 9. The description stays in the record, so the write start
    // below is refused for the same reason.
    Describe(5, 9);
    EXPECT_EQ(host.Call(selectorOptionsStart), resultCanceled);
    // The first call had platform data with a zero window, this one has no platform data at all.
    // Both must end in a box with a null owner.
    host.record().platformData = nullptr;
    EXPECT_EQ(host.Call(selectorWriteStart), resultCanceled);
    ASSERT_EQ(presenter.boxes.size(), 2u);
    for (const BoxSeen& box : presenter.boxes) {
        EXPECT_EQ(box.owner, nullptr);
        EXPECT_EQ(box.caption, "Kinorelle");
    }
}

} // namespace
