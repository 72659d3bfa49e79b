// CenterWindow: where it places a window over its parent, within the screen's right and
// bottom edges, and over the desktop when the window has no parent.
#include <krlwin.h>

#include "platform/krluiwin.h"
#include "tests/support/test_support.h"

namespace {

// One placement: the screen, an optional parent with its frame, the child's rectangle before the
// call, and the corner expected after it.
struct Case {
    const char* name;
    int screenCx, screenCy;
    // When false, parent and insets stay zero and unused, and the child is created without a
    // parent.
    bool hasParent;
    RECT parent;
    RECT insets; // the parent's frame: left, top, right, bottom widths
    RECT child;
    UINT wHow;
    LONG left, top; // where the child must end up
};

// The first row works out as 100 + (400 - 250) / 2 = 175 and 100 + (300 - 184) / 2 = 158. Near the
// right edge, 500 + 75 = 575 would end at 825, past 640, so left becomes 640 - 250 = 390. With
// insets and no 0x0100, the client area runs from 130 to 396, giving 130 + (266 - 184) / 2 = 171.
// A third of the way down is 20 + (400 - 100) / 3 = 120.
const Case cases[] = {
    {"the About box over a 400 x 300 host", 640, 480, true, {100, 100, 500, 400}, {}, {0, 0, 250, 184}, 0x0103, 175, 158},
    {"a free space of 151 truncates to 75", 640, 480, true, {0, 0, 401, 300}, {}, {10, 20, 260, 120}, 0x0101, 75, 20},
    {"a third of the way down", 640, 480, true, {0, 20, 400, 420}, {}, {30, 0, 130, 100}, 0x0112, 30, 120},
    {"centred vertically without 0x0010", 640, 480, true, {0, 20, 400, 420}, {}, {30, 0, 130, 100}, 0x0102, 30, 170},
    {"a child wider than its parent keeps the parent's left edge", 640, 480, true, {100, 50, 300, 250}, {},
     {0, 0, 250, 100}, 0x0101, 100, 0},
    {"pulled back to the right screen edge", 640, 480, true, {500, 0, 900, 300}, {}, {0, 0, 250, 100}, 0x0101, 390, 0},
    {"pulled back to the bottom screen edge", 640, 480, true, {0, 300, 400, 700}, {}, {0, 0, 100, 184}, 0x0102, 0, 296},
    {"a child wider than the screen goes to 0", 640, 480, true, {0, 0, 800, 300}, {}, {50, 0, 750, 100}, 0x0101, 0, 0},
    {"a child taller than the screen goes to 0", 640, 480, true, {0, 0, 400, 600}, {}, {0, 40, 100, 540}, 0x0102, 0, 0},
    {"no parent: centred on the desktop", 640, 480, false, {}, {}, {0, 0, 250, 184}, 0x0103, 195, 148},
    {"no parent on a larger screen", 1024, 768, false, {}, {}, {0, 0, 250, 184}, 0x0103, 387, 292},
    {"the client area without 0x0100", 640, 480, true, {100, 100, 500, 400}, {4, 30, 4, 4}, {0, 0, 250, 184}, 0x0003,
     175, 171},
    {"the whole window with 0x0100", 640, 480, true, {100, 100, 500, 400}, {4, 30, 4, 4}, {0, 0, 250, 184}, 0x0103,
     175, 158},
    {"no position bits: the child stays where it is", 640, 480, true, {100, 100, 500, 400}, {}, {7, 9, 257, 193},
     0x0100, 7, 9},
    {"a parent past the left edge may leave the child off the screen", 640, 480, true, {-300, 0, 100, 300}, {},
     {0, 0, 250, 100}, 0x0101, -225, 0},
};

TEST(CenterWindow, PlacesTheWindowAsEachCaseRequires) {
    for (const Case& c : cases) {
        // The screen size outlives a case, so each one sets its own before placing anything.
        krlwin_SetScreenSize(c.screenCx, c.screenCy);
        HWND parent = nullptr;
        if (c.hasParent) {
            parent = krlwin_CreateWindow(nullptr, &c.parent);
            krlwin_SetClientInsets(parent, c.insets.left, c.insets.top, c.insets.right, c.insets.bottom);
        }
        // A null parent here is what selects centring on the desktop.
        HWND child = krlwin_CreateWindow(parent, &c.child);
        ASSERT_NE(child, nullptr) << c.name;

        CenterWindow(child, c.wHow);

        RECT placed{};
        ASSERT_TRUE(GetWindowRect(child, &placed)) << c.name;
        EXPECT_EQ(placed.left, c.left) << c.name;
        EXPECT_EQ(placed.top, c.top) << c.name;
        // The position may change but the size may not, even for a child larger than its parent or
        // the screen.
        EXPECT_EQ(placed.right - placed.left, c.child.right - c.child.left) << c.name << ": the size is kept";
        EXPECT_EQ(placed.bottom - placed.top, c.child.bottom - c.child.top) << c.name << ": the size is kept";
        krlwin_DestroyWindow(child);
        if (parent != nullptr)
            krlwin_DestroyWindow(parent);
    }
    // Puts the shared screen size back to 640 x 480 for tests that run later.
    krlwin_SetScreenSize(640, 480);
}

} // namespace
