// What the safe output checks alike on every system.
#include "safe_output.h"

#include <filesystem>
#include <system_error>

#include "base/quote.h"

namespace krl {

// Commit fails with this text after setting committed_, so the new file is already in place.
std::string SyncFailedText(const std::string& why) {
    return "written, but the folder's sync failed (" + why + "): the file may not survive a crash";
}

Status SafeOutput::RefuseSameFile(const std::string& other, const std::string& role) const {
    std::error_code error;
    // A comparison that fails counts as different files, so a target that does not exist yet
    // passes.
    if (std::filesystem::equivalent(target_, other, error) && !error)
        return Status::Failed("not replaced: it is the same file as " + role + QuoteName(other));
    return {};
}

Status CheckReplacing(SafeOutput& out, const std::string& output, const std::string& input, bool force) {
    Status s = out.RefuseSameFile(input, "the input ");
    // force reaches only CheckTarget, so it cannot override the refusal to replace the input.
    if (s.ok())
        s = out.CheckTarget(force);
    return s.ok() ? s : Fail(output, s.text());
}

} // namespace krl
