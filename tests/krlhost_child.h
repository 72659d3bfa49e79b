// Runs a program as a shell or a desktop would, for the tests of krlhost's commands: the argument
// vector as given, standard output and error captured, standard input closed, KRLHOST_PLUGINS
// unset; reports the exit code and the child's peak resident memory (from wait4).
#pragma once

#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace krltest {

struct ChildRun {
    int exitCode = -1; // 128 + the signal when one ended it
    std::string out, err;
    long peakKilobytes = 0;
    // The last line of standard error: the one-line report of a failure.
    std::string LastLine() const {
        std::string e = err;
        while (!e.empty() && e.back() == '\n')
            e.pop_back();
        const size_t nl = e.find_last_of('\n');
        return nl == std::string::npos ? e : e.substr(nl + 1);
    }
};

inline ChildRun RunChild(const std::vector<std::string>& argv) {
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
        ::unsetenv("KRLHOST_PLUGINS");
        std::vector<std::string> copies = argv;
        std::vector<char*> args;
        for (std::string& a : copies)
            args.push_back(a.data());
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    ChildRun run;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    for (int open = 2; open > 0;) {
        ::poll(fds, 2, -1);
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                sinks[i]->append(buf, static_cast<size_t>(n));
            }
        }
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.peakKilobytes = usage.ru_maxrss;
    return run;
}

// krlhost of the build tree with args.
inline ChildRun Krlhost(const std::vector<std::string>& args) {
    std::vector<std::string> argv{KRLHOST_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunChild(argv);
}

} // namespace krltest
