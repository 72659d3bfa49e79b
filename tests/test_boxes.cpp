// The module's two boxes as a host sees them through the entry point: the About box (its
// template, placement and the input that closes it) and the invalid-image message.
#include <krlwin.h>

#include <cstring>

#include "presenters.h"
#include "resource_texts.h"
#include "test_support.h"

namespace {

using krl::ScriptedInput;
using krl::ScriptedPresenter;
using krltest::ModuleHost;

// A host window on the default 640 x 480 screen, named in the host's platform data.
class HostWindow {
public:
    explicit HostWindow(RECT rect) {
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

TEST(AboutBox, FirstCallShowsTheDialogCentredOverTheHostWindowAndLeavesNoTrace) {
    HostWindow owner(RECT{100, 100, 500, 400});
    ScriptedPresenter presenter({ScriptedInput::Enter()});
    ModuleHost host;
    host.platform().hwnd = owner.word();

    EXPECT_EQ(host.CallAbout(), host.resultSlotSeed) << "the result slot is not written";
    EXPECT_EQ(host.stateSlot(), nullptr);
    EXPECT_EQ(host.handles().Requests(), 0);

    ASSERT_EQ(presenter.boxes.size(), 1u);
    const krl::BoxSeen& box = presenter.boxes[0];
    EXPECT_EQ(box.kind, krlwinDialogBox);
    EXPECT_EQ(box.owner, owner.get());
    EXPECT_EQ(box.rect.left, 175);
    EXPECT_EQ(box.rect.top, 158);
    EXPECT_EQ(box.rect.right - box.rect.left, 250);
    EXPECT_EQ(box.rect.bottom - box.rect.top, 184);
    EXPECT_TRUE(box.ended);
    EXPECT_EQ(box.result, 0);
}

} // namespace
