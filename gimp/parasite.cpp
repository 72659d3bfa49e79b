// The parasite: the document chunk's bytes, as krlhost writes them, and the arrangement byte.
#include "parasite.h"

#include "document.h"

namespace krlgimp {

std::vector<uint8_t> EncodeDocument(const Document& doc) {
    std::vector<uint8_t> out = krldoc::EncodeDocumentChunk({doc.revert, doc.nudge});
    // Placed last, so decoding can split it off without knowing the chunk's length.
    out.push_back(static_cast<uint8_t>(doc.arrangement));
    return out;
}

// On failure the reason is written through error, which must not be null; on success *error stays
// untouched.
std::optional<Document> DecodeDocument(std::span<const uint8_t> bytes, std::string* error) {
    if (bytes.empty()) {
        *error = "it holds 0 bytes";
        return std::nullopt;
    }
    // The empty case has to be gone by here, or size() - 1 would wrap around.
    const auto chunk = krldoc::DecodeDocumentChunk(bytes.first(bytes.size() - 1));
    if (!chunk) {
        *error = chunk.status().text();
        return std::nullopt;
    }
    const uint8_t arrangement = bytes.back();
    // Checked before the cast: a byte of 2 would become an Arrangement with no name.
    if (arrangement > static_cast<uint8_t>(Arrangement::layers)) {
        *error = "unknown frame arrangement " + std::to_string(arrangement);
        return std::nullopt;
    }
    Document doc;
    doc.revert = chunk->revert;
    doc.nudge = chunk->nudge;
    doc.arrangement = static_cast<Arrangement>(arrangement);
    return doc;
}

} // namespace krlgimp
