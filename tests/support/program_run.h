// Runs a program as a user would, on POSIX: standard output and error captured, standard input
// closed, an environment and resource limits of its own, and a watchdog that kills it if it
// ever waits forever, so a test that expects a refusal at once cannot hang.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace krltest {

struct ProgramRun {
    int exitCode = -1; // -1 when a signal ended it
    int signal = 0;    // the signal that ended it, 0 when it exited
    std::string out, err;
    // The last line of standard error: the one-line report of a failure.
    std::string LastLine() const;
};

struct ProgramOptions {
    std::map<std::string, std::string> env;   // set in the child; KRLHOST_PLUGINS is unset first
    std::optional<long> addressSpaceBytes;     // RLIMIT_AS in the child
    unsigned watchdogSeconds = 120;            // SIGALRM ends a child that runs longer
};

ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const ProgramOptions& options = {});

} // namespace krltest
