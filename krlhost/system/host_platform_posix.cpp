// The command-line host on POSIX: descriptors for the module, SIGINT for Ctrl-C, and the
// stand-in's terminal presenter for the boxes.
#include "host_platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "system_error.h"
#include "terminal_presenter.h"

namespace krl {

namespace {
volatile std::sig_atomic_t gStop = 0;
void OnInterrupt(int) { gStop = 1; }
} // namespace

ModuleInput::~ModuleInput() {
    if (handle_ >= 0)
        ::close(handle_);
}

Status ModuleInput::Open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return Status::Failed("cannot open: " + ErrnoText());
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Status::Failed("not a regular file");
    }
    handle_ = fd;
    return {};
}

void InstallStopHandler() {
    struct sigaction action {};
    action.sa_handler = &OnInterrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
}

bool StopRequested() { return gStop != 0; }

void SimulateInterrupt() { std::raise(SIGINT); }

bool StandardErrorIsTerminal() { return ::isatty(2) == 1; }

void PrepareBoxes(Host&) { InstallTerminalPresenter(); }

} // namespace krl
