// The krlhost program started as a user starts it, in a process of its own: one header, a
// _posix (fork and exec, pipes) and a _win32 (CreateProcess, log files) implementation, picked
// by the build.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace krltest {

// What a run of the program left: its exit code and all it wrote, line ends as "\n".
struct ProgramRun {
    int exitCode = -1;
    std::string out, err;
    // The last line of standard error: the one-line report of a failure.
    std::string LastLine() const {
        std::string e = err;
        while (!e.empty() && e.back() == '\n')
            e.pop_back();
        const size_t nl = e.find_last_of('\n');
        return nl == std::string::npos ? e : e.substr(nl + 1);
    }
};

struct RunOptions {
    long fileSizeLimit = -1; // the largest file the program may write (POSIX only)
    // Variables set for the program only, after KRLHOST_PLUGINS is unset.
    std::vector<std::pair<std::string, std::string>> env;
};

// The program under test: the build's krlhost on POSIX, krlhost.exe beside the test on Windows.
std::string KrlhostProgram();

// Runs it with args, standard input closed, and waits for it.
ProgramRun Krlhost(const std::vector<std::string>& args, const RunOptions& options = {});

} // namespace krltest
