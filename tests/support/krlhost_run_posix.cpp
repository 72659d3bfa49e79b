// krlhost run as a child process on POSIX: its output through pipes, an optional file size
// limit (SIGXFSZ ignored, so a write past it fails as on a full disk).
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include "krlhost_run.h"

namespace krltest {

// Runs the program in a forked child and gathers its output and exit code into a ProgramRun. The
// child redirects its descriptors, applies the options and then becomes the program through execv.
// The parent empties both pipes until they end and only then calls waitpid; waiting first could
// hang, since a child blocked on a full pipe never exits.
std::string KrlhostProgram() { return KRLHOST_PATH; }

ProgramRun Krlhost(const std::vector<std::string>& args, const RunOptions& options) {
    int outPipe[2], errPipe[2];
    if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0)
        throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        ::close(0);
        // Set in the child, so the test process keeps its own limit. An ignored signal stays
        // ignored across execv.
        if (options.fileSizeLimit >= 0) {
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{static_cast<rlim_t>(options.fileSizeLimit), static_cast<rlim_t>(options.fileSizeLimit)};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        ::unsetenv("KRLHOST_PLUGINS");
        // These follow the unset, so a test can still give KRLHOST_PLUGINS a value of its own.
        for (const auto& [k, v] : options.env)
            ::setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> argv;
        std::string program = KrlhostProgram();
        argv.push_back(program.data());
        // execv takes writable pointers, so argv points into these copies, which must not change
        // before the call.
        std::vector<std::string> copies = args;
        for (std::string& a : copies)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // The parent's write ends are closed by now; with one left open, its pipe would never report
    // an end.
    ProgramRun run;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open = 2;
    while (open > 0) {
        ::poll(fds, 2, -1);
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(fds[i].fd);
                // poll skips negative descriptors, so a finished pipe no longer wakes the loop
                // while the other is read.
                fds[i].fd = -1;
                --open;
            } else {
                sinks[i]->append(buf, static_cast<size_t>(n));
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by signal 9 gives 137; a failed execv shows as 127.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

} // namespace krltest
