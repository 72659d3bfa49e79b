// krlhost save: a grid image (PNG or PAM), edited in any editor, saved back through the module
// into a Kinorelle file, with the document its chunk carries or that of an original.
#pragma once

#include <optional>
#include <string>

#include "command.h"

namespace krlhost {

struct SaveRequest {
    std::string input;  // .png or .pam
    std::string output; // a file a module writes
    std::optional<std::string> like; // where the document information comes from instead
    bool force = false;              // replace an output with other hard links or one that is read-only
    bool convert = false; // --convert: pixels other than 8-bit RGBA are converted, not refused
    unsigned threads = 0; // threads decoding a PNG, 0 for one a core
};

Status RunSave(const HostOptions& options, const SaveRequest& request);

} // namespace krlhost
