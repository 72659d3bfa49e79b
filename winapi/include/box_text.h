// The text of a box as a presenter shows it: the stand-in's boxes break lines with CR (or a
// CR LF pair), as Windows does; a presenter's text breaks them with LF. For the stand-in's own
// presenter and for a host's (C++ only, beside the C interface of krlwin.h).
#pragma once

#include <string>

namespace krlwin {

// text with each CR, and each CR LF pair, turned into one line break; null reads as "".
inline std::string Lines(const char* text) {
    std::string out;
    for (const char* p = text != nullptr ? text : ""; *p != '\0'; ++p) {
        if (*p == '\r') {
            out += '\n';
            if (p[1] == '\n')
                ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

} // namespace krlwin
