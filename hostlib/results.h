// The host's own wording for every result code a format module can hand back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/host_interface.h"

namespace krl {

enum class ResultCode : int16_t {
    ok = resultOk,
    canceled = resultCanceled,
    seekFailed = errSeekFailed,
    readFailed = errReadFailed,
    writeFailed = errWriteFailed,
    outOfMemory = errOutOfMemory,
    badParameters = errBadParameters,
    cannotRead = errCannotRead,
};

// The text for a known code; exhaustive over ResultCode.
std::string_view to_string(ResultCode code);

// The text for any int16 a module returned: the known codes by name, anything else (a code
// that the host's own buffer allocation produced, or an unknown one) with its number.
std::string ResultText(int16 code);

} // namespace krl
