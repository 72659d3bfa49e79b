// The PNG engine as the rest of the codec sees it: a reader and a writer of PNG files. The engine
// itself (chunks, filters, the parallel deflate and inflate, the row index, the serial decode,
// the interlaced reader) lies in png/, private to the codec.
#pragma once

#include <cstdint>
#include <functional>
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

// Frames as PNG files of their own, each file the bytes MakePngWriter's writer makes of the
// frame on any number of threads. A frame's rows are cut into the ranges that writer cuts (about
// 1 MB each), and the ranges of a few frames at once are filtered and deflated on the workers of
// a pool of its own: the frames held at once are about as many as it takes to keep every
// worker busy, not one a worker. Each frame's buffers serve the frames after it, so a long
// sequence allocates nothing after its first frames. The first failure stops everything: frames
// not yet begun are dropped, and it is what Run and Wait answer from then on.
class PngFrameWriter {
public:
    // The file's bytes in their order, valid during the write step only.
    using Pieces = std::span<const std::span<const uint8_t>>;
    using Fill = std::function<Status(std::span<uint8_t> pixels)>;
    using Write = std::function<Status(Pieces file)>;

    // threads 0 means one a core; 1 runs everything on the caller's thread, within Run.
    PngFrameWriter(unsigned threads, const PngOptions& options);
    ~PngFrameWriter(); // waits for the frames under way
    PngFrameWriter(const PngFrameWriter&) = delete;
    PngFrameWriter& operator=(const PngFrameWriter&) = delete;

    // The threads that deflate.
    unsigned threads() const;
    // How many frames of this size are held at once at most.
    unsigned FramesHeld(const ImageHeader& frame) const;

    // Waits for room for a frame of header's size (RGBA 8), then fill copies its rows, from the
    // top, into the buffer it is given (header.height rows of header.RowBytes() bytes), here.
    // The frame is deflated on the workers, and once it is whole, write gets its file, on the
    // worker that deflated its last range. The first failure so far: fill's, write's, the
    // deflater's or a refused allocation's.
    Status Run(const ImageHeader& header, const Fill& fill, Write write);
    // Waits until no frame is under way; the first failure of any.
    Status Wait();
    // True once a frame failed; safe on any thread.
    bool failed() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace krlcodec
#endif
