// Whole PNG files around the parallel deflater.
#include "png_image_writer.h"

namespace krlcodec {

// Sends a PNG to sink in file order: the signature, IHDR and caller's chunks in one call, then the
// deflater's output, then the optional index and IEND. A failure stops it at once, so sink may
// already hold part of a file. EncodePng runs the same path with a sink that appends to a vector.
Status WritePng(ThreadPool& pool, const PngLayout& layout, std::span<const uint8_t> pixels,
                      const DeflateOptions& options, const ByteSink& sink, std::span<const ChunkToWrite> before,
                      bool withIndex, uint32_t rowsPerCall) {
    // The subspans cut in the loop rely on this exact size.
    if (pixels.size() != layout.rowBytes * layout.height)
        return Status::Failed("the pixels are not the image's size");
    std::vector<uint8_t> head(kPngSignature.begin(), kPngSignature.end());
    AppendChunk(head, "IHDR", EncodeIhdr(layout));
    for (const ChunkToWrite& c : before)
        AppendChunk(head, c.name, c.data);
    if (!sink(head))
        return Status::Failed("the PNG header could not be written");
    ParallelDeflater deflater(pool, layout.rowBytes, layout.filterBpp, layout.height, options, sink);
    // With height 10 and rowsPerCall 4, the calls carry 4, 4 and 2 rows.
    const uint32_t step = rowsPerCall == 0 ? layout.height : rowsPerCall;
    for (uint32_t y = 0; y < layout.height; y += step) {
        const uint32_t n = std::min(step, layout.height - y);
        if (Status s = deflater.WriteRows(pixels.subspan(size_t{y} * layout.rowBytes, size_t{n} * layout.rowBytes));
            !s.ok())
            return s;
    }
    // Finish comes before the index is read and before the tail goes out behind the image data.
    if (Status s = deflater.Finish(); !s.ok())
        return s;
    std::vector<uint8_t> tail;
    if (withIndex)
        AppendChunk(tail, kRowIndexChunkName, EncodeRowIndex(deflater.index()));
    AppendChunk(tail, "IEND", {});
    if (!sink(tail))
        return Status::Failed("the PNG end could not be written");
    return Status();
}

std::vector<uint8_t> EncodePng(ThreadPool& pool, const PngLayout& layout, std::span<const uint8_t> pixels,
                               const DeflateOptions& options, bool withIndex, uint32_t rowsPerCall) {
    std::vector<uint8_t> out;
    const ByteSink sink = [&out](std::span<const uint8_t> b) {
        out.insert(out.end(), b.begin(), b.end());
        return true;
    };
    // Drops the bytes gathered before a failure, so callers see an empty vector instead of a
    // truncated PNG.
    if (!WritePng(pool, layout, pixels, options, sink, {}, withIndex, rowsPerCall).ok())
        out.clear();
    return out;
}

} // namespace krlcodec
