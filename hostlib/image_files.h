// Image files the command-line host reads and writes, one row at a time so that neither an
// open nor a save needs the whole image in memory: PNG through libpng (with the document chunk)
// and netpbm PAM (no chunk).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "document.h"

// A build without libpng (the Windows one: no mingw libpng on the build machine) sets
// KRL_HAVE_PNG to 0 and reads and writes PAM only.
#ifndef KRL_HAVE_PNG
#define KRL_HAVE_PNG 1
#endif

namespace krl {

// The largest dimension the host record can carry (imageSize is int16).
inline constexpr int64_t kMaxImageDimension = 32767;

// An image as a file describes it, in the host record's terms: mode (0 bitmap, 1 grey,
// 2 indexed, 3 RGB), bits per channel and channel count. Rows in memory hold planes samples per
// pixel, one byte per sample at depth 8 or less, two (host byte order) at depth 16.
struct ImageHeader {
    int16 mode = 3;
    int16 depth = 8;
    int16 planes = 4;
    int32 width = 0;
    int32 height = 0;
    int32 SampleBytes() const { return depth > 8 ? 2 : 1; }
    int32 PixelBytes() const { return planes * SampleBytes(); }
    size_t RowBytes() const { return static_cast<size_t>(width) * static_cast<size_t>(PixelBytes()); }
    bool IsRgba8() const { return mode == 3 && depth == 8 && planes == 4; }
};

enum class ImageFileKind { png, pam };

// The kind for a file name by its extension (".png", ".pam", any case).
std::optional<ImageFileKind> ImageKindOfName(const std::string& path);

inline constexpr bool kHavePng = KRL_HAVE_PNG != 0;
inline constexpr const char* kNoPngProblem = "PNG is not supported in this build; use a .pam file";

class RowReader {
public:
    virtual ~RowReader() = default;
    const ImageHeader& header() const { return header_; }
    int32 nextRow() const { return next_; }
    // Reads row nextRow() into row (header().RowBytes() bytes) and moves on to the next.
    bool ReadRow(uint8_t* row);
    // Positions at row y, going back to the start of the file when y lies behind.
    virtual bool SeekRow(int32 y);
    // Reads what is left of the file after the rows and checks that it ends as its format
    // says, so a file cut after its last row is still refused.
    virtual bool CheckEnd();
    const std::string& error() const { return error_; }

    // The document chunk, when the file carries one; chunkDamaged says it was there but could
    // not be trusted, with the reason in chunkProblem.
    const std::optional<Document>& document() const { return document_; }
    bool chunkDamaged() const { return !chunkProblem_.empty(); }
    const std::string& chunkProblem() const { return chunkProblem_; }

protected:
    // Reads the row at nextRow(), which lies inside the image, from the file.
    virtual bool ReadNextRow(uint8_t* row) = 0;
    virtual bool Rewind() = 0;
    ImageHeader header_;
    int32 next_ = 0;
    std::string error_;
    std::optional<Document> document_;
    std::string chunkProblem_;
};

// Opens an image file for reading, choosing the reader from the file's first bytes. A file
// whose dimensions exceed kMaxImageDimension is refused here, before any row is allocated.
std::unique_ptr<RowReader> OpenImageReader(const std::string& path, std::string* error);

class RowWriter {
public:
    virtual ~RowWriter() = default;
    // Writes the header (and the document chunk when the kind has one and doc is given).
    virtual bool Start(const ImageHeader& header, const Document* doc) = 0;
    virtual bool WriteRow(const uint8_t* row) = 0;
    // Ends the file; doc, when given, replaces the chunk's contents written at Start.
    virtual bool Finish(const Document* doc) = 0;
    const std::string& error() const { return error_; }

protected:
    std::string error_;
};

struct PngOptions {
    int level = 1;       // zlib level 0..9
    int filter = -1;     // PNG_FILTER_* mask, -1 for the default below
};

// A writer of RGBA 8-bit images into fd (which stays open; the writer does not close it);
// null for a PNG in a build without PNG.
std::unique_ptr<RowWriter> MakeImageWriter(ImageFileKind kind, int fd, const PngOptions& options);

} // namespace krl
