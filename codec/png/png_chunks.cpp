// PNG chunks: framing, the IHDR and the chunk table of a file.
#include "png_chunks.h"

#include "checksums.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace krlcodec {

// Builds PNG chunks in memory and turns a PNG file into a table of where its compressed image data
// lies, without inflating any of it. ReadChunkTable walks the file once and fills the table;
// ReadStream, IdatCursor and IdatCrcSharesOf then treat the IDAT pieces as one continuous stream,
// using the table's extents to get from a stream offset to a chunk. Image data checksums are left
// for later: IdatCursor runs one over the bytes as it reads them, while IdatCrcCheck joins those
// that IdatCrcSharesOf computed per stretch, which must be added in stream order.
void PutBe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// The bytes are widened before the shift because a plain uint8_t promotes to signed int, where a
// first byte of 0x80 or more would reach the sign bit. Bytes 00 00 01 02 give 258.
uint32_t GetBe32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The 12 extra bytes are the length, the type and the CRC, four each. data must not point into
// out, since the resize may move out's storage.
void AppendChunk(std::vector<uint8_t>& out, std::string_view type, std::span<const uint8_t> data) {
    const size_t at = out.size();
    out.resize(at + 12 + data.size());
    uint8_t* p = out.data() + at;
    PutBe32(p, static_cast<uint32_t>(data.size()));
    std::memcpy(p + 4, type.data(), 4);
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!data.empty())
        std::memcpy(p + 8, data.data(), data.size());
    // The CRC covers the type and the data but not the length field, so it starts at p + 4.
    const uLong crc = crc32(0L, p + 4, static_cast<uInt>(4 + data.size()));
    PutBe32(p + 8 + data.size(), static_cast<uint32_t>(crc));
}

// Samples stored per pixel; colour type 3 stores one palette index. Fill refuses unknown types
// before it gets to use the 0.
int PngLayout::channels() const {
    switch (colorType) {
    case 0: return 1;
    case 2: return 3;
    case 3: return 1;
    case 4: return 2;
    case 6: return 4;
    default: return 0;
    }
}

std::vector<uint8_t> EncodeIhdr(const PngLayout& l) {
    // Bytes 10 and 11, the compression and filter methods, stay 0, the one value DecodeIhdr
    // accepts for them.
    std::vector<uint8_t> d(13, 0);
    PutBe32(d.data(), l.width);
    PutBe32(d.data() + 4, l.height);
    d[8] = l.bitDepth;
    d[9] = l.colorType;
    d[12] = l.interlace;
    return d;
}

namespace {
bool DepthAllowed(uint8_t colorType, uint8_t depth) {
    switch (colorType) {
    case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2: case 4: case 6: return depth == 8 || depth == 16;
    default: return false;
    }
}

// Validates the header fields first and derives rowBytes and filterBpp only from a valid
// combination; on failure those two keep their old values.
Status Fill(PngLayout& l) {
    if (l.width == 0 || l.height == 0 || l.width > kMaxChunkLength || l.height > kMaxChunkLength)
        return Status::Failed("the PNG header gives a size of " + std::to_string(l.width) + " x " + std::to_string(l.height));
    if (!DepthAllowed(l.colorType, l.bitDepth))
        return Status::Failed("the PNG header gives colour type " + std::to_string(l.colorType) + " at depth " +
                              std::to_string(l.bitDepth));
    if (l.interlace > 1)
        return Status::Failed("the PNG header gives an unknown interlace method");
    const uint64_t bitsPerPixel = uint64_t{l.bitDepth} * static_cast<uint64_t>(l.channels());
    const uint64_t bits = uint64_t{l.width} * bitsPerPixel; // < 2^31 * 64: no overflow
    // Rows are padded to whole bytes: 10 pixels of 1 bit take (10 + 7) / 8 = 2 bytes.
    l.rowBytes = static_cast<size_t>((bits + 7) / 8);
    // Pixels smaller than a byte filter against the previous byte, hence the minimum of 1; 16-bit
    // RGB gives 48 / 8 = 6.
    l.filterBpp = static_cast<size_t>(std::max<uint64_t>(1, bitsPerPixel / 8));
    return {};
}
} // namespace

Expected<PngLayout> DecodeIhdr(std::span<const uint8_t> d) {
    if (d.size() != 13)
        return Status::Failed("the PNG header chunk has " + std::to_string(d.size()) + " bytes, not 13");
    PngLayout l;
    l.width = GetBe32(d.data());
    l.height = GetBe32(d.data() + 4);
    l.bitDepth = d[8];
    l.colorType = d[9];
    l.interlace = d[12];
    if (d[10] != 0 || d[11] != 0)
        return Status::Failed("the PNG header gives an unknown compression or filter method");
    if (Status s = Fill(l); !s.ok())
        return s;
    return l;
}

std::optional<PngLayout> MakeLayout(uint32_t width, uint32_t height, uint8_t bitDepth, uint8_t colorType) {
    PngLayout l;
    l.width = width;
    l.height = height;
    l.bitDepth = bitDepth;
    l.colorType = colorType;
    if (!Fill(l).ok())
        return std::nullopt;
    return l;
}

// The first match wins when a name occurs twice. The pointer goes into kept, so it is valid only
// while kept is unchanged.
const StoredChunk* PngChunkTable::Find(std::string_view type) const {
    for (const StoredChunk& c : kept)
        if (std::string_view(c.type.data(), 4) == type)
            return &c;
    return nullptr;
}

Status ReadChunkTable(int fd, std::span<const std::string_view> keepTypes, PngChunkTable* table,
                            size_t keepLimit) {
    *table = PngChunkTable{};
    const Expected<uint64_t> size = FileSize(fd);
    if (!size)
        return size.status();
    table->fileSize = *size;
    uint8_t sig[8];
    if (!ReadAt(fd, 0, sig) || std::memcmp(sig, kPngSignature.data(), 8) != 0)
        return Status::Failed("not a PNG file");
    const auto truncated = [] { return Status::Failed("the PNG file ends too early"); };
    uint64_t at = 8;
    bool sawHeader = false, sawIdat = false, idatEnded = false, sawEnd = false;
    while (!sawEnd) {
        uint8_t head[8];
        // 12 bytes is the smallest possible chunk. A file without IEND also ends here, once at
        // reaches the file size.
        if (at + 12 > table->fileSize || !ReadAt(fd, at, head))
            return truncated();
        const uint32_t length = GetBe32(head);
        const std::string_view type(reinterpret_cast<const char*>(head + 4), 4);
        if (length > kMaxChunkLength)
            return Status::Failed("a PNG chunk is longer than 2^31 - 1 bytes");
        for (char c : type)
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
                return Status::Failed("a PNG chunk has an invalid name");
        // Checked before the buffers below are sized from length, so a false length cannot ask for
        // more memory than the file has bytes.
        if (at + 12 + length > table->fileSize)
            return truncated();
        const uint64_t dataAt = at + 8;
        if (!sawHeader && type != "IHDR")
            return Status::Failed("the PNG file does not start with its header chunk");
        if (type == "IHDR") {
            if (sawHeader)
                return Status::Failed("the PNG file has two header chunks");
            std::vector<uint8_t> d(length + 4);
            if (!ReadAt(fd, dataAt, d))
                return truncated();
            const uint32_t stored = GetBe32(d.data() + length);
            // The checksum is chained: the type from head first, then the data, as if they were
            // one run.
            if (crc32(crc32(0L, head + 4, 4), d.data(), length) != stored)
                return Status::Failed("the PNG header chunk's checksum is wrong");
            auto layout = DecodeIhdr(std::span(d).first(length));
            if (!layout)
                return layout.status();
            table->layout = *layout;
            sawHeader = true;
        } else if (type == "IDAT") {
            if (idatEnded)
                return Status::Failed("the PNG image data chunks are not consecutive");
            // Only the stored CRC is read here; the image data itself is skipped and compared when
            // it is consumed.
            uint8_t crc[4];
            if (!ReadAt(fd, dataAt + length, crc))
                return truncated();
            // The running total is the chunk's stream offset: lengths 100 and 50 get offsets 0 and
            // 100, and streamLength ends at 150.
            table->idat.push_back({dataAt, table->streamLength, length, GetBe32(crc)});
            table->streamLength += length;
            sawIdat = true;
        } else {
            // Any other chunk after the first IDAT closes the run, so a later IDAT is refused.
            if (sawIdat)
                idatEnded = true;
            if (type == "IEND")
                sawEnd = true;
            if (std::find(keepTypes.begin(), keepTypes.end(), type) != keepTypes.end()) {
                if (length > keepLimit)
                    return Status::Failed("the PNG chunk " + std::string(type) + " is too long");
                StoredChunk c;
                std::memcpy(c.type.data(), type.data(), 4);
                std::vector<uint8_t> d(length + 4);
                if (!ReadAt(fd, dataAt, d))
                    return truncated();
                // A wrong checksum on a kept chunk does not fail the table; it is recorded for the
                // caller to judge, as the row index lookup does.
                c.crcOk = crc32(crc32(0L, head + 4, 4), d.data(), length) == GetBe32(d.data() + length);
                d.resize(length);
                c.data = std::move(d);
                c.afterImageData = sawIdat;
                table->kept.push_back(std::move(c));
            }
        }
        at += 12 + uint64_t{length};
    }
    if (!sawIdat)
        return Status::Failed("the PNG file has no image data");
    return Status();
}

bool ReadStream(int fd, const PngChunkTable& table, uint64_t from, std::span<uint8_t> out) {
    // Comparing with the remainder avoids computing from + out.size(), which could overflow.
    if (from > table.streamLength || out.size() > table.streamLength - from)
        return false;
    // Finds the first extent starting after from; the one before it holds the byte. Empty chunks
    // share their successor's offset, and the search lands past them.
    auto it = std::upper_bound(table.idat.begin(), table.idat.end(), from,
                               [](uint64_t v, const IdatExtent& e) { return v < e.streamOffset; });
    if (it == table.idat.begin())
        return out.empty();
    --it;
    size_t done = 0;
    while (done < out.size()) {
        if (it == table.idat.end())
            return false;
        const uint64_t pos = from + done;
        const uint64_t inChunk = pos - it->streamOffset;
        if (inChunk >= it->length) {
            ++it;
            continue;
        }
        // With chunks of 100 and 50 bytes, from 90 and 30 bytes wanted, this takes 10 from the
        // first and 20 from the second.
        const size_t take = static_cast<size_t>(std::min<uint64_t>(it->length - inChunk, out.size() - done));
        if (!ReadAt(fd, it->fileOffset + inChunk, out.subspan(done, take)))
            return false;
        done += take;
        ++it;
    }
    return true;
}

// Continues where the last call stopped, possibly inside a chunk, so checkCrc must not change
// midway: crc_ would lack the earlier bytes. On a checksum failure the buffer already holds the
// damaged bytes, and no count is returned for them.
Expected<size_t> IdatCursor::Fill(int fd, const PngChunkTable& table, std::span<uint8_t> buffer, bool checkCrc) {
    size_t filled = 0;
    while (filled < buffer.size() && chunk_ < table.idat.size()) {
        const IdatExtent& e = table.idat[chunk_];
        const size_t take = static_cast<size_t>(std::min<uint64_t>(e.length - inChunk_, buffer.size() - filled));
        const std::span<uint8_t> dest = buffer.subspan(filled, take);
        if (!ReadAt(fd, e.fileOffset + inChunk_, dest))
            return Status::Failed("the PNG file could not be read");
        if (checkCrc) {
            if (inChunk_ == 0)
                crc_ = Crc32(0, reinterpret_cast<const uint8_t*>("IDAT"), 4);
            crc_ = Crc32(crc_, dest.data(), dest.size());
        }
        inChunk_ += take;
        filled += take;
        if (inChunk_ == e.length) {
            if (checkCrc && crc_ != e.crc)
                return Status::Failed("damaged PNG: an image data chunk's checksum is wrong");
            ++chunk_;
            inChunk_ = 0;
        }
    }
    return filled;
}

// Each share's CRC starts from 0 and covers data only, so stretches can be computed independently
// of each other; IdatCrcCheck supplies the chunk name. For chunks of 100 and 50 bytes, 30 bytes
// from 90 give shares of 10 and 20.
std::vector<IdatCrcShare> IdatCrcSharesOf(const PngChunkTable& table, uint64_t from, std::span<const uint8_t> bytes) {
    std::vector<IdatCrcShare> shares;
    auto it = std::upper_bound(table.idat.begin(), table.idat.end(), from,
                               [](uint64_t v, const IdatExtent& e) { return v < e.streamOffset; });
    size_t chunk = it == table.idat.begin() ? 0 : static_cast<size_t>(it - table.idat.begin()) - 1;
    size_t done = 0;
    while (done < bytes.size() && chunk < table.idat.size()) {
        const IdatExtent& e = table.idat[chunk];
        const uint64_t pos = from + done;
        // Steps over chunks that end at or before pos. Empty chunks thus get no share, which
        // Settle makes up for.
        if (pos >= e.streamOffset + e.length) {
            ++chunk;
            continue;
        }
        const size_t take = static_cast<size_t>(std::min<uint64_t>(e.streamOffset + e.length - pos, bytes.size() - done));
        shares.push_back({chunk, Crc32(0, bytes.data() + done, take), take});
        done += take;
        ++chunk;
    }
    return shares;
}

namespace {

uint32_t IdatNameCrc() { return Crc32(0, reinterpret_cast<const uint8_t*>("IDAT"), 4); }

} // namespace

// The table is held by reference and must outlive the check.
IdatCrcCheck::IdatCrcCheck(const PngChunkTable& table) : table_(table), crc_(IdatNameCrc()) {}

// Returns true while the current chunk is still incomplete. On a mismatch nothing advances, so
// later Add calls fail too and AllChecked stays false.
bool IdatCrcCheck::Settle() {
    // Chunks of no data complete as soon as they are reached.
    while (chunk_ < table_.idat.size() && seen_ == table_.idat[chunk_].length) {
        if (crc_ != table_.idat[chunk_].crc)
            return false;
        ++chunk_;
        seen_ = 0;
        crc_ = IdatNameCrc();
    }
    return true;
}

bool IdatCrcCheck::Add(std::span<const IdatCrcShare> shares) {
    // Empty chunks at the front must be passed before the first share, whose chunk number already
    // skips them.
    if (!Settle())
        return false;
    for (const IdatCrcShare& s : shares) {
        if (s.chunk != chunk_)
            return false; // cannot happen for shares of consecutive stretches
        // Joins two CRCs using the length of the second part, without the bytes themselves; the
        // result depends on order, which is why shares must come in sequence.
        crc_ = static_cast<uint32_t>(crc32_combine(crc_, s.crc, static_cast<z_off_t>(s.length)));
        seen_ += s.length;
        if (!Settle())
            return false;
    }
    return true;
}

} // namespace krlcodec
