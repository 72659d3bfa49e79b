// What the command-line host does differently on each system, behind one interface:
// host_platform_posix.cpp and host_platform_win32.cpp. Everything else in the host's commands
// is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "krlhost/host_names.h"
#include "base/input_file.h"
#include "base/status.h"

namespace krl {
class Host;
}

namespace krlhost {

// A file the module reads, opened by OpenInputFile (so anything that is not a regular file is
// refused at once, before anything waits or is read) and given as the record's dataFork wants
// it: the descriptor on POSIX, the system's handle on Windows (whose low 16 bits are what the
// module's _lread family takes).
class ModuleInput {
public:
    Status Open(const std::string& path);
    // The value for dataFork; -1 when nothing is open.
    int handle() const { return handle_; }
    // The C run-time descriptor of the same file, on every system.
    int fd() const { return file_.fd(); }

private:
    InputFile file_;
    int handle_ = -1;
};

// Refuses, without opening it, an input that exists and is not a regular file (on POSIX a
// named pipe, a device, a folder or a socket: a pipe would keep the reader waiting, a device
// never ends). A file that cannot be looked at passes, so its opener reports why. Windows
// leaves this to the opener.
Status RefuseUnlessRegularFile(const std::string& path);

// Ctrl-C (SIGINT, or the console's Ctrl-C and Ctrl-Break events) sets the stop flag, which the
// host's abortProc reports; on POSIX so do SIGTERM and SIGHUP, so a stopped session or a
// killed terminal ends the operation as Ctrl-C does. A full disk or a file size limit also
// becomes a write error instead of a signal there.
void InstallStopHandler();
bool StopRequested();
// The signal that asked to stop (SIGINT for Ctrl-C on every system): the exit code is 128 plus it.
int StopSignal();
// Who asked to stop, for the one line: "the user" for Ctrl-C, else the signal's name.
std::string StopCause();
// Stops the running command from within the process as if the signal had arrived now, for a
// program that runs the commands itself; Windows knows Ctrl-C only.
void RequestStop(int signal);

// Whether standard output is a pipe whose reader has gone (`krlhost frames IN - | head`).
bool StandardOutputReaderGone();
// Ends the process as the system ends any program that writes into such a pipe: SIGPIPE on
// POSIX, silently, its exit code 141 for the shell; elsewhere it returns the code to exit with.
int EndForAReaderGone();
// Whether standard input is a terminal: a command that reads bytes from it refuses one at once
// rather than wait for a user to type frames.
bool StandardInputIsTerminal();
// Whether standard output is a terminal: a command that writes a file's bytes there refuses
// one at once rather than fill the screen with them.
bool StandardOutputIsTerminal();
// A name by which standard input, when it is a regular file (krlhost info - < clip.krl), opens
// again for a reader of its own; empty when it is no regular file or the system has no such name.
std::string StandardInputFileName();
// Standard input and output carry bytes as they are (Windows would translate line ends there).
void UseBinaryStandardStreams();
// Reads up to bytes.size() bytes of standard input: how many came, 0 at its end. A stop
// request while it waits gives the bytes so far (perhaps 0); the caller asks StopRequested.
Expected<size_t> ReadStandardInput(std::span<uint8_t> bytes);

// A file that only this process sees and that is gone once it is closed or the process ends,
// however it ends (POSIX: unlinked as soon as it is made; Windows: deleted on close), for
// bytes a command keeps on the disk rather than in memory.
class ScratchFile {
public:
    ScratchFile() = default;
    ~ScratchFile();
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    // Makes it in folder (so that it lies on the file system where the output goes).
    Status Create(const std::string& folder);
    // A C runtime descriptor, open for reading and writing in binary mode.
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// A file that readers open by its name once it is written: made in folder under a name of its
// own (".krlhost-spool-XXXXXX"), written through fd() until Close, and removed with its owner
// (a SIGKILL or a crash can leave it).
class NamedScratchFile {
public:
    NamedScratchFile() = default;
    ~NamedScratchFile();
    NamedScratchFile(const NamedScratchFile&) = delete;
    NamedScratchFile& operator=(const NamedScratchFile&) = delete;

    Status Create(const std::string& folder);
    // A C runtime descriptor open for writing in binary mode, until Close.
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    // Ends the writing, so that a reader may open the file (Windows shares no file being written).
    Status Close();

private:
    int fd_ = -1;
    std::string path_;
};

bool StandardErrorIsTerminal();
// The width of the terminal on standard error in columns, 0 when it is not known.
int TerminalColumns();
// From the first call on, notes when the terminal is resized (SIGWINCH on POSIX).
void WatchTerminalSize();
// True once after each resize since the last call (on Windows, where no signal tells, always).
bool TerminalResized();

// Gets the module's boxes (its About box, its invalid-image message) shown for host: on POSIX
// through the terminal presenter of the stand-in; on Windows by the system itself, owned by a
// hidden top-level window of the host, whose handle goes into the record's platform data.
void PrepareBoxes(Host& host);
// From now on the boxes wait for no key: each is written to standard error and answered OK at
// once, as without a terminal (POSIX; on Windows the system shows them, and they wait).
void AnswerBoxesAtOnce();

} // namespace krlhost
