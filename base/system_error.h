// The system's own wording for an error, written once for every part of the host side: the C
// run time's errno text (both systems) and, on Windows, the text of a GetLastError code.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

namespace krl {

// strerror's text for e (by default the current errno).
inline std::string ErrnoText(int e = errno) { return std::strerror(e); }

#ifdef _WIN32
// FormatMessage's text for a GetLastError code, without its closing full stop and line break.
std::string SystemErrorText(unsigned long code);
#endif

} // namespace krl
