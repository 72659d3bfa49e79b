// The document a picture is saved with, from its chunk or from an original.
#include "original.h"

#include <filesystem>
#include <system_error>

#include "quote.h"
#include "sequence.h"

namespace krldoc {

namespace {

std::string Size(int64_t width, int64_t height) { return std::to_string(width) + " x " + std::to_string(height); }

// Target's document, for a picture that holds none: target must be a Kinorelle file the module
// opens, to a grid of the picture's size. The failure's text, when not empty, goes on from "no
// Kinorelle document information (kiNo chunk)" and says why target is not it.
Expected<Document> TargetAsOriginal(const PictureSave& save, const ReadOriginal& read) {
    std::error_code error;
    if (!save.moduleReads || !std::filesystem::is_regular_file(save.target, error))
        return Status::Failed("");
    const std::string target = ", and " + krl::QuoteName(save.target) + ", the file it would replace, ";
    auto original = read(save.target, "");
    if (!original)
        return Status::Failed(target + "does not open: " + original.status().text());
    const auto sequence = SequenceFromRevert(original->revert);
    if (!sequence)
        return Status::Failed(target + "describes no sequence: " + sequence.status().text());
    const krl::ImageHeader grid = sequence->Image();
    if (grid.width != save.image.width || grid.height != save.image.height)
        return Status::Failed(target + "opens to " + Size(grid.width, grid.height) + " pixels, not this picture's " +
                              Size(save.image.width, save.image.height));
    return original;
}

} // namespace

Status RefuseDamagedChunk(const std::string& picture, const DocumentChunks& chunks) {
    if (chunks.status().ok())
        return {};
    return Status::Failed(krl::QuoteName(picture) + ": the Kinorelle document information (kiNo chunk) is damaged: " +
                          chunks.status().text() + "; give the original file with --like");
}

Expected<SaveDocument> DocumentToSave(const PictureSave& save, const DocumentChunks& chunks, const ReadOriginal& read) {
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
    if (Status s = RefuseDamagedChunk(save.picture, chunks); !s.ok())
        return s;
    if (chunks.document())
        return SaveDocument{*chunks.document(), ""};
    // Most editors drop the chunk. A Kinorelle file that the picture replaces and whose grid it
    // has is the picture's natural original; anything else needs --like.
    const std::string none = "no Kinorelle document information (kiNo chunk)";
    auto target = TargetAsOriginal(save, read);
    if (!target)
        return Status::Failed(krl::QuoteName(save.picture) + ": " + none + target.status().text() +
                              "; give the original file with --like ORIGINAL");
    const std::string named = krl::QuoteName(save.target);
    return SaveDocument{*target, none + "; " + named + ", the file it replaced, was taken as its original (as --like " +
                                     named + ")"};
}

} // namespace krldoc
