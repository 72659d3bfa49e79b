// The terminal presenter on a pseudo-terminal: how it draws the About box and the message
// box, which keys and mouse reports close them, and that the end of input never leaves a
// dialog waiting. Without a terminal it hands boxes to standard error.
#include <krlwin.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "krlhost/system/terminal_presenter.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;

// Forwards to the presenter under test and records what its modal loop was given.
struct Recorder {
    // SetUp fills this before it calls Table(), which copies it. The forwarders read it again on
    // each call, so it must outlive the installed table.
    KrlwinPresenter inner{};
    // Filled by the thread that runs the modal loop, and read by the tests once that loop has
    // returned.
    std::vector<KrlwinInput> inputs;
    std::atomic<int> taken{0}; // inputs.size(), for the typing thread
    int closes = 0;
    // Stays -1 until CloseDialog is called, so a test can tell "never closed" from an ended value
    // of 0 or 1.
    int ended = -1;

    // Builds the table to install. Its context is this Recorder, and each forwarder swaps in
    // inner.context before calling on. A function left as copied would get the Recorder as its
    // context, so one that uses its context needs a forwarder here.
    KrlwinPresenter Table() {
        KrlwinPresenter p = inner;
        p.context = this;
        p.ShowMessageBox = [](void* c, const KrlwinBox* b) {
            Recorder& r = *static_cast<Recorder*>(c);
            return r.inner.ShowMessageBox(r.inner.context, b);
        };
        p.ShowDialog = [](void* c, const KrlwinBox* b) {
            Recorder& r = *static_cast<Recorder*>(c);
            r.inner.ShowDialog(r.inner.context, b);
        };
        p.NextInput = [](void* c, const KrlwinBox* b, KrlwinInput* in) {
            Recorder& r = *static_cast<Recorder*>(c);
            int got = r.inner.NextInput(r.inner.context, b, in);
            // A return of 0 brings no input, so nothing is recorded; the hang-up test relies on
            // this to see just its Escape.
            if (got != 0) {
                r.inputs.push_back(*in);
                // Counted after the push, and atomic, so the typing thread can wait on the number
                // without touching the vector.
                ++r.taken;
            }
            return got;
        };
        p.CloseDialog = [](void* c, const KrlwinBox* b, int ended, INT_PTR result) {
            Recorder& r = *static_cast<Recorder*>(c);
            ++r.closes;
            r.ended = ended;
            r.inner.CloseDialog(r.inner.context, b, ended, result);
        };
        p.Beep = nullptr;
        return p;
    }
};

// Each test gets its own pseudo-terminal. The presenter reads and draws on the slave end, while
// the test holds the master: bytes written there arrive as keys and mouse reports, and bytes read
// there are what was drawn. The dialogs block the test's thread, so the typing must come from
// another one, started before the box opens.
class TerminalPresenter : public ::testing::Test {
protected:
    void SetUp() override {
        // A failure here skips the test body, but TearDown still runs, with master at -1.
        ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        recorder.inner = krlhost::TerminalPresenterOn(slave, slave, true);
        KrlwinPresenter table = recorder.Table();
        // The call hands back the presenter that was in force, which TearDown puts back.
        previous = krlwin_SetPresenter(&table);
        const RECT frame{100, 100, 500, 400};
        owner = krlwin_CreateWindow(nullptr, &frame);
        // The host's platform field takes the window as 16 bits, so it names the owner as long as
        // the handle's value fits in them.
        host.platform().hwnd = static_cast<uint16>(reinterpret_cast<uintptr_t>(owner));
    }
    void TearDown() override {
        // The join comes first because the typist uses master and the recorder, and may set master
        // to -1. Destroying a thread that is still joinable would end the program.
        if (typist.joinable())
            typist.join();
        krlwin_SetPresenter(&previous);
        krlwin_DestroyWindow(owner);
        // After "<hang up>" master is already closed and -1; closing the old number again could
        // hit a descriptor opened since.
        if (master >= 0)
            ::close(master);
        ::close(slave);
    }

    // Types each piece, as a user would. The presenter tells an Escape on its own from the
    // start of a sequence by the pause after it, so "<wait n>" holds the typing until the
    // loop has taken n inputs; "<hang up>" closes the terminal.
    void Type(std::vector<std::string> pieces) {
        // The pieces are copied into the thread, since Type returns while it is still running.
        // Call Type once per test: assigning over a joinable thread ends the program.
        typist = std::thread([this, pieces] {
            for (const std::string& piece : pieces) {
                if (piece.starts_with("<wait ")) {
                    // The number starts after the six characters of "<wait ", and atoi stops at
                    // the ">", so "<wait 1>" gives 1.
                    const int n = std::atoi(piece.c_str() + 6);
                    // Gives up after 1000 sleeps of 10 ms, about ten seconds, and types on, so an
                    // input that is never taken leads to a failed expectation rather than an
                    // endless wait here.
                    for (int i = 0; i < 1000 && recorder.taken.load() < n; ++i)
                        std::this_thread::sleep_for(10ms);
                    continue;
                }
                // The pause spaces the pieces out, so that they tend to arrive one at a time
                // instead of as one run of bytes.
                std::this_thread::sleep_for(20ms);
                if (piece == "<hang up>") {
                    ::close(master);
                    // Tells TearDown, after its join, that there is nothing left to close.
                    master = -1;
                    return;
                }
                ASSERT_EQ(::write(master, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
            }
        });
    }

    // Everything drawn so far, without the terminal's CR before each line feed.
    std::string Drawn() {
        std::string out;
        char buffer[4096];
        pollfd p{master, POLLIN, 0};
        // Reads until nothing has arrived for 100 ms. The bytes are consumed, so a second call
        // returns just what was drawn since; the tests keep the string and search it repeatedly.
        while (master >= 0 && ::poll(&p, 1, 100) > 0) {
            ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n <= 0)
                break;
            out.append(buffer, static_cast<size_t>(n));
        }
        std::erase(out, '\r');
        return out;
    }

    std::vector<KrlwinInputKind> Kinds() const {
        std::vector<KrlwinInputKind> kinds;
        for (const KrlwinInput& in : recorder.inputs)
            kinds.push_back(in.kind);
        return kinds;
    }

    // -1 marks an end that is not open.
    int master = -1, slave = -1;
    Recorder recorder;
    KrlwinPresenter previous{};
    HWND owner = nullptr;
    krltest::ModuleHost host;
    std::thread typist;
};

// The row of the frame that holds text, or "".
std::string RowWith(const std::string& drawn, const std::string& text) {
    // The first match counts, so text that also appears in an earlier row finds that row.
    size_t at = drawn.find(text);
    if (at == std::string::npos)
        return "";
    size_t begin = drawn.rfind('\n', at);
    size_t end = drawn.find('\n', at);
    // For "ab\ncd\nef" and "cd", begin is 2 and end is 5, giving substr(3, 2). Without a line feed
    // after the text, end is npos and the count runs to the end of the string.
    return drawn.substr(begin == std::string::npos ? 0 : begin + 1, end - (begin == std::string::npos ? 0 : begin + 1));
}

// Escape reaches the loop but does not close the box, "x" is not passed on as an input, and Enter
// closes it. The wait keeps "x" from being read as the rest of an escape sequence.
TEST_F(TerminalPresenter, AboutBoxIsFramedWithItsLinesCentredAndStaysOpenOnEscape) {
    Type({"\x1b", "<wait 1>", "x", "\r"});
    host.CallAbout();
    EXPECT_EQ(Kinds(), (std::vector<KrlwinInputKind>{krlwinKeyEscape, krlwinKeyEnter}));
    EXPECT_EQ(recorder.ended, 1);

    const std::string drawn = Drawn();
    size_t width = 0;
    for (const char* line : {"Kinorelle", "2.51", "A plug-in image format module that reads and writes",
                             "Vendra's Sequencia's Kinorelle format."}) {
        std::string row = RowWith(drawn, line);
        ASSERT_FALSE(row.empty()) << line;
        ASSERT_GE(row.size(), 2u);
        EXPECT_EQ(row.front(), '|') << line;
        EXPECT_EQ(row.back(), '|') << line;
        // The first row sets the width that the later rows and both edges must match.
        if (width == 0)
            width = row.size();
        EXPECT_EQ(row.size(), width) << line << ": every row of the frame is as wide";
        // Counts the cells between the bar and the text. In "|  2.51   |" the text starts at 3, so
        // left is 2 and right is 11 - 1 - 7 = 3.
        const size_t left = row.find(line) - 1;
        const size_t right = row.size() - 1 - (row.find(line) + std::string(line).size());
        // An odd number of free cells leaves one over, hence the tolerance of 1. The smaller is
        // taken from the larger because the values are unsigned.
        EXPECT_LE(left > right ? left - right : right - left, 1u) << line << " is centred";
    }
    const std::string edge = "+" + std::string(width - 2, '-') + "+";
    const size_t top = drawn.find(edge);
    ASSERT_NE(top, std::string::npos) << "the top edge is as wide as the rows";
    EXPECT_NE(drawn.find(edge, top + 1), std::string::npos) << "and so is the bottom edge";
    EXPECT_NE(drawn.find("\x1b[?1000h"), std::string::npos) << "mouse reports asked for";
    EXPECT_NE(drawn.find("\x1b[?1000l"), std::string::npos) << "and switched off again";
}

// The first four reports must leave no input behind: a cursor position, a press outside the frame,
// another button and a release. Only the last press may close the box.
TEST_F(TerminalPresenter, AboutBoxClosesOnALeftClickInsideIt) {
    // The cursor report places the frame's last row on row 28 (the prompt is on 29).
    Type({"\x1b[30;1R",
          "\x1b[<0;10;3M",   // a left press above the frame
          "\x1b[<2;10;20M",  // a right press in it
          "\x1b[<0;10;20m",  // a release in it
          "\x1b[<0;10;20M"}); // a left press in it
    host.CallAbout();
    // Fatal on a mismatch, so inputs[0] below is known to exist.
    ASSERT_EQ(Kinds(), (std::vector<KrlwinInputKind>{krlwinClick}));
    EXPECT_EQ(recorder.ended, 1);
    const KrlwinInput& click = recorder.inputs[0];
    EXPECT_GE(click.x, 0);
    // The click is given in the dialog's own units, within 250 x 184, not in terminal columns and
    // rows.
    EXPECT_LT(click.x, 250);
    EXPECT_GE(click.y, 0);
    EXPECT_LT(click.y, 184);
}

TEST_F(TerminalPresenter, PlainMouseReportsCountToo) {
    // The older report form: three bytes follow "\x1b[M", each 32 above its value, here button 0,
    // column 5 and row 4. No cursor report is typed, so the click must count without one.
    const std::string press = std::string("\x1b[M") + static_cast<char>(32) + static_cast<char>(32 + 5) +
                              static_cast<char>(32 + 4);
    Type({press});
    host.CallAbout();
    EXPECT_EQ(Kinds(), (std::vector<KrlwinInputKind>{krlwinClick}));
    EXPECT_EQ(recorder.ended, 1);
}

// Once the terminal is gone the loop gets no further input, yet CloseDialog must still run once,
// with ended 0 where an answered box has 1.
TEST_F(TerminalPresenter, AHangUpGivesTheDialogUpInsteadOfWaiting) {
    Type({"\x1b", "<wait 1>", "<hang up>"});
    host.CallAbout();
    EXPECT_EQ(Kinds(), (std::vector<KrlwinInputKind>{krlwinKeyEscape}));
    EXPECT_EQ(recorder.closes, 1);
    EXPECT_EQ(recorder.ended, 0);
}

TEST_F(TerminalPresenter, MessageBoxShowsCaptionLinesAndAnOkPromptUntilEnter) {
    // "q" must not answer the box; the Enter after it does.
    Type({"q", "\r"});
    const int answer = MessageBox(owner, "first line\rsecond line", "Kinorelle", MB_OK | MB_ICONINFORMATION);
    EXPECT_EQ(answer, IDOK);
    const std::string drawn = Drawn();
    const std::string top = RowWith(drawn, "Kinorelle");
    EXPECT_TRUE(top.starts_with("+- Kinorelle -")) << drawn;
    EXPECT_TRUE(top.ends_with("-+")) << drawn;
    EXPECT_EQ(top.size(), RowWith(drawn, "[  OK  ]").size()) << "the top edge is as wide as the rows";
    // Drawn() strips every CR, so a CR passed through unbroken would leave both texts on one row
    // and be caught here.
    EXPECT_EQ(RowWith(drawn, "first line").find("second line"), std::string::npos) << "a CR breaks the line";
    EXPECT_EQ(RowWith(drawn, "second line").front(), '|');
    EXPECT_NE(RowWith(drawn, "[  OK  ]"), "");
    EXPECT_NE(drawn.find("Enter"), std::string::npos) << "the prompt says how to answer";
}

// Nothing types here, so both boxes must return by themselves.
TEST(TerminalPresenterWithoutATerminal, WritesBoxesToStandardErrorAndClosesThemAsOk) {
    KrlwinPresenter p = krlhost::TerminalPresenterOn(-1, -1, false);
    KrlwinPresenter previous = krlwin_SetPresenter(&p);
    krltest::ModuleHost host;
    testing::internal::CaptureStderr();
    host.CallAbout();
    const int answer = MessageBox(nullptr, "a\rb", "Caption", MB_OK);
    const std::string err = testing::internal::GetCapturedStderr();
    // The installed presenter is a local of this test, so the former one goes back before it
    // leaves scope.
    krlwin_SetPresenter(&previous);
    EXPECT_EQ(answer, IDOK);
    EXPECT_NE(err.find("Kinorelle\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Vendra's Sequencia's Kinorelle format.\n"), std::string::npos) << err;
    // The caption leads the first line, and the CR in the text comes out as a line feed.
    EXPECT_NE(err.find("Caption: a\nb\n"), std::string::npos) << err;
}

TEST(TerminalPresenterWithoutATerminal, CiOrRedirectedStreamsMeanNoTerminal) {
    const char* saved = std::getenv("CI");
    // Copied because the setenv below may invalidate the pointer that getenv returned.
    const std::string keep = saved != nullptr ? saved : "";
    ::setenv("CI", "true", 1);
    EXPECT_FALSE(krlhost::HaveTerminal());
    ::unsetenv("CI");
    // With CI unset the answer depends on the streams of the test run itself, so it is compared
    // with isatty rather than a fixed value.
    EXPECT_EQ(krlhost::HaveTerminal(), ::isatty(STDIN_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1);
    if (saved != nullptr)
        ::setenv("CI", keep.c_str(), 1);
}

} // namespace
