// krlhost's progress bar: its line at every width, and the real krlhost on a pseudo-terminal
// 80 columns wide with a long path, resized to 50 columns while it works.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/krlgen.h"
#include "krlhost/progress.h"
#include "tests/support/test_support.h"

namespace {

// ---- The line ----

TEST(ProgressLine, FitsEveryWidthShorteningTheLabelInTheMiddle) {
    const std::string label = "krlhost: open /a/very/long/folder/" + std::string(100, 'x') + "/frames.krl";
    const struct {
        int columns, percent;
        std::string line; // empty: only its length and shape are checked
    } cases[] = {
        {200, 40, label + " [############                  ]  40%"},
        {0, 100, ""}, // unknown width: as 80
        {80, 0, ""},
        {50, 55, ""},
        {20, 7, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.columns);
        const std::string line = krlhost::ProgressLine(label, c.percent, c.columns);
        if (!c.line.empty()) {
            EXPECT_EQ(line, c.line);
            continue;
        }
        const size_t width = static_cast<size_t>(c.columns > 0 ? c.columns : 80);
        EXPECT_EQ(line.size(), width - 1) << line; // uses the room, leaves the last column free
        const size_t dots = line.find("...");
        ASSERT_NE(dots, std::string::npos) << line;
        const size_t bar = line.find(" [");
        ASSERT_NE(bar, std::string::npos) << line;
        // The label's start and end, around the dots.
        EXPECT_EQ(label.compare(0, dots, line, 0, dots), 0) << line;
        const std::string back = line.substr(dots + 3, bar - dots - 3);
        EXPECT_EQ(label.compare(label.size() - back.size(), back.size(), back), 0) << line;
        char percent[8];
        std::snprintf(percent, sizeof percent, "] %3d%%", c.percent);
        EXPECT_EQ(line.substr(line.size() - 6), percent);
    }
    // A label that fits is kept whole; the bar gives way first, down to five cells.
    EXPECT_EQ(krlhost::ProgressLine("krlhost: open a.krl", 50, 40), "krlhost: open a.krl [######      ]  50%");
    EXPECT_EQ(krlhost::ProgressLine("krlhost: open a.krl", 50, 33), "krlhost: open a.krl [##   ]  50%");
}

// ---- On a terminal ----

// Whether pid is blocked writing to its standard error (Linux: /proc/PID/syscall).
bool BlockedWritingStandardError(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    std::string fd;
    in >> number >> fd;
    return number == SYS_write && fd == "0x2";
}

// The lines as drawn: the output split at every carriage return and line feed.
std::vector<std::string> Drawn(const std::string& output) {
    std::vector<std::string> lines;
    std::string current;
    for (char c : output) {
        if (c == '\r' || c == '\n') {
            if (!current.empty())
                lines.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty())
        lines.push_back(current);
    return lines;
}

// The terminal's output is held (as Ctrl-S would) from before krlhost starts, so its first
// bar, measured at 80 columns, waits in its write; the terminal is resized to 50 columns there
// and then let go. Every line fits the width it was drawn for, and the bar is drawn again at once
// for the new width.
TEST(ProgressOnATerminal, StaysOnOneLineOfTheWidthAndFollowsAResize) {
    if (!std::ifstream("/proc/self/syscall"))
        GTEST_SKIP() << "no /proc/PID/syscall here";
    krltest::TempDir dir;
    const std::string in = dir.File(std::string(150, 'n') + ".krl");
    krlgen::Trailer t;
    t.width = 8;
    t.height = 8;
    t.numFrames = 10;
    t.duration = 1000;
    t.framesPerSec = 10;
    t.rows = 10;
    t.columns = 1;
    ASSERT_TRUE(krlgen::WriteFile(in, krlgen::MakeFile(t)));

    winsize size{};
    size.ws_col = 80;
    size.ws_row = 24;
    int terminal = -1;
    const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, &size);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::tcflow(STDERR_FILENO, TCOOFF);
        ::unsetenv("KRLHOST_PLUGINS");
        std::string program = KRLHOST_PATH, open = "open", out = dir.File("out.png"), input = in;
        char* argv[] = {program.data(), open.data(), input.data(), out.data(), nullptr};
        ::execv(program.c_str(), argv);
        ::_exit(127);
    }
    int status = 0;
    bool exited = false;
    while (!BlockedWritingStandardError(pid))
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
            break;
        }
    ASSERT_FALSE(exited) << "krlhost ended before it drew";
    size.ws_col = 50;
    ASSERT_EQ(::ioctl(terminal, TIOCSWINSZ, &size), 0);
    // The output let go through the terminal's own side, as the child held it.
    const int held = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::tcflow(held, TCOON), 0);
    ::close(held);

    std::string seen;
    char buf[4096];
    for (ssize_t n; (n = ::read(terminal, buf, sizeof buf)) > 0;)
        seen.append(buf, static_cast<size_t>(n));
    ::close(terminal);
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;

    const std::vector<std::string> lines = Drawn(seen);
    ASSERT_GE(lines.size(), 2u) << seen;
    // The first, drawn for 80 columns: as wide as 80 columns allow, the name cut in the middle.
    EXPECT_EQ(lines[0].size(), 79u) << lines[0];
    EXPECT_EQ(lines[0].rfind("krlhost: open " + dir.path().substr(0, 10), 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("..."), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("nnnn.krl ["), std::string::npos) << lines[0];
    // Every later one for 50, ending at 100%; no line ever reaches the last column.
    for (size_t i = 1; i < lines.size(); ++i)
        EXPECT_LE(lines[i].size(), 49u) << i << ": " << lines[i];
    EXPECT_EQ(lines.back().substr(lines.back().find_last_not_of(' ') - 5, 6), "] 100%") << lines.back();
    EXPECT_EQ(seen.substr(seen.size() - 2), "\r\n");
    EXPECT_EQ(seen.find('\x1b'), std::string::npos) << "no escape sequences, only carriage returns";
}

} // namespace
