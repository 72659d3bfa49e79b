// The progress bar's line and its drawing.
#include "progress.h"

#include <algorithm>
#include <cstdio>

#include "krlhost/system/host_platform.h"

namespace krlhost {

namespace {
constexpr int kFullBar = 30; // cells of the bar when there is room
constexpr int kLeastBar = 5;
constexpr int kUnknownWidth = 80;
const std::string kEllipsis = "...";
} // namespace

std::string ProgressLine(const std::string& label, int percent, int columns) {
    if (columns <= 0)
        columns = kUnknownWidth;
    percent = std::clamp(percent, 0, 100);
    char tail[8];
    std::snprintf(tail, sizeof tail, "] %3d%%", percent);
    const int room = columns - 1; // the last column stays free
    const int fixed = 2 + static_cast<int>(std::string(tail).size()); // " [" and "] 100%"
    const int labelLength = static_cast<int>(label.size());
    int bar = std::clamp(room - fixed - labelLength, kLeastBar, kFullBar);
    std::string shown = label;
    if (labelLength + fixed + bar > room) {
        const int keep = room - fixed - bar - static_cast<int>(kEllipsis.size());
        if (keep >= 2) {
            const int front = (keep + 1) / 2, back = keep / 2;
            shown = label.substr(0, static_cast<size_t>(front)) + kEllipsis +
                    label.substr(label.size() - static_cast<size_t>(back));
        } else {
            // Too narrow for a label and a bar: the bar alone, as wide as it fits.
            shown.clear();
            bar = std::max(0, room - fixed + 1);
        }
    }
    const int filled = percent * bar / 100;
    std::string line = shown.empty() ? "[" : shown + " [";
    line.append(static_cast<size_t>(filled), '#');
    line.append(static_cast<size_t>(bar - filled), ' ');
    line += tail;
    return line;
}

namespace {
bool gProgressShown = true;
} // namespace

void SetProgressShown(bool shown) { gProgressShown = shown; }

ProgressBar::ProgressBar(std::string label)
    : label_(std::move(label)), shown_(gProgressShown && StandardErrorIsTerminal()) {
    if (shown_) {
        WatchTerminalSize();
        columns_ = TerminalColumns();
    }
}

void ProgressBar::Update(int32 done, int32 total) {
    if (!shown_ || total <= 0)
        return;
    const int percent = static_cast<int>(100LL * std::min(done, total) / total);
    const bool resized = TerminalResized();
    if (percent == last_ && !resized)
        return;
    last_ = percent;
    if (resized)
        columns_ = TerminalColumns();
    // From the start of the line, with blanks over what a longer line left, up to the width.
    std::string line = ProgressLine(label_, percent, columns_);
    const size_t length = line.size();
    const size_t room = static_cast<size_t>((columns_ > 0 ? columns_ : 80) - 1);
    if (length < std::min(drawnLength_, room))
        line.append(std::min(drawnLength_, room) - length, ' ');
    drawnLength_ = length;
    std::fprintf(stderr, "\r%s", line.c_str());
    std::fflush(stderr);
    drawn_ = true;
}

void ProgressBar::Done() {
    if (drawn_)
        std::fputc('\n', stderr);
    drawn_ = false;
}

} // namespace krlhost
