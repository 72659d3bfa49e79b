// The names of the layers of a sequence opened one layer per frame, in the form GIMP's own
// animation plug-ins read, and the frame rate that layers' names give.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_interface.h"

namespace krlgimp {

// 1000 / frames per second to the nearest millisecond; 100 when the rate is 0 or less.
int32_t FrameMilliseconds(int16 framesPerSec);

// "Frame N (Dms) (replace)", N = k + 1, D the frame's milliseconds: the form GIMP's GIF loader
// writes, and the only one from which its GIF exporter takes a delay (digits followed at once
// by "ms").
std::string FrameName(int32_t k, int16 framesPerSec);

// The frame (from 0) of numFrames that a layer named "Frame N", or "Frame N (anything)", stands
// for; nothing for any other name or a number outside the sequence. Names of every earlier form
// match.
std::optional<int32_t> FrameOfName(std::string_view name, int32_t numFrames);

// The delay in a name as GIMP's animation exporters read it: the first digits followed at once
// by "ms".
std::optional<int64_t> DelayOfName(std::string_view name);

// The frame rate the names give: the most common delay among them (the lowest layer's first
// when delays are as common), 1000 / N to the nearest, from 1 to maxRate; nothing when no name
// carries a delay of more than 0.
std::optional<int16_t> RateOfLayerNames(const std::vector<std::string>& names, int16_t maxRate);

// The distinct delays of more than 0 that the names carry, smallest first.
std::vector<int64_t> DelaysOfLayerNames(const std::vector<std::string>& names);

} // namespace krlgimp
