// The progress bar krlhost draws on standard error while a module works, when standard error
// is a terminal: one line that fits the terminal's width, redrawn in place, measured again after
// the terminal was resized. The line's layout is a function of its own, for the tests.
#pragma once

#include <cstddef>
#include <string>

#include "host/host_interface.h"
#include "host_names.h"

namespace krlhost {

// "LABEL [####      ]  40%" in at most columns - 1 characters (the last column is left free,
// so a terminal never wraps the line): the bar shrinks first, down to a few cells, then the
// label is shortened in the middle with "...". A terminal of unknown width counts as 80.
std::string ProgressLine(const std::string& label, int percent, int columns);

// Whether bars are drawn at all (they are, on a terminal, unless -q turned them off).
void SetProgressShown(bool shown);

class ProgressBar {
public:
    explicit ProgressBar(std::string label);
    ~ProgressBar() { Done(); }
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void Update(int32 done, int32 total);
    // Ends the line, once something was drawn.
    void Done();

private:
    std::string label_;
    bool shown_;
    bool drawn_ = false;
    int last_ = -1;
    int columns_ = 0;
    size_t drawnLength_ = 0;
};

} // namespace krlhost
