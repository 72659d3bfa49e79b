// A program started as a user starts it, in a process of its own, for the tests of krlhost and
// of the tools the tests call: one header, a _posix (fork and exec, pipes, wait4) and a _win32
// (CreateProcess, log files) implementation, picked by the build.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace krltest {

// What a run of the program left: how it ended and all it wrote, line ends as "\n".
struct ProgramRun {
    int exitCode = -1; // 128 + the signal when one ended it, as a shell reports it
    int signal = 0;    // the signal that ended it, 0 when it exited (POSIX)
    std::string out, err;
    long peakKilobytes = 0; // its peak resident memory (POSIX, from wait4)
    // The last line of standard error: the one-line report of a failure.
    std::string LastLine() const;
};

struct RunOptions {
    // Variables set for the program only, after KRLHOST_PLUGINS is unset.
    std::vector<std::pair<std::string, std::string>> env;
    // What the program reads on its standard input; without it, standard input is closed.
    std::optional<std::string> input = std::nullopt;
    long fileSizeLimit = -1;       // the largest file it may write (POSIX; SIGXFSZ ignored, so a
                                   // write past it fails as on a full disk)
    long addressSpaceBytes = -1;   // RLIMIT_AS (POSIX)
    unsigned watchdogSeconds = 0;  // ends a run that takes longer (SIGALRM on POSIX); 0: never
    // POSIX: run it on a pseudo-terminal this many columns wide (24 lines); out holds all the
    // terminal showed, standard output and error together.
    int terminalColumns = 0;
};

// The program under test: the build's krlhost on POSIX, krlhost.exe beside the test on Windows.
std::string KrlhostProgram();
// krlhost that stops itself part way (krlhost/krlhost_interrupting.cpp, given its stop point in
// its environment): the build's on POSIX, krlhost_interrupting.exe beside the test on Windows.
std::string InterruptingKrlhostProgram();

// Runs program (a path, or on POSIX a name looked up in PATH) with args and waits for it.
ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options = {});

// Whether a program of that name is found on PATH (POSIX; Windows runs what it names as it
// always did, so this says yes there), for checks by an optional tool.
bool ProgramOnPath(const std::string& name);

// KrlhostProgram() with args.
ProgramRun Krlhost(const std::vector<std::string>& args, const RunOptions& options = {});
// InterruptingKrlhostProgram() with args, stopped as signal would once the module's progress
// reaches at.
ProgramRun InterruptedKrlhost(const std::vector<std::string>& args, int at, int signal, RunOptions options = {});

} // namespace krltest
