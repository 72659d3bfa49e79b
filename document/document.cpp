// The document's bytes: the PNG chunk, and the GIMP parasite over it.
#include "document.h"

#include "host.h"

namespace krldoc {

namespace {
void Put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(v >> shift));
}
uint16_t Get16(std::span<const uint8_t> d, size_t at) { return static_cast<uint16_t>(d[at] << 8 | d[at + 1]); }
uint32_t Get32(std::span<const uint8_t> d, size_t at) {
    return static_cast<uint32_t>(d[at]) << 24 | static_cast<uint32_t>(d[at + 1]) << 16 |
           static_cast<uint32_t>(d[at + 2]) << 8 | static_cast<uint32_t>(d[at + 3]);
}
} // namespace

void AdoptDocument(krl::Host& host, const Document& doc) {
    host.AdoptRevert(doc.revert);
    OfferNudge(host, doc.nudge);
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
    for (size_t i = 0; i < kRevertBytes; ++i)
        out.push_back(i < doc.revert.size() ? doc.revert[i] : 0);
    Put32(out, static_cast<uint32_t>(doc.nudge[0]));
    Put32(out, static_cast<uint32_t>(doc.nudge[1]));
    return out;
}

Expected<Document> DecodeDocumentChunk(std::span<const uint8_t> data) {
    if (data.size() < 4)
        return Status::Failed("it holds " + std::to_string(data.size()) + " bytes");
    const uint16_t version = Get16(data, 0);
    if (version != kDocumentChunkVersion)
        return Status::Failed("unknown version " + std::to_string(version));
    // The block's own length field first: a chunk of the right size can still say a wrong one.
    if (const uint16_t revert = Get16(data, 2); revert != kRevertBytes)
        return Status::Failed("its document information is " + std::to_string(revert) + " bytes, expected " +
                              std::to_string(kRevertBytes));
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
    if (bytes.empty())
        return Status::Failed("it holds 0 bytes");
    auto doc = DecodeDocumentChunk(bytes.first(bytes.size() - 1));
    if (!doc)
        return doc.status();
    const uint8_t arrangement = bytes.back();
    if (arrangement > static_cast<uint8_t>(Arrangement::layers))
        return Status::Failed("unknown frame arrangement " + std::to_string(arrangement));
    doc->arrangement = static_cast<Arrangement>(arrangement);
    return doc;
}

void DocumentChunks::Take(std::span<const uint8_t> data, bool checksumRight) {
    if (!status_.ok())
        return;
    if (!checksumRight) {
        status_ = Status::Failed("its checksum is wrong");
        document_.reset();
        return;
    }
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

} // namespace krldoc
