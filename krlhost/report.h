// How a command of the command-line host ends and says so: every failure is one line
// "krlhost: FILE: reason" with an exit code, sizes read "640 x 360", and what a forced
// replacement did is told once it is committed. Each command runs within memory (a refused
// allocation or thread is a failure like any other) and, on the default count of threads, again
// on fewer after a failure for want of memory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "host_images.h"
#include "safe_output.h"
#include "status.h"

namespace krlhost {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitStopped = 130; // the user pressed Ctrl-C; SIGTERM gives 143, SIGHUP 129

// The operand that names standard input or output instead of a file or folder.
inline constexpr const char* kStandardStream = "-";

// How krlhost replaces its outputs: its temporaries are ".NAME.krlhost-XXXXXX", and --force
// replaces what is refused unforced.
inline const Replacer kKrlhostReplacer{"krlhost", "--force"};

// A failure about what (a file, usually): "what: reason", the name quoted where it needs to be.
Status Fail(const std::string& what, const std::string& reason);
// A size as the reports give it: "640 x 360".
std::string SizeText(int64_t width, int64_t height);
// What a forced replacement of output did (out.notices()), one line each, once it is committed.
void TellNotices(const SafeOutput& out, const std::string& output);
// Prints a failed status's line on standard error and returns the exit code for it.
int Finish(const Status& status);

// What a command checks before it replaces output: that it is not the command's own input, and
// that it is a file it may replace (a hard-linked or read-only one only with force).
Status CheckReplacing(SafeOutput& out, const std::string& output, const std::string& input, bool force);

// Runs command so that no refused allocation or thread ends the process: the command's own
// frame is left first (its safe output removes the temporary), then the one line says that
// memory ran out about what, and what was not done (nothing: "nothing written").
Status WithinMemory(const std::string& what, const std::string& nothing, const std::function<Status()>& command);

// Runs command on asked threads (0: one a core). The PNG engines hold buffers and a stack a
// thread, so under a memory limit more threads can fail where fewer succeed: a command on the
// default count that fails for want of memory runs again on half as many, down to one; one on a
// count the user gave says that --threads 1 needs less.
Status WithFewerThreadsOnFailure(unsigned asked, const std::function<Status(unsigned threads)>& command);

} // namespace krlhost
