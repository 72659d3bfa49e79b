// FormatMessage's texts.
#include "system_error.h"

#include <windows.h>

namespace krl {

std::string SystemErrorText(unsigned long code) {
    char text[256] = "";
    // Zero means no text was produced, for an unknown code say; the number is then reported.
    if (::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                         sizeof text, nullptr) == 0)
        return "error " + std::to_string(code);
    std::string why = text;
    // Strips from the back in any order: "Access is denied.\r\n" becomes "Access is denied".
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r' || why.back() == ' ' || why.back() == '.'))
        why.pop_back();
    return why;
}

} // namespace krl
