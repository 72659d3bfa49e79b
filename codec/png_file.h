// The PNG engine as the rest of the codec sees it: a reader and a writer of PNG files. The engine
// itself (chunks, filters, the parallel deflate and inflate, the row index, the serial decode,
// the interlaced reader) lies in png/, private to the codec.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "image_file.h"

#if KRL_HAVE_PNG
namespace krlcodec {

// Non-interlaced PNGs through the PNG engines (png/png_engine_reader.cpp), interlaced ones in
// bands of rows (png/png_adam7.cpp).
Expected<std::unique_ptr<RowReader>> OpenPngReader(InputFile file, unsigned threads,
                                                   std::span<const std::string_view> chunks);
std::unique_ptr<RowWriter> MakePngWriter(int fd, const PngOptions& options);

} // namespace krlcodec
#endif
