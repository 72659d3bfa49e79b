// The command-line host on Windows: the system's file handles for the module, the console's control
// handler for Ctrl-C, and a hidden window of the host as the owner of the module's boxes,
// which the module shows with the system's own MessageBox and DialogBox.
#include "host_platform.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "hostlib/host.h"
#include "base/system_error.h"

namespace krlhost {

namespace {

std::atomic<bool> gStop{false};

// Called on a thread of its own by the console.
BOOL WINAPI OnConsoleControl(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        gStop = true;
        return TRUE; // handled: the process finishes the operation itself
    }
    return FALSE;
}

// One hidden top-level window for the whole process, in the middle of the screen, so that the
// boxes the module centres over it appear there; null when the system gives none (Wine without
// a display driver), in which case the boxes have no owner.
HWND HostWindow() {
    static const HWND window = [] {
        const HINSTANCE instance = ::GetModuleHandleA(nullptr);
        WNDCLASSA wc{};
        wc.lpfnWndProc = &::DefWindowProcA;
        wc.hInstance = instance;
        wc.lpszClassName = "KrlhostWindow";
        ::RegisterClassA(&wc);
        const int width = 400, height = 300;
        const int x = (::GetSystemMetrics(SM_CXSCREEN) - width) / 2;
        const int y = (::GetSystemMetrics(SM_CYSCREEN) - height) / 2;
        return ::CreateWindowExA(0, "KrlhostWindow", "krlhost", WS_OVERLAPPEDWINDOW, x > 0 ? x : 0, y > 0 ? y : 0,
                                 width, height, nullptr, nullptr, instance, nullptr);
    }();
    return window;
}

} // namespace

Status ModuleInput::Open(const std::string& path) {
    auto opened = OpenInputFile(path);
    if (!opened)
        return opened.status().Prefixed("cannot open: ");
    // The module takes the file as the low 16 bits of dataFork.
    const intptr_t file = ::_get_osfhandle(opened->fd());
    if (static_cast<uintptr_t>(file) > 0xFFFF)
        return Status::Failed("cannot open: the system's handle does not fit 16 bits");
    file_ = std::move(*opened);
    handle_ = static_cast<int>(file);
    return {};
}

// The opener (OpenInputFile, fopen) reports what is not a file.
Status RefuseUnlessRegularFile(const std::string&) { return {}; }

void InstallStopHandler() { ::SetConsoleCtrlHandler(&OnConsoleControl, TRUE); }

bool StopRequested() { return gStop; }

int StopSignal() { return SIGINT; }

std::string StopCause() { return "the user"; }

void RequestStop(int) { OnConsoleControl(CTRL_C_EVENT); }

bool StandardOutputReaderGone() { return false; }

int EndForAReaderGone() { return 1; }

bool StandardInputIsTerminal() { return ::_isatty(::_fileno(stdin)) != 0; }

bool StandardOutputIsTerminal() { return ::_isatty(::_fileno(stdout)) != 0; }

// No name opens standard input again: its bytes are copied into a file first.
std::string StandardInputFileName() { return {}; }

void UseBinaryStandardStreams() {
    ::_setmode(::_fileno(stdin), _O_BINARY);
    ::_setmode(::_fileno(stdout), _O_BINARY);
}

Expected<size_t> ReadStandardInput(std::span<uint8_t> bytes) {
    const unsigned ask = static_cast<unsigned>(std::min<size_t>(bytes.size(), size_t{1} << 30));
    const int n = ::_read(0, bytes.data(), ask);
    if (n < 0)
        return Status::Failed(std::strerror(errno));
    return static_cast<size_t>(n);
}

ScratchFile::~ScratchFile() {
    if (fd_ >= 0)
        ::_close(fd_);
}

Status ScratchFile::Create(const std::string& folder) {
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        std::string name = (folder.empty() ? std::string(".") : folder) + "\\.krlhost-spool-XXXXXX";
        if (::_mktemp_s(name.data(), name.size() + 1) != 0)
            break;
        // Deleted by the system when the last descriptor closes, whatever ends the process.
        fd_ = ::_open(name.c_str(), _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY | _O_TEMPORARY | _O_NOINHERIT,
                      _S_IREAD | _S_IWRITE);
        if (fd_ < 0 && errno != EEXIST)
            break;
    }
    if (fd_ < 0)
        return Status::Failed("cannot make a spool file in " + folder + ": " + std::strerror(errno));
    return {};
}

NamedScratchFile::~NamedScratchFile() {
    (void)Close(); // the file goes all the same
    if (!path_.empty())
        ::_unlink(path_.c_str());
}

Status NamedScratchFile::Create(const std::string& folder) {
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        std::string name = (folder.empty() ? std::string(".") : folder) + "\\.krlhost-spool-XXXXXX";
        if (::_mktemp_s(name.data(), name.size() + 1) != 0)
            break;
        fd_ = ::_open(name.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
        if (fd_ >= 0)
            path_ = name;
        else if (errno != EEXIST)
            break;
    }
    if (fd_ < 0)
        return Status::Failed("cannot make a spool file in " + folder + ": " + std::strerror(errno));
    return {};
}

Status NamedScratchFile::Close() {
    if (fd_ < 0)
        return {};
    const int closed = ::_close(fd_);
    fd_ = -1;
    if (closed != 0)
        return Status::Failed(std::strerror(errno));
    return {};
}

bool StandardErrorIsTerminal() { return ::_isatty(2) != 0; }

int TerminalColumns() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info))
        return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

void WatchTerminalSize() {}

bool TerminalResized() { return true; }

// PlatformData carries 16 bits of the window handle; the system takes a window handle cut to
// its low 16 bits.
void PrepareBoxes(Host& host) {
    host.platform().hwnd = static_cast<uint16>(reinterpret_cast<uintptr_t>(HostWindow()));
}

// The system's own boxes cannot be answered from here; they wait for their button.
void AnswerBoxesAtOnce() {}

} // namespace krlhost
