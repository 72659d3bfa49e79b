// The module's two boxes with the real dialog manager, on a display (the CI runs this program
// under Xvfb). A host window owns them; a timer of the test's own thread, which the boxes'
// modal loops keep serving, finds each box, checks it and answers it by keystroke.
#include <windows.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "resources/resource_texts.h"
#include "tests/save_support.h"

namespace {

std::string ClassOf(HWND w) {
    char name[64] = "";
    ::GetClassNameA(w, name, sizeof name);
    return name;
}

std::string TextOf(HWND w) {
    char text[512] = "";
    ::GetWindowTextA(w, text, sizeof text);
    return text;
}

// The window that owns the boxes: a plain top-level window of the host at a known place.
class HostWindow {
public:
    explicit HostWindow(int x = 100, int y = 100) {
        WNDCLASSA wc{};
        wc.lpfnWndProc = ::DefWindowProcA;
        wc.hInstance = ::GetModuleHandleA(nullptr);
        wc.lpszClassName = "KrlTestHost";
        wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_APPWORKSPACE + 1);
        ::RegisterClassA(&wc);
        hwnd_ = ::CreateWindowA("KrlTestHost", "Host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, x, y, 400, 300, nullptr,
                                nullptr, wc.hInstance, nullptr);
        if (hwnd_ != nullptr)
            ::UpdateWindow(hwnd_);
    }
    ~HostWindow() {
        if (hwnd_ != nullptr)
            ::DestroyWindow(hwnd_);
    }
    HWND get() const { return hwnd_; }

private:
    HWND hwnd_ = nullptr;
};

// Drives whatever modal box the host window comes to own: each timer tick runs the next step
// on the box; when the steps are done and the box is still open after a grace period, it is
// ended so that a failing test never hangs.
class BoxDriver {
public:
    using Step = std::function<void(HWND box)>;

    BoxDriver(HWND owner, std::vector<Step> steps) : owner_(owner), steps_(std::move(steps)) {
        current_ = this;
        timer_ = ::SetTimer(nullptr, 0, 100, &BoxDriver::Tick);
    }
    ~BoxDriver() {
        ::KillTimer(nullptr, timer_);
        current_ = nullptr;
    }

    bool foundBox = false;
    bool gaveUp = false;
    bool ownedByHost = false;
    RECT boxRect{};
    std::string boxCaption;

private:
    static BOOL CALLBACK Find(HWND w, LPARAM self) {
        auto* driver = reinterpret_cast<BoxDriver*>(self);
        // Any box of this thread counts, so that one owned by the wrong window is reported
        // rather than left open.
        if (::IsWindowVisible(w) && ClassOf(w) == "#32770") {
            driver->box_ = w;
            return FALSE;
        }
        return TRUE;
    }

    static void CALLBACK Tick(HWND, UINT, UINT_PTR, DWORD) {
        BoxDriver* self = current_;
        if (self == nullptr)
            return;
        self->box_ = nullptr;
        ::EnumThreadWindows(::GetCurrentThreadId(), &BoxDriver::Find, reinterpret_cast<LPARAM>(self));
        ++self->ticks_;
        if (self->box_ == nullptr) {
            if (self->ticks_ > 100 && !self->gaveUp)
                self->gaveUp = true; // the box never came: the modal call returns on its own
            return;
        }
        if (!self->foundBox) {
            self->foundBox = true;
            self->ownedByHost = ::GetWindow(self->box_, GW_OWNER) == self->owner_;
            ::GetWindowRect(self->box_, &self->boxRect);
            self->boxCaption = TextOf(self->box_);
        }
        if (self->next_ < self->steps_.size()) {
            self->steps_[self->next_++](self->box_);
        } else if (++self->idleTicks_ > 20) {
            self->gaveUp = true;
            ::EndDialog(self->box_, 99);
        }
    }

    static inline BoxDriver* current_ = nullptr;
    HWND owner_;
    std::vector<Step> steps_;
    size_t next_ = 0;
    UINT_PTR timer_ = 0;
    int ticks_ = 0;
    int idleTicks_ = 0;
    HWND box_ = nullptr;
};

// A key pressed and released in the box, delivered through its modal loop like a keystroke.
void Key(HWND box, WPARAM vk) {
    ::PostMessageA(box, WM_KEYDOWN, vk, 1);
    ::PostMessageA(box, WM_KEYUP, vk, 0xC0000001);
}

BoxDriver::Step Press(WPARAM vk) {
    return [vk](HWND box) { Key(box, vk); };
}

BoxDriver::Step Wait() {
    return [](HWND) {};
}

// The screen as a 32-bit BMP, for looking at the box.
void Screenshot(const char* path) {
    const int w = ::GetSystemMetrics(SM_CXSCREEN), h = ::GetSystemMetrics(SM_CYSCREEN);
    HDC screen = ::GetDC(nullptr);
    HDC mem = ::CreateCompatibleDC(screen);
    HBITMAP bmp = ::CreateCompatibleBitmap(screen, w, h);
    HGDIOBJ old = ::SelectObject(mem, bmp);
    ::BitBlt(mem, 0, 0, w, h, screen, 0, 0, SRCCOPY);
    ::SelectObject(mem, old);
    BITMAPINFOHEADER info{};
    info.biSize = sizeof info;
    info.biWidth = w;
    info.biHeight = h; // bottom-up
    info.biPlanes = 1;
    info.biBitCount = 32;
    info.biCompression = BI_RGB;
    std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * 4);
    ::GetDIBits(mem, bmp, 0, h, pixels.data(), reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS);
    ::DeleteObject(bmp);
    ::DeleteDC(mem);
    ::ReleaseDC(nullptr, screen);
    BITMAPFILEHEADER file{};
    file.bfType = 0x4D42;
    file.bfOffBits = sizeof file + sizeof info;
    file.bfSize = static_cast<DWORD>(file.bfOffBits + pixels.size());
    if (std::FILE* f = std::fopen(path, "wb")) {
        std::fwrite(&file, sizeof file, 1, f);
        std::fwrite(&info, sizeof info, 1, f);
        std::fwrite(pixels.data(), 1, pixels.size(), f);
        std::fclose(f);
    }
}

// Where CenterWindow(box, 0x0103) puts a box of this size over the owner's window rectangle.
POINT CentredOrigin(HWND owner, const RECT& box) {
    RECT parent;
    ::GetWindowRect(owner, &parent);
    const int width = box.right - box.left, height = box.bottom - box.top;
    const int screenWidth = ::GetSystemMetrics(SM_CXSCREEN), screenHeight = ::GetSystemMetrics(SM_CYSCREEN);
    int x = parent.left + std::max(0, static_cast<int>(parent.right - parent.left) - width) / 2;
    if (x + width > screenWidth)
        x = std::max(0, screenWidth - width);
    int y = parent.top + std::max(0, static_cast<int>(parent.bottom - parent.top) - height) / 2;
    if (y + height > screenHeight)
        y = std::max(0, screenHeight - height);
    return {x, y};
}

class Boxes : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(host.get(), nullptr) << "no display: this program runs under Xvfb";
        // PlatformData carries 16 bits of the handle; the system takes a window handle cut to
        // its low word for the whole one, and the boxes must end up owned by the host window.
        module.platform().hwnd = static_cast<uint16>(reinterpret_cast<uintptr_t>(host.get()));
        ASSERT_TRUE(::IsWindow(reinterpret_cast<HWND>(static_cast<uintptr_t>(module.platform().hwnd))));
    }
    HostWindow host;
    krltest::ModuleHost module;
};

TEST_F(Boxes, AboutBoxIsCentredOverTheHostAndClosesOnEnterButNotOnEscape) {
    bool openAfterEscape = false;
    BoxDriver driver(host.get(), {Wait(), Press(VK_ESCAPE), Wait(),
                                  [&](HWND box) {
                                      openAfterEscape = ::IsWindowVisible(box) != FALSE;
                                      ::UpdateWindow(box);
                                      if (const char* path = std::getenv("KRL_SCREENSHOT"))
                                          Screenshot(path);
                                  },
                                  Press(VK_RETURN)});
    module.CallAbout();
    ASSERT_TRUE(driver.foundBox) << "no About box came up";
    EXPECT_TRUE(driver.ownedByHost) << "the About box is not owned by the host window";
    EXPECT_FALSE(driver.gaveUp) << "the About box did not close on Enter";
    EXPECT_TRUE(openAfterEscape) << "Escape closed the About box";
    EXPECT_EQ(driver.boxCaption, "");

    const RECT& r = driver.boxRect;
    const POINT expected = CentredOrigin(host.get(), r);
    EXPECT_EQ(r.left, expected.x);
    EXPECT_EQ(r.top, expected.y);
    EXPECT_GT(r.right - r.left, 100) << "125 dialog units wide";
}

TEST_F(Boxes, AboutBoxOverAHostPastTheScreenCornerIsPulledBackOntoTheScreen) {
    const int screenWidth = ::GetSystemMetrics(SM_CXSCREEN), screenHeight = ::GetSystemMetrics(SM_CYSCREEN);
    HostWindow corner(screenWidth - 150, screenHeight - 100);
    ASSERT_NE(corner.get(), nullptr);
    module.platform().hwnd = static_cast<uint16>(reinterpret_cast<uintptr_t>(corner.get()));
    BoxDriver driver(corner.get(), {Wait(), Press(VK_RETURN)});
    module.CallAbout();
    ASSERT_TRUE(driver.foundBox);
    EXPECT_TRUE(driver.ownedByHost);
    EXPECT_FALSE(driver.gaveUp);
    const RECT& r = driver.boxRect;
    EXPECT_EQ(r.right, screenWidth) << "pulled back to the right screen edge";
    EXPECT_EQ(r.bottom, screenHeight) << "pulled back to the bottom screen edge";
    const POINT expected = CentredOrigin(corner.get(), r);
    EXPECT_EQ(r.left, expected.x);
    EXPECT_EQ(r.top, expected.y);
}

TEST_F(Boxes, AboutBoxClosesOnALeftClick) {
    BoxDriver driver(host.get(), {Wait(), [](HWND box) {
                                      ::PostMessageA(box, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(10, 10));
                                  }});
    module.CallAbout();
    ASSERT_TRUE(driver.foundBox);
    EXPECT_FALSE(driver.gaveUp) << "a left click did not close the About box";
}

TEST_F(Boxes, InvalidImageMessageIsAnInformationBoxWithOneOkButton) {
    krltest::TempDir dir;
    const krlgen::Trailer t = krlgen::Geometry(8, 6, 0, 3);
    krl::Image image;
    ASSERT_EQ(krltest::OpenBytes(module, dir, krlgen::MakeFile(t), image).result, resultOk);
    krl::Image changed = image;
    changed.width += 1; // the image no longer matches its trailer
    changed.pixels.assign(static_cast<size_t>(changed.width) * changed.height * 4, 0);

    std::vector<std::string> texts;
    std::vector<int> buttons;
    bool icon = false;
    BoxDriver driver(host.get(), {Wait(),
                                  [&](HWND box) {
                                      for (HWND c = ::GetWindow(box, GW_CHILD); c != nullptr;
                                           c = ::GetWindow(c, GW_HWNDNEXT)) {
                                          const std::string cls = ClassOf(c);
                                          if (cls == "Button" && ::IsWindowVisible(c))
                                              buttons.push_back(::GetDlgCtrlID(c));
                                          if (cls == "Static") {
                                              if ((::GetWindowLongA(c, GWL_STYLE) & SS_TYPEMASK) == SS_ICON)
                                                  icon = true;
                                              else if (!TextOf(c).empty())
                                                  texts.push_back(TextOf(c));
                                          }
                                      }
                                  },
                                  Press(VK_RETURN)});
    krl::RecordingImageSource source(changed);
    const krlsave::SaveResult saved = krlsave::SaveToFile(module, dir, source);
    EXPECT_EQ(saved.outcome.result, resultCanceled);
    ASSERT_TRUE(driver.foundBox) << "no message box came up";
    EXPECT_TRUE(driver.ownedByHost) << "the message box is not owned by the host window";
    EXPECT_FALSE(driver.gaveUp) << "the message box did not close on Enter";
    EXPECT_EQ(driver.boxCaption, KRL_STR_TITLE);
    EXPECT_EQ(texts, std::vector<std::string>{KRL_STR_INVALID_IMAGE});
    EXPECT_EQ(buttons, std::vector<int>{IDOK});
    EXPECT_TRUE(icon) << "the information icon";
}

} // namespace
