// Names and texts made safe for a message of one line. A file name may hold any byte but the
// slash and NUL, a newline or an escape sequence among them; printed raw, such a name breaks
// one report over two lines, or drives the terminal, and a script that reads one-line errors
// misreads it.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace krl {

// name as it stands when it holds no control character (bytes 0x00-0x1F and 0x7F), so common
// names read as they always have; otherwise quoted as a POSIX shell would take it back, with
// every run of control characters in a $'...' escape: "a\nb" becomes 'a'$'\n''b', which a user
// can paste into a shell to name the file.
std::string QuoteName(std::string_view name);

// text with any control character left in it written as an escape (\n, \r, \t, \xHH), so that
// one message is one line whatever it holds; text without control characters is unchanged.
// The last guard where a message is printed, for names that reach it unquoted.
std::string OneLine(std::string_view text);

// A failure about what (a file, usually): "what: reason", the name quoted where it needs to be.
Status Fail(const std::string& what, const std::string& reason);

// The extension of path as a message names it: "'.png'", or "(no extension)".
std::string ExtensionText(const std::string& path);

} // namespace krl
