// The command-line host on POSIX: descriptors from OpenInputFile for the module, SIGINT, SIGTERM and SIGHUP for
// a stop, and the stand-in's terminal presenter for the boxes.
#include "host_platform.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "base/input_file.h"
#include "hostlib/safe_output.h"
#include "base/system_error.h"
#include "terminal_presenter.h"

namespace krlhost {

namespace {
// Gives the command line its POSIX signals, input and spool files, terminal queries and boxes.
// Signal handlers only set flags, which ordinary code polls through StopRequested and
// TerminalResized. Stop signals interrupt a blocked read, while resizes let it restart.
volatile std::sig_atomic_t gStopSignal = 0; // the first stop signal, 0 until one arrives
void OnStopSignal(int signal) {
    // Later signals don't change the cause: SIGINT followed by SIGTERM still gives exit code 128 +
    // 2 = 130.
    if (gStopSignal == 0)
        gStopSignal = signal;
}
} // namespace

Status RefuseUnlessRegularFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode))
        return {};
    return Status::Failed("cannot open: " + NotRegularFileReason(st.st_mode));
}

Status ModuleInput::Open(const std::string& path) {
    auto opened = OpenInputFile(path);
    if (!opened)
        return opened.status().Prefixed("cannot open: ");
    file_ = std::move(*opened);
    // The descriptor still belongs to file_, so the handle is good only while this object keeps
    // the file open.
    handle_ = file_.fd();
    return {};
}

void InstallStopHandler() {
    // sa_flags stays 0, without SA_RESTART, so a stop makes a waiting read fail with EINTR and
    // ReadStandardInput can notice it.
    struct sigaction action {};
    action.sa_handler = &OnStopSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(signal, &action, nullptr);
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
}

bool StopRequested() { return gStopSignal != 0; }

int StopSignal() { return gStopSignal != 0 ? static_cast<int>(gStopSignal) : SIGINT; }

std::string StopCause() {
    switch (StopSignal()) {
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "the user";
    }
}

// The handler has run by the time raise returns; before InstallStopHandler the signal's default
// action would end the process instead.
void RequestStop(int signal) { std::raise(signal); }

bool StandardOutputReaderGone() {
    struct stat st {};
    if (::fstat(STDOUT_FILENO, &st) != 0 || !S_ISFIFO(st.st_mode))
        return false;
    // A pipe with no reader left reports an error to a poll of its writing end.
    pollfd fd{STDOUT_FILENO, POLLOUT, 0};
    return ::poll(&fd, 1, 0) == 1 && (fd.revents & POLLERR) != 0;
}

int EndForAReaderGone() {
    std::fflush(stderr);
    std::signal(SIGPIPE, SIG_DFL);
    std::raise(SIGPIPE);
    return 128 + SIGPIPE; // where the signal is blocked
}

bool StandardInputIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

bool StandardOutputIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

std::string StandardInputFileName() {
    // /dev/fd/0 opens the file itself again, where the system has it and it is that file.
    const char* const name = "/dev/fd/0";
    struct stat in {}, named {};
    if (::fstat(STDIN_FILENO, &in) != 0 || !S_ISREG(in.st_mode) || ::stat(name, &named) != 0 ||
        named.st_dev != in.st_dev || named.st_ino != in.st_ino)
        return {};
    return name;
}

void UseBinaryStandardStreams() {}

Expected<size_t> ReadStandardInput(std::span<uint8_t> bytes) {
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, bytes.data(), bytes.size());
        if (n >= 0)
            return static_cast<size_t>(n);
        if (errno != EINTR)
            return Status::Failed(ErrnoText());
        if (StopRequested())
            return size_t{0};
    }
}

ScratchFile::~ScratchFile() {
    if (fd_ >= 0)
        ::close(fd_);
}

Status ScratchFile::Create(const std::string& folder) {
#ifdef O_TMPFILE
    fd_ = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ >= 0)
        return {};
#endif
    // A file system without unnamed files: a name that lives only until the unlink below.
    std::string name = (folder.empty() ? std::string(".") : folder) + "/.krlhost-spool-XXXXXX";
    // mkostemp puts the real name in place of the X's, which the unlink needs.
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0)
        return Status::Failed("cannot make a spool file in " + folder + ": " + ErrnoText());
    ::unlink(name.c_str());
    return {};
}

NamedScratchFile::~NamedScratchFile() {
    (void)Close(); // the file goes all the same
    if (!path_.empty())
        ::unlink(path_.c_str());
}

Status NamedScratchFile::Create(const std::string& folder) {
    std::string name = (folder.empty() ? std::string(".") : folder) + "/.krlhost-spool-XXXXXX";
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0)
        return Status::Failed("cannot make a spool file in " + folder + ": " + ErrnoText());
    path_ = name;
    return {};
}

Status NamedScratchFile::Close() {
    if (fd_ < 0)
        return {};
    const int closed = ::close(fd_);
    fd_ = -1;
    if (closed != 0)
        return Status::Failed(ErrnoText());
    return {};
}

bool StandardErrorIsTerminal() { return ::isatty(2) == 1; }

namespace {
volatile std::sig_atomic_t gResized = 0;
void OnResize(int) { gResized = 1; }
} // namespace

int TerminalColumns() {
    winsize size{};
    if (::ioctl(2, TIOCGWINSZ, &size) != 0)
        return 0;
    return size.ws_col;
}

void WatchTerminalSize() {
    struct sigaction action {};
    action.sa_handler = &OnResize;
    action.sa_flags = SA_RESTART; // a write to the terminal goes on after a resize
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGWINCH, &action, nullptr);
}

bool TerminalResized() {
    if (gResized == 0)
        return false;
    // Cleared before the caller measures, so a resize during its redraw is reported next time.
    gResized = 0;
    return true;
}

void PrepareBoxes(Host&) { InstallTerminalPresenter(); }

// Must come before the first PrepareBoxes, because the presenter asks HaveTerminal only once, when
// first installed.
void AnswerBoxesAtOnce() { KeepBoxesOffTheTerminal(); }

} // namespace krlhost
