// The command-line host on POSIX: descriptors for the module, SIGINT for Ctrl-C, and the
// stand-in's terminal presenter for the boxes.
#include "host_platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "presenters.h"

namespace krl {

namespace {
// The handler does nothing but store to this flag, as a signal handler may portably do with a
// volatile sig_atomic_t. Nothing here clears it, so one interrupt keeps StopRequested true until
// the process ends.
volatile std::sig_atomic_t gStop = 0;
void OnInterrupt(int) { gStop = 1; }
} // namespace

ModuleInput::~ModuleInput() {
    if (handle_ >= 0)
        ::close(handle_);
}

bool ModuleInput::Open(const std::string& path, std::string* error) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        *error = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // The open descriptor is checked, not the path, so the file tested is the file that will be
    // read. handle_ takes it only afterwards.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *error = "not a regular file";
        return false;
    }
    handle_ = fd;
    return true;
}

void InstallStopHandler() {
    struct sigaction action {};
    action.sa_handler = &OnInterrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    // Ignoring this makes a write past the file size limit fail with EFBIG instead of ending the
    // process.
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
}

bool StopRequested() { return gStop != 0; }

void SimulateInterrupt() { std::raise(SIGINT); }

bool StandardErrorIsTerminal() { return ::isatty(2) == 1; }

void PrepareBoxes(Host&) { InstallTerminalPresenter(); }

} // namespace krl
