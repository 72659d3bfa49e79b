// The host's own words the codec speaks in: results, the description of an image's samples
// and the limit on its dimensions, the text of a system error.
#pragma once

#include "pixels.h"
#include "status.h"
#include "system_error.h"

namespace krlcodec {

using krl::ErrnoText;
using krl::Expected;
using krl::ImageHeader;
using ::int16;
using ::int32;
using krl::kMaxImageDimension;
using krl::Status;

} // namespace krlcodec
