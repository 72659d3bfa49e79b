// The base's words the codec speaks in (base/): results, the description of an image's samples
// and the limit on its dimensions, the text of a system error, the file calls at an offset and
// the one opening of an input. Nothing of the protocol host or of the module's records.
#pragma once

#include <cstdint>

#include "base/file_io.h"
#include "base/image_header.h"
#include "base/input_file.h"
#include "base/status.h"
#include "base/system_error.h"

namespace krlcodec {

using int16 = std::int16_t;
using int32 = std::int32_t;

using krl::ErrnoText;
using krl::Expected;
using krl::FilePosition;
using krl::FileSize;
using krl::ImageHeader;
using krl::InputFile;
using krl::kMaxImageDimension;
using krl::OpenInputFile;
using krl::ReadAt;
using krl::Status;
using krl::WriteAt;

} // namespace krlcodec
