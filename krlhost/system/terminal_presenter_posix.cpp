// The terminal presenter: a C callback table over a terminal object, which the stand-in system
// calls while a box is up.
#include "terminal_presenter.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace krlhost {

// ---- Terminal presenter ----

namespace {

// A terminal cell stands for the system font's character cell: 8 x 16 pixels.
constexpr int kCellWidth = 8;
constexpr int kCellHeight = 16;

void WriteAll(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

std::vector<std::string> SplitLines(const char* text) {
    std::vector<std::string> lines(1);
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '\r' || *p == '\n') {
            if (*p == '\r' && p[1] == '\n')
                ++p;
            lines.emplace_back();
        } else {
            lines.back() += *p;
        }
    }
    return lines;
}

std::string Centred(const std::string& s, size_t width) {
    if (s.size() >= width)
        return s.substr(0, width);
    size_t left = (width - s.size()) / 2;
    return std::string(left, ' ') + s + std::string(width - s.size() - left, ' ');
}

std::string Framed(const std::vector<std::string>& rows, size_t width, const std::string& title) {
    const std::string label = title.empty() ? "" : "- " + title.substr(0, width > 4 ? width - 4 : 0) + " ";
    std::string out = "+" + label + std::string(width - std::min(width, label.size()), '-') + "+\n";
    for (const std::string& r : rows)
        out += "|" + r + std::string(width - std::min(width, r.size()), ' ') + "|\n";
    out += "+" + std::string(width, '-') + "+\n";
    return out;
}

// Raw keys for as long as it lives: no line buffering, no echo; Ctrl-C still signals.
class RawMode {
public:
    explicit RawMode(int fd) : fd_(fd) {
        if (::tcgetattr(fd_, &saved_) != 0)
            return;
        termios raw = saved_;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        active_ = ::tcsetattr(fd_, TCSANOW, &raw) == 0;
    }
    ~RawMode() {
        if (active_)
            ::tcsetattr(fd_, TCSANOW, &saved_);
    }
    RawMode(const RawMode&) = delete;
    RawMode& operator=(const RawMode&) = delete;

private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

// What a key or report from the terminal means.
struct Key {
    enum class Kind { Enter, Escape, Click, CursorReport, Other, End } kind;
    int column = 0, row = 0; // 1-based: the click, or the cursor
};

class Terminal {
public:
    Terminal(int in, int out, bool terminal) : in_(in), out_(out), terminal_(terminal) {}

    int ShowMessageBox(const KrlwinBox* box) {
        if (!terminal_)
            return Fallback().ShowMessageBox(nullptr, box);
        std::vector<std::string> lines = SplitLines(box->text);
        size_t width = std::string(box->caption).size() + 6;
        for (const std::string& l : lines)
            width = std::max(width, l.size() + 4);
        std::vector<std::string> rows = {""};
        for (const std::string& l : lines)
            rows.push_back("  " + l);
        rows.push_back("");
        rows.push_back(Centred("[  OK  ]", width));
        WriteAll(out_, "\n" + Framed(rows, width, box->caption) + "Press Enter for OK.\n");
        RawMode raw(in_);
        for (;;) {
            Key key = ReadKey();
            // A message box with one button answers it to Enter and Escape alike.
            if (key.kind == Key::Kind::Enter || key.kind == Key::Kind::Escape || key.kind == Key::Kind::End)
                break;
        }
        return IDOK;
    }

    void ShowDialog(const KrlwinBox* box) {
        if (!terminal_) {
            Fallback().ShowDialog(nullptr, box);
            return;
        }
        const int dialogWidth = static_cast<int>(box->rect.right - box->rect.left);
        const int dialogHeight = static_cast<int>(box->rect.bottom - box->rect.top);
        size_t width = static_cast<size_t>(std::max(dialogWidth / kCellWidth, 10));
        for (int i = 0; i < box->controlCount; ++i)
            width = std::max(width, std::string(box->controls[i].text).size() + 4);
        std::vector<std::string> rows(static_cast<size_t>(std::max((dialogHeight + kCellHeight - 1) / kCellHeight, 1)));
        for (int i = 0; i < box->controlCount; ++i) {
            size_t row = static_cast<size_t>(std::clamp(box->controls[i].y / kCellHeight, 0, static_cast<int>(rows.size()) - 1));
            while (row < rows.size() && !rows[row].empty())
                ++row;
            if (row == rows.size())
                rows.emplace_back();
            rows[row] = Centred(box->controls[i].text, width);
        }
        frameWidth_ = static_cast<int>(width) + 2;
        frameHeight_ = static_cast<int>(rows.size()) + 2;
        frameBottom_ = 0;
        dialogWidth_ = dialogWidth;
        dialogHeight_ = dialogHeight;
        // Mouse reports (plain and extended) on, then where the cursor ended, which tells
        // where the frame is.
        WriteAll(out_, "\n" + Framed(rows, width, box->caption) + "Press Enter or click the box to close it.\n" +
                           "\x1b[?1000h\x1b[?1006h\x1b[6n");
        raw_.emplace(in_);
    }

    int NextInput(const KrlwinBox* box, KrlwinInput* input) {
        if (!terminal_)
            return Fallback().NextInput(nullptr, box, input);
        for (;;) {
            Key key = ReadKey();
            *input = KrlwinInput{};
            switch (key.kind) {
            case Key::Kind::End:
                return 0;
            case Key::Kind::Enter:
                input->kind = krlwinKeyEnter;
                return 1;
            case Key::Kind::Escape:
                input->kind = krlwinKeyEscape;
                return 1;
            case Key::Kind::CursorReport:
                // The prompt line sits between the frame and the cursor.
                frameBottom_ = key.row - 2;
                break;
            case Key::Kind::Click:
                if (InFrame(key)) {
                    input->kind = krlwinClick;
                    input->x = (key.column - 2) * dialogWidth_ / std::max(frameWidth_ - 2, 1);
                    input->y = (key.row - (frameBottom_ - frameHeight_ + 1) - 1) * dialogHeight_ /
                               std::max(frameHeight_ - 2, 1);
                    return 1;
                }
                break;
            case Key::Kind::Other:
                break;
            }
        }
    }

    void CloseDialog(const KrlwinBox* box, int ended, INT_PTR result) {
        if (!terminal_) {
            Fallback().CloseDialog(nullptr, box, ended, result);
            return;
        }
        WriteAll(out_, "\x1b[?1006l\x1b[?1000l");
        // A box closed by type-ahead may leave the terminal's answer to the cursor query
        // unread; take it here rather than let it reach whoever reads the terminal next.
        for (int i = 0; i < 8 && frameBottom_ == 0; ++i) {
            Key key = ReadKey(100);
            if (key.kind == Key::Kind::CursorReport)
                frameBottom_ = key.row - 2;
            else if (key.kind == Key::Kind::End)
                break;
        }
        raw_.reset();
    }

    int Output() const { return out_; }

private:
    static KrlwinPresenter Fallback() { return krlwin_DefaultPresenter(); }

    // A click counts when it lands on the frame or inside it. Before the terminal has said
    // where the frame is, any click does.
    bool InFrame(const Key& key) const {
        if (key.column < 1 || key.column > frameWidth_)
            return false;
        if (frameBottom_ <= 0)
            return true;
        return key.row <= frameBottom_ && key.row > frameBottom_ - frameHeight_;
    }

    std::optional<uint8_t> Byte(int timeoutMs) {
        if (timeoutMs >= 0) {
            pollfd p{in_, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0)
                return std::nullopt;
        }
        uint8_t c;
        ssize_t n = ::read(in_, &c, 1);
        if (n != 1)
            return std::nullopt; // end of input, or a signal such as Ctrl-C
        return c;
    }

    // The next key or report; End when there is none within timeoutMs (-1: wait).
    Key ReadKey(int timeoutMs = -1) {
        std::optional<uint8_t> c = Byte(timeoutMs);
        if (!c)
            return {Key::Kind::End};
        if (*c == '\r' || *c == '\n')
            return {Key::Kind::Enter};
        if (*c != 0x1B)
            return {Key::Kind::Other};
        // An Escape alone, or the start of a sequence that follows at once.
        std::optional<uint8_t> next = Byte(50);
        if (!next)
            return {Key::Kind::Escape};
        if (*next == 'O') {
            Byte(50);
            return {Key::Kind::Other};
        }
        if (*next != '[')
            return {Key::Kind::Other};
        std::string params;
        std::optional<uint8_t> final;
        while ((final = Byte(50)) && !(*final >= 0x40 && *final <= 0x7E))
            params += static_cast<char>(*final);
        if (!final)
            return {Key::Kind::Other};
        if (*final == 'M' && params.empty()) {
            // Plain report: button, column and row, each plus 32.
            std::optional<uint8_t> b = Byte(50), x = Byte(50), y = Byte(50);
            if (!b || !x || !y)
                return {Key::Kind::Other};
            bool leftPress = ((*b - 32) & 0x63) == 0;
            return leftPress ? Key{Key::Kind::Click, *x - 32, *y - 32} : Key{Key::Kind::Other};
        }
        int numbers[3] = {0, 0, 0};
        int count = 0;
        bool extended = !params.empty() && params[0] == '<';
        for (size_t i = extended ? 1 : 0; i < params.size() && count < 3; ++i) {
            if (params[i] == ';')
                ++count;
            else if (params[i] >= '0' && params[i] <= '9')
                numbers[count] = numbers[count] * 10 + (params[i] - '0');
        }
        if (extended && *final == 'M' && (numbers[0] & 0x63) == 0)
            return {Key::Kind::Click, numbers[1], numbers[2]};
        if (!extended && *final == 'R')
            return {Key::Kind::CursorReport, numbers[1], numbers[0]};
        return {Key::Kind::Other};
    }

    int in_, out_;
    bool terminal_;
    std::optional<RawMode> raw_;
    int frameWidth_ = 0, frameHeight_ = 0, frameBottom_ = 0;
    int dialogWidth_ = 0, dialogHeight_ = 0;
};

// Presenters live as long as the program: the stand-in may hold their tables at exit.
std::list<Terminal>& Terminals() {
    static std::list<Terminal> terminals;
    return terminals;
}

Terminal& Of(void* context) { return *static_cast<Terminal*>(context); }

} // namespace

namespace {
bool gBoxesOffTheTerminal = false;
} // namespace

void KeepBoxesOffTheTerminal() { gBoxesOffTheTerminal = true; }

bool HaveTerminal() {
    if (gBoxesOffTheTerminal)
        return false;
    const char* ci = std::getenv("CI");
    if (ci != nullptr && ci[0] != '\0')
        return false;
    return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1;
}

KrlwinPresenter TerminalPresenterOn(int in, int out, bool terminal) {
    Terminal& t = Terminals().emplace_back(in, out, terminal);
    KrlwinPresenter p{};
    p.context = &t;
    p.ShowMessageBox = [](void* c, const KrlwinBox* box) { return Of(c).ShowMessageBox(box); };
    p.ShowDialog = [](void* c, const KrlwinBox* box) { Of(c).ShowDialog(box); };
    p.NextInput = [](void* c, const KrlwinBox* box, KrlwinInput* input) { return Of(c).NextInput(box, input); };
    p.CloseDialog = [](void* c, const KrlwinBox* box, int ended, INT_PTR result) {
        Of(c).CloseDialog(box, ended, result);
    };
    // The terminal's own bell.
    p.Beep = [](void* c, UINT) { WriteAll(Of(c).Output(), "\a"); };
    return p;
}

void InstallTerminalPresenter() {
    // One presenter for the process's own terminal, however often a host installs it.
    static const KrlwinPresenter p = TerminalPresenterOn(STDIN_FILENO, STDERR_FILENO, HaveTerminal());
    krlwin_SetPresenter(&p);
}

} // namespace krlhost
