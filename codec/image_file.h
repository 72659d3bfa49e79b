// The image files a host reads and writes, one row at a time so that neither an open nor a save
// needs the whole image in memory. Each format is a unit of its own beside this one: PNG
// (png_file.h, the engine behind it in png/), netpbm PAM (pam.cpp). What a host keeps beside the pixels travels in private chunks
// the codec does not read: a reader hands over the ones its caller names, a writer writes the
// ones its caller gives.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host_types.h"

// A build without zlib sets KRL_HAVE_PNG to 0 and reads and writes PAM only.
#ifndef KRL_HAVE_PNG
#define KRL_HAVE_PNG 1
#endif

namespace krlcodec {

enum class ImageFileKind { png, pam };

// The kind for a file name by its extension (".png", ".pam", any case).
std::optional<ImageFileKind> ImageKindOfName(const std::string& path);

inline constexpr bool kHavePng = KRL_HAVE_PNG != 0;
inline constexpr const char* kNoPngProblem = "PNG is not supported in this build; use a .pam file";

// What a reader's samples stand for beyond their values: the palette of an indexed image (RGBA,
// with the file's transparency applied) and the one grey or RGB value that a file may mark
// transparent (grey in [0]; at the file's depth).
struct SampleColours {
    std::vector<std::array<uint8_t, 4>> palette;
    std::optional<std::array<uint16_t, 3>> transparent;
};

// A chunk the codec does not read itself, as the file holds it. PNG's private ancillary chunks
// are the only ones.
struct PrivateChunk {
    std::array<char, 4> name{};
    std::vector<uint8_t> data;
    bool checksumRight = true;
    bool beforeImageData = true; // false: it lies after the image data
    std::string_view Name() const { return {name.data(), name.size()}; }
};

// A chunk to write: four letters and its data.
struct ChunkToWrite {
    std::string_view name;
    std::span<const uint8_t> data;
};

class RowReader {
public:
    virtual ~RowReader() = default;
    const ImageHeader& header() const { return header_; }
    int32 nextRow() const { return next_; }
    // Reads row nextRow() into row (header().RowBytes() bytes) and moves on to the next.
    Status ReadRow(uint8_t* row);
    // Reads count rows from nextRow() on into rows (count x header().RowBytes() bytes, one
    // after the other) and moves on past them: one call for a band, which a reader may fill
    // in large reads.
    Status ReadRows(uint8_t* rows, int32 count);
    // Positions at row y, going back to the start of the file when y lies behind.
    virtual Status SeekRow(int32 y);
    // Reads what is left of the file after the rows and checks that it ends as its format
    // says, so a file cut after its last row is still refused.
    virtual Status CheckEnd();

    // The private chunks the opener named, in file order: those before the image data once
    // the reader is open, with those after it no later than CheckEnd.
    const std::vector<PrivateChunk>& privateChunks() const { return chunks_; }
    const SampleColours& colours() const { return colours_; }
    // The file format's name for messages: "PNG", "PAM".
    virtual const char* formatName() const { return "image"; }

protected:
    // Reads the row at nextRow(), which lies inside the image, from the file.
    virtual Status ReadNextRow(uint8_t* row) = 0;
    // Reads count rows from nextRow() on, all inside the image, and advances nextRow() past
    // the rows read; by default one ReadRow after the other.
    virtual Status ReadNextRows(uint8_t* rows, int32 count);
    virtual Status Rewind() = 0;
    ImageHeader header_;
    int32 next_ = 0;
    std::vector<PrivateChunk> chunks_;
    SampleColours colours_;
};

// A PNG's header in the host record's terms: grey (1-bit grey as a bitmap), grey with alpha,
// indexed, RGB or RGBA, at the file's bit depth. Every PNG reader describes a file by it.
ImageHeader PngImageHeader(uint32_t width, uint32_t height, int bitDepth, int colorType);

// Opens an image file for reading, choosing the reader from the file's first bytes: the file is
// opened once (OpenInputFile, so what is not a regular file is refused before anything is read,
// "cannot open: it is a folder, not a regular file"; a file that cannot be opened gives the
// system's reason), its first bytes read at offset 0 and the descriptor handed to the reader.
// A file whose dimensions exceed kMaxImageDimension is refused here, before any row is allocated.
// threads: how many a PNG may be decoded on (0: one a core). chunks: the names of the private
// chunks to hand over (each at most 16 MB; a file with a longer one is refused).
Expected<std::unique_ptr<RowReader>> OpenImageReader(const std::string& path, unsigned threads = 0,
                                                     std::span<const std::string_view> chunks = {});

// The dimension check every reader makes right after the header: empty when the host can
// carry width x height, else the reason.
std::string DimensionProblem(int64_t width, int64_t height);

class RowWriter {
public:
    virtual ~RowWriter() = default;
    // Writes the header and, where the format has a place for them, chunks before the image
    // data (a format without one leaves them out).
    virtual Status Start(const ImageHeader& header, std::span<const ChunkToWrite> chunks = {}) = 0;
    virtual Status WriteRow(const uint8_t* row) = 0;
    // The next rows, each RowBytes() long, where the caller holds them; the writer is done
    // with them when it returns. By default one WriteRow after the other; a writer that can
    // send rows to the file where they lie overrides it.
    virtual Status WriteRows(std::span<const uint8_t* const> rows);
    // The next rows as buffers of the caller's (each RowBytes() long) that the writer may take
    // over instead of copying them: it moves out of rows the buffers it keeps, leaving them
    // empty, and gives each back through TakeBackRows once done with it; a buffer left in rows
    // is the caller's again when this returns. By default the rows are written as by WriteRows
    // and every buffer stays the caller's.
    virtual Status WriteRowBuffers(std::span<std::vector<uint8_t>> rows);
    // Moves into spare the buffers taken by WriteRowBuffers that the writer is done with (those
    // it is still reading stay with it); any thread may have finished them, the call is the
    // caller's.
    virtual void TakeBackRows(std::vector<std::vector<uint8_t>>& spare) { (void)spare; }
    // Ends the file; rewrite, when given, replaces the data of the chunk of its name written
    // at Start, which must keep its length.
    virtual Status Finish(const ChunkToWrite* rewrite = nullptr) = 0;
    // Said at most once, before the first WriteRow: the caller hands rows over rows at a time
    // (a band). A writer that holds rows of its own sizes its memory by it.
    virtual void ExpectBand(int32 rows) { (void)rows; }
};

// Output to a descriptor (which stays open) in large blocks: bytes are gathered and go out in
// one write() of at least kBlockBytes each but the last, whatever the size of the pieces.
// Writes the pieces to fd in their order, as few calls as the system allows (a gathering write
// where there is one), whatever it takes at once.
Status WritePieces(int fd, std::span<const std::span<const uint8_t>> pieces);

class BlockOutput {
public:
    static constexpr size_t kBlockBytes = size_t{1} << 20;
    explicit BlockOutput(int fd) : fd_(fd) {}
    Status Put(std::span<const uint8_t> bytes);
    // Writes what is gathered.
    Status Flush();

private:
    Status WriteOut(std::span<const uint8_t> first, std::span<const uint8_t> second);
    int fd_;
    std::vector<uint8_t> gathered_;
};

// Output to a descriptor (which stays open) from a krl::BackgroundThread: the bytes are copied
// into blocks of kBlockBytes, and while the caller fills one, the thread writes the full ones, in
// order, through a BlockOutput. For a caller whose own thread has other work between its
// pieces (an open reading the next band); the file's bytes are those of a BlockOutput. On a
// system that refuses the thread, the caller's thread writes.
class BackgroundOutput {
public:
    static constexpr size_t kBlockBytes = size_t{8} << 20;
    static constexpr size_t kBlocks = 3; // one filling, one being written, one waiting
    explicit BackgroundOutput(int fd);
    ~BackgroundOutput(); // waits for the writes in flight
    BackgroundOutput(const BackgroundOutput&) = delete;
    BackgroundOutput& operator=(const BackgroundOutput&) = delete;

    // Copied; the caller may reuse its bytes on return. A failed write shows in a later call.
    Status Put(std::span<const uint8_t> bytes);
    Status PutRows(std::span<const uint8_t* const> rows, size_t rowBytes);
    // Writes everything given and waits for it: the first failure, if any.
    Status Flush();

private:
    struct Shared;
    std::unique_ptr<Shared> shared_;
    std::vector<uint8_t> filling_;
    Status Hand(); // the block being filled goes to the file
};

struct PngOptions {
    int level = 1;        // zlib level 0..9
    unsigned threads = 0; // compressing threads, 0 for one a core; the bytes do not depend on it
};

// A writer of RGBA 8-bit images into fd (which stays open; the writer does not close it);
// null for a PNG in a build without PNG.
std::unique_ptr<RowWriter> MakeImageWriter(ImageFileKind kind, int fd, const PngOptions& options);

// The format units' own constructors, for the dispatch above. A reader takes the file open from
// its start and owns it from then on, failing or not.
Expected<std::unique_ptr<RowReader>> OpenPamReader(InputFile file);
std::unique_ptr<RowWriter> MakePamWriter(int fd);
// The header MakePamWriter's writer puts before the rows of an RGBA 8-bit image, and the length
// of the file it makes of it.
std::string PamHead(const ImageHeader& header);
int64_t PamFileBytes(const ImageHeader& header);
// PNG's are declared in png_file.h.

} // namespace krlcodec
