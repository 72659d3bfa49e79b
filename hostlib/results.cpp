// Result texts. The switch names every enumerator and has no default, so a new code that is
// not given a text is a compile error under -Werror (-Wswitch).
#include "results.h"

namespace krl {

std::string_view to_string(ResultCode code) {
    switch (code) {
    case ResultCode::ok:
        return "no error";
    case ResultCode::canceled:
        return "stopped";
    case ResultCode::seekFailed:
        return "cannot position in the file";
    case ResultCode::readFailed:
        return "the file ends too early or cannot be read";
    case ResultCode::writeFailed:
        return "the file cannot be written (disk full or write error)";
    case ResultCode::outOfMemory:
        return "not enough memory";
    case ResultCode::badParameters:
        return "the format module cannot handle this request (the image was not opened from this format)";
    case ResultCode::cannotRead:
        return "not a Kinorelle file (no valid trailer)";
    }
    return "unknown result";
}

std::string ResultText(int16 code) {
    switch (static_cast<ResultCode>(code)) {
    case ResultCode::ok:
    case ResultCode::canceled:
    case ResultCode::seekFailed:
    case ResultCode::readFailed:
    case ResultCode::writeFailed:
    case ResultCode::outOfMemory:
    case ResultCode::badParameters:
    case ResultCode::cannotRead:
        return std::string(to_string(static_cast<ResultCode>(code)));
    }
    return "error " + std::to_string(code) + " from the host's memory services or the module";
}

} // namespace krl
