// A whole PNG from rows in memory through the parallel deflater: signature, IHDR, the caller's
// chunks, IDAT chunks, the row index, IEND. The row writer (png_writer.cpp) frames its chunks
// itself around ParallelDeflater; this is for tools, tests and benchmarks that have the image
// at hand.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "parallel_deflate.h"
#include "png_chunks.h"
#include "codec/host_types.h"
#include "codec/image_file.h"

namespace krlcodec {

// The deflate options of MakePngWriter's writer for rows of rowBytes, handed over bandRows at a
// time (0: not said); PngFrameWriter deflates with the same, so that its files are that
// writer's bytes.
DeflateOptions PngWriterDeflateOptions(int level, size_t rowBytes, int32 bandRows);
// The layout of the PNG both writers make of header's image (8-bit RGBA), or why there is none.
Expected<PngLayout> RgbaPngLayout(const ImageHeader& header);

// pixels: layout.height rows of layout.rowBytes bytes. rowsPerCall: rows handed to the
// deflater per call (0: all at once), as a host hands bands.
Status WritePng(ThreadPool& pool, const PngLayout& layout, std::span<const uint8_t> pixels,
                      const DeflateOptions& options, const ByteSink& sink, std::span<const ChunkToWrite> before = {},
                      bool withIndex = true, uint32_t rowsPerCall = 0);

// The same into a byte vector.
std::vector<uint8_t> EncodePng(ThreadPool& pool, const PngLayout& layout, std::span<const uint8_t> pixels,
                               const DeflateOptions& options, bool withIndex = true, uint32_t rowsPerCall = 0);

} // namespace krlcodec
