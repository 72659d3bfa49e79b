// The bodies of the fuzz targets, shared by the libFuzzer programs and the replay test. Each
// runs the module's ENTRYPOINT1 (linked in statically) through the host library on one input
// and returns an empty string when every promise held, or a description of the first broken
// one. Memory faults are left to the sanitizers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace krlfuzz {

// A whole open of the input taken as a file.
std::string RunOpen(std::span<const uint8_t> file);

// An open of a file, edits to the opened image, a save (possibly with a fault), and an open
// of what was saved. The input is a header of kEditHeaderBytes that chooses the edits, then
// the file bytes.
std::string RunOpenSave(std::span<const uint8_t> input);

// Layout of RunOpenSave's header:
//   byte 0: bits 0-2 geometry edit (0 none, 1 width + 1, 2 height - 1, 3 mode 1, 4 depth 16,
//           5 planes 3, 6 width and height swapped, 7 none); bit 3 no hostProc; bit 4 handles
//           moved between calls; bits 5-7 the number of pixel edits (0 to 7).
//   byte 1: bits 0-1 the fault in the first save (0 none, 1 k-th write fails, 2 allocateProc
//           fails, 3 abortProc true on call k); bits 2-7 k - 1.
//   bytes 2..: pixel edits, 4 bytes each: a 24-bit big-endian offset into the image's
//           pixels (taken modulo their size) and a byte xored into the pixel byte there.
constexpr size_t kEditHeaderBytes = 2;
constexpr size_t kPixelEditBytes = 4;

// The header that RunOpenSave reads as "no edits, no fault".
std::vector<uint8_t> PlainHeader();

// The most a fuzzing host lends as one pixel buffer, and for RunOpenSave also keeps as one
// image; larger requests are refused as out of memory, as a host short of memory would. Every
// seed class fits (the replay test checks).
constexpr int32_t kOpenBufferCap = 1 << 20;
constexpr int64_t kOpenSaveCap = 4 << 20;

} // namespace krlfuzz
