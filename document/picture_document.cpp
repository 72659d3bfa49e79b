// The document a picture is saved with, and its refusals.
#include "picture_document.h"

#include <filesystem>
#include <system_error>

#include "base/quote.h"
#include "sequence.h"

namespace krldoc {

namespace {

std::string Size(int64_t width, int64_t height) { return std::to_string(width) + " x " + std::to_string(height); }

} // namespace

Status RefuseDamagedChunk(const std::string& picture, const DocumentChunks& chunks) {
    if (chunks.status().ok())
        return {};
    return Status::Failed(krl::QuoteName(picture) + ": the Kinorelle document information (kiNo chunk) is damaged: " +
                          chunks.status().text() + "; give the original file with --like");
}

Expected<SaveDocument> DocumentToSave(const PictureSave& save, const DocumentChunks& chunks, const ReadOriginal& read) {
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
    if (grid.width != save.image.width || grid.height != save.image.height)
        return Status::Failed(because + "opens to " + Size(grid.width, grid.height) + " pixels, not this picture's " +
                              Size(save.image.width, save.image.height) + advice);
    return SaveDocument{*original, none + "; " + target + ", the file it replaced, was taken as its original (as --like " +
                                       target + ")"};
}

} // namespace krldoc
