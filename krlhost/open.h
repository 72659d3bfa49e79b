// krlhost open: a Kinorelle sequence through its module into one grid image, a PNG that keeps
// the document in its chunk for a later save, or a PAM; to a file or to standard output.
#pragma once

#include <string>

#include "command.h"

namespace krlhost {

struct OpenRequest {
    std::string input;  // a file a module reads
    std::string output; // .png or .pam; "-": standard output
    bool pam = false;   // to standard output: a PAM, not a PNG
    int level = 1;      // zlib level of a PNG
    bool force = false; // replace an output with other hard links or one that is read-only
    unsigned threads = 0; // threads compressing a PNG, 0 for one a core
};

Status RunOpen(const HostOptions& options, const OpenRequest& request);

} // namespace krlhost
