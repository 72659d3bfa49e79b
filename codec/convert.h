// Images whose pixels are not what a document holds (8-bit RGBA): their description in words,
// for the reason a save refuses them, and a reader that turns their rows into 8-bit RGBA on the
// way in, for a save with --convert. Works on any RowReader's rows as image_file.h lays them out.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "image_file.h"

namespace krlcodec {

// What a document of the hosts holds, and so what a save takes.
inline constexpr const char* kDocumentPixels = "8-bit RGBA";

// The pixels of a reader in words: "RGB without alpha", "16-bit RGBA", "grey with alpha",
// "a palette image of 4-bit indices", "an image of 5 channels".
std::string DescribePixels(const ImageHeader& header, const SampleColours& colours);

// True when ConvertToRgba8 can take the reader's pixels (grey, grey and alpha, RGB, RGBA,
// indexed with a palette; 1 to 16 bits).
bool CanConvertToRgba8(const ImageHeader& header, const SampleColours& colours);

struct Converted {
    std::unique_ptr<RowReader> reader; // gives 8-bit RGBA rows; the chunks are the inner one's
    std::string what;                  // "16-bit RGB without alpha to 8-bit RGBA (16 to 8 bits by rounding, ...)"
};

// Wraps a reader whose pixels CanConvertToRgba8 takes: grey is replicated into red, green and
// blue, a palette index becomes its colour, alpha is 255 where the file has none (0 on the one
// transparent value a file may name), and samples of other depths are scaled to 8 bits with
// rounding (v * 255 / max, to the nearest).
Converted ConvertToRgba8(std::unique_ptr<RowReader> reader);

// What a converted image says of an 8-bit RGBA original that an editor exported in the file's
// samples, for telling what changed from what only went through the file: the sample v as it
// reads back (the nearest level below 8 bits; a palette's colours are 8-bit and keep it), and
// whether the alpha is the file's own (an alpha channel, or a palette with transparency); else
// the converted alpha is made up and says nothing of the original's.
uint8_t ThroughSamples(const ImageHeader& header, uint8_t v);
bool KeepsAlpha(const ImageHeader& header, const SampleColours& colours);

// An image file as a document takes it: its reader of 8-bit RGBA rows, the file's own or
// converted, and how a byte the document fills its gaps with reads after the file's samples.
struct Rgba8Picture {
    std::unique_ptr<RowReader> reader;
    uint8_t gapLooks = 0;  // the gap value as ThroughSamples gives it back
    bool gapAlpha = true;  // KeepsAlpha: the alpha is the file's own
    std::string converted; // what it was converted from (Converted::what); empty when it was not
};

// path opened (OpenImageReader, on threads, handing over chunks) as 8-bit RGBA. Other pixels are
// converted when convert is set, else refused in words ("the PNG is 16-bit RGBA; the document is
// 8-bit RGBA"), followed by "(OPTION converts it on the way in)" when they could be, OPTION being
// convertOption. gapValue is the byte the document fills its gaps with.
Expected<Rgba8Picture> OpenRgba8Picture(const std::string& path, unsigned threads,
                                        std::span<const std::string_view> chunks, bool convert,
                                        std::string_view convertOption, uint8_t gapValue);

} // namespace krlcodec
