// A program run as a child process on POSIX: standard output and error through pipes (or one
// pseudo-terminal), standard input from a pipe or closed, the environment and resource limits
// set in the child, how it ended and its peak memory from wait4.
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include "program_run.h"

namespace krltest {

namespace {

// In the child, after its descriptors are in place: everything the options ask for, then the
// program. Never returns.
[[noreturn]] void Exec(const std::string& program, std::vector<char*>& argv, const RunOptions& options) {
    ::unsetenv("KRLHOST_PLUGINS");
    for (const auto& [k, v] : options.env)
        ::setenv(k.c_str(), v.c_str(), 1);
    if (options.fileSizeLimit >= 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{static_cast<rlim_t>(options.fileSizeLimit), static_cast<rlim_t>(options.fileSizeLimit)};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (options.addressSpaceBytes >= 0) {
        const rlimit limit{static_cast<rlim_t>(options.addressSpaceBytes), static_cast<rlim_t>(options.addressSpaceBytes)};
        ::setrlimit(RLIMIT_AS, &limit);
    }
    std::signal(SIGPIPE, SIG_DFL); // ignored in the parent while it feeds standard input
    if (options.watchdogSeconds > 0)
        ::alarm(options.watchdogSeconds);
    ::execvp(program.c_str(), argv.data());
    ::_exit(127);
}

// Reads every descriptor in fds into its sink until each ends, writing input to feed (-1: none)
// as the child takes it.
void Pump(std::vector<int> fds, std::vector<std::string*> sinks, int feed, const std::string& input) {
    size_t fed = 0;
    if (feed >= 0 && input.empty()) {
        ::close(feed);
        feed = -1;
    }
    for (;;) {
        std::vector<pollfd> polled;
        for (int fd : fds)
            if (fd >= 0)
                polled.push_back({fd, POLLIN, 0});
        if (feed >= 0)
            polled.push_back({feed, POLLOUT, 0});
        if (polled.empty())
            return;
        if (::poll(polled.data(), polled.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("poll");
        }
        for (const pollfd& p : polled) {
            if (p.revents == 0)
                continue;
            if (p.fd == feed) {
                const ssize_t n = ::write(feed, input.data() + fed, input.size() - fed);
                if (n > 0)
                    fed += static_cast<size_t>(n);
                if (n <= 0 || fed == input.size()) { // done, or the child closed its end
                    ::close(feed);
                    feed = -1;
                }
                continue;
            }
            for (size_t i = 0; i < fds.size(); ++i) {
                if (fds[i] != p.fd)
                    continue;
                char buf[4096];
                const ssize_t n = ::read(fds[i], buf, sizeof buf);
                if (n <= 0) { // the end, or EIO from a terminal whose other side closed
                    ::close(fds[i]);
                    fds[i] = -1;
                } else {
                    sinks[i]->append(buf, static_cast<size_t>(n));
                }
            }
        }
    }
}

} // namespace

std::string KrlhostProgram() { return KRLHOST_PATH; }
std::string InterruptingKrlhostProgram() { return KRLHOST_INTERRUPTING_PATH; }

ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
    std::vector<std::string> copies = args;
    std::string path = program;
    std::vector<char*> argv{path.data()};
    for (std::string& a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    if (options.input)
        std::signal(SIGPIPE, SIG_IGN); // a child that stops reading ends the feed, not this process

    ProgramRun run;
    pid_t pid = -1;
    if (options.terminalColumns > 0) {
        winsize size{};
        size.ws_col = static_cast<unsigned short>(options.terminalColumns);
        size.ws_row = 24;
        int terminal = -1;
        pid = ::forkpty(&terminal, nullptr, nullptr, &size);
        if (pid < 0)
            throw std::runtime_error("forkpty");
        if (pid == 0)
            Exec(path, argv, options);
        Pump({terminal}, {&run.out}, -1, {});
    } else {
        int outPipe[2], errPipe[2], inPipe[2] = {-1, -1};
        if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0 || (options.input && ::pipe(inPipe) != 0))
            throw std::runtime_error("pipe");
        pid = ::fork();
        if (pid < 0)
            throw std::runtime_error("fork");
        if (pid == 0) {
            ::dup2(outPipe[1], 1);
            ::dup2(errPipe[1], 2);
            ::close(outPipe[0]);
            ::close(errPipe[0]);
            if (options.input) {
                ::dup2(inPipe[0], 0);
                ::close(inPipe[1]);
            } else {
                ::close(0);
            }
            Exec(path, argv, options);
        }
        ::close(outPipe[1]);
        ::close(errPipe[1]);
        if (options.input)
            ::close(inPipe[0]);
        Pump({outPipe[0], errPipe[0]}, {&run.out, &run.err}, inPipe[1], options.input.value_or(""));
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    if (WIFSIGNALED(status)) {
        run.signal = WTERMSIG(status);
        run.exitCode = 128 + run.signal;
    } else {
        run.exitCode = WEXITSTATUS(status);
    }
    run.peakKilobytes = usage.ru_maxrss;
    return run;
}

} // namespace krltest
