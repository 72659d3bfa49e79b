// Standard input and output where a command takes a file: a file read from standard input by
// name, as a module reads any file (info -), and an image made whole before it goes out on
// standard output (open IN -).
#pragma once

#include <string>

#include "host_names.h"
#include "krlhost/system/host_platform.h"
#include "base/status.h"

namespace krlhost {

// The operand that names standard input or output instead of a file or folder.
inline constexpr const char* kStandardStream = "-";

// Standard input as a file with a name. A regular file there (a redirection) is read where it
// lies; the bytes of a pipe are first copied into a spool file of the temporary folder, which
// goes with this object. A terminal is refused (Take's failure is then "is a terminal").
class StandardInputFile {
public:
    Status Take();
    // The name to open; empty until Take succeeds.
    const std::string& path() const { return path_; }

private:
    NamedScratchFile spool_;
    std::string path_;
};

// An image for standard output, written whole into a scratch file of the temporary folder (a
// PNG's writer goes back to rewrite its document chunk), then copied out: an open that fails
// sends nothing. The caller refuses a terminal there first (StandardOutputIsTerminal).
class StandardOutputImage {
public:
    Status Create();
    // The scratch file, as a C runtime descriptor open for reading and writing.
    int fd() const { return scratch_.fd(); }
    // Copies the scratch file's bytes to standard output. A reader that has gone makes it fail
    // as any failed write does; Finish then ends krlhost as the pipe's writer (SIGPIPE).
    Status CopyOut();

private:
    ScratchFile scratch_;
};

} // namespace krlhost
