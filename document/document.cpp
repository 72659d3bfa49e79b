// The document's bytes (the PNG chunk, and the GIMP parasite over it), the document handed to
// the protocol host, and the document a picture is saved with.
#include "document.h"

#include <filesystem>
#include <system_error>

#include "host.h"
#include "quote.h"
#include "sequence.h"

namespace krldoc {

namespace {
// Most significant byte first: 0x0124 is appended as 01 24. The casts keep only the low eight bits
// of each shifted value.
void Put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
// Bytes leave at shifts 24, 16, 8 and 0. The counter must be signed: the loop ends when it reaches
// -8.
void Put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(v >> shift));
}
// Neither reader checks bounds, so the caller must have tested the length before asking for an
// offset.
uint16_t Get16(std::span<const uint8_t> d, size_t at) { return static_cast<uint16_t>(d[at] << 8 | d[at + 1]); }
// Each byte is widened to uint32_t before its shift; as a promoted int, a first byte of 0x80 or
// more would be shifted into the sign bit.
uint32_t Get32(std::span<const uint8_t> d, size_t at) {
    return static_cast<uint32_t>(d[at]) << 24 | static_cast<uint32_t>(d[at + 1]) << 16 |
           static_cast<uint32_t>(d[at + 2]) << 8 | static_cast<uint32_t>(d[at + 3]);
}

std::string Size(int64_t width, int64_t height) { return std::to_string(width) + " x " + std::to_string(height); }

} // namespace

// The arrangement is not passed on; the host receives only the nudge pair and the revert block.
void AdoptDocument(krl::Host& host, const Document& doc) {
    OfferNudge(host, doc.nudge);
    host.AdoptRevert(doc.revert);
}

void OfferNudge(krl::Host& host, const std::array<Fixed, 2>& nudge) {
    host.hostProc().nudge[0] = nudge[0];
    host.hostProc().nudge[1] = nudge[1];
}

std::vector<uint8_t> EncodeDocumentChunk(const Document& doc) {
    std::vector<uint8_t> out;
    out.reserve(kDocumentChunkBytes);
    Put16(out, kDocumentChunkVersion);
    Put16(out, static_cast<uint16_t>(kRevertBytes));
    // Writes exactly kRevertBytes whatever the vector holds, padding with zeros or cutting off the
    // excess, so the block agrees with the length field before it and the nudges land at
    // kNudgeOffsetInChunk.
    for (size_t i = 0; i < kRevertBytes; ++i)
        out.push_back(i < doc.revert.size() ? doc.revert[i] : 0);
    // The cast to unsigned keeps the bit pattern, so a negative distance survives the round trip.
    // One pixel, 0x10000, is stored as 00 01 00 00.
    Put32(out, static_cast<uint32_t>(doc.nudge[0]));
    Put32(out, static_cast<uint32_t>(doc.nudge[1]));
    return out;
}

Expected<Document> DecodeDocumentChunk(std::span<const uint8_t> data) {
    // The version and the block length take the first four bytes, and both are read before the
    // full size is tested.
    if (data.size() < 4)
        return Status::Failed("it holds " + std::to_string(data.size()) + " bytes");
    const uint16_t version = Get16(data, 0);
    if (version != kDocumentChunkVersion)
        return Status::Failed("unknown version " + std::to_string(version));
    // The block's own length field first: a chunk of the right size can still say a wrong one.
    if (const uint16_t revert = Get16(data, 2); revert != kRevertBytes)
        return Status::Failed("its document information is " + std::to_string(revert) + " bytes, expected " +
                              std::to_string(kRevertBytes));
    // An exact match, so surplus bytes are refused too. With a 36-byte block that means 48 bytes,
    // and it keeps the copy and both nudge reads below within the data.
    if (data.size() != kDocumentChunkBytes)
        return Status::Failed("it holds " + std::to_string(data.size()) + " bytes, expected " + std::to_string(kDocumentChunkBytes));
    Document doc;
    doc.revert.assign(data.begin() + 4, data.begin() + 4 + kRevertBytes);
    doc.nudge[0] = static_cast<Fixed>(Get32(data, kNudgeOffsetInChunk));
    doc.nudge[1] = static_cast<Fixed>(Get32(data, kNudgeOffsetInChunk + 4));
    return doc;
}

std::vector<uint8_t> EncodeParasite(const Document& doc) {
    std::vector<uint8_t> out = EncodeDocumentChunk(doc);
    out.push_back(static_cast<uint8_t>(doc.arrangement));
    return out;
}

Expected<Document> DecodeParasite(std::span<const uint8_t> bytes) {
    // Must come first: on an empty span, size() - 1 would wrap around and back() would have no
    // byte to read.
    if (bytes.empty())
        return Status::Failed("it holds 0 bytes");
    // The last byte is set aside before decoding, so sizes named in a refusal count the chunk part
    // alone, one less than the parasite holds.
    auto doc = DecodeDocumentChunk(bytes.first(bytes.size() - 1));
    if (!doc)
        return doc.status();
    const uint8_t arrangement = bytes.back();
    // Tested before the cast, so no value outside the enumeration gets into a Document. The single
    // comparison relies on layers being the highest enumerator and on the values having no holes.
    if (arrangement > static_cast<uint8_t>(Arrangement::layers))
        return Status::Failed("unknown frame arrangement " + std::to_string(arrangement));
    doc->arrangement = static_cast<Arrangement>(arrangement);
    return doc;
}

// The first failure is final: later chunks change neither the status nor the absent document. An
// ok status without a document therefore means that no chunk has been taken.
void DocumentChunks::Take(std::span<const uint8_t> data, bool checksumRight) {
    if (!status_.ok())
        return;
    if (!checksumRight) {
        status_ = Status::Failed("its checksum is wrong");
        document_.reset();
        return;
    }
    // Even an identical second chunk is refused, and the document already decoded from the first
    // is dropped with it.
    if (document_) {
        status_ = Status::Failed("it appears more than once");
        document_.reset();
        return;
    }
    auto doc = DecodeDocumentChunk(data);
    if (doc)
        document_ = *doc;
    else
        status_ = doc.status();
}

// Ok also when the picture has no chunk at all; the caller tells that case apart by looking at
// document().
Status RefuseDamagedChunk(const std::string& picture, const DocumentChunks& chunks) {
    if (chunks.status().ok())
        return {};
    return Status::Failed(krl::QuoteName(picture) + ": the Kinorelle document information (kiNo chunk) is damaged: " +
                          chunks.status().text() + "; give the original file with --like");
}

// Sources are tried in a fixed order: the file named by --like, the picture's own chunk, then the
// file about to be replaced. The first that applies decides, and a failure there is returned
// without trying the next.
Expected<SaveDocument> DocumentToSave(const PictureSave& save, const DocumentChunks& chunks, const ReadOriginal& read) {
    // Worked out here but returned only after the --like branch, so naming an original gets past a
    // damaged chunk.
    const Status damaged = RefuseDamagedChunk(save.picture, chunks);
    if (save.like) {
        const std::string like = krl::QuoteName(*save.like) + ": ";
        if (!save.moduleReads)
            return Status::Failed(like + "the module that writes " + krl::ExtensionText(save.target) +
                                  " files cannot read it");
        auto original = read(*save.like, "cannot be used with --like: ");
        if (!original)
            return original.status().Prefixed(like);
        return SaveDocument{*original, ""};
    }
    // Stops here rather than falling through, so a damaged chunk is never quietly replaced by the
    // target's document.
    if (!damaged.ok())
        return damaged;
    if (chunks.document())
        return SaveDocument{*chunks.document(), ""};
    // Most editors drop the chunk. A Kinorelle file that the picture replaces and whose grid it
    // has is the picture's natural original, opened to a grid of its size; anything else needs
    // --like, and the refusal says why the target is not it.
    const std::string none = "no Kinorelle document information (kiNo chunk)";
    const std::string refused = krl::QuoteName(save.picture) + ": " + none;
    const std::string advice = "; give the original file with --like ORIGINAL";
    std::error_code error;
    // With the error_code overload a missing or unreachable target yields false instead of an
    // exception, and ends in the plain refusal.
    if (!save.moduleReads || !std::filesystem::is_regular_file(save.target, error))
        return Status::Failed(refused + advice);
    const std::string target = krl::QuoteName(save.target);
    const std::string because = refused + ", and " + target + ", the file it would replace, ";
    auto original = read(save.target, "");
    if (!original)
        return Status::Failed(because + "does not open: " + original.status().text() + advice);
    const auto sequence = SequenceFromRevert(original->revert);
    if (!sequence)
        return Status::Failed(because + "describes no sequence: " + sequence.status().text() + advice);
    const krl::ImageHeader grid = sequence->Image();
    // Only the dimensions are compared, not the pixels. A 320 x 240 picture over a file that opens
    // to 320 x 250 is refused, with both sizes in the message.
    if (grid.width != save.image.width || grid.height != save.image.height)
        return Status::Failed(because + "opens to " + Size(grid.width, grid.height) + " pixels, not this picture's " +
                              Size(save.image.width, save.image.height) + advice);
    // The one success that carries a note, since the original was inferred here and not named by
    // the user or found in the picture.
    return SaveDocument{*original, none + "; " + target + ", the file it replaced, was taken as its original (as --like " +
                                       target + ")"};
}

} // namespace krldoc
