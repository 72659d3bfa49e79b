// What the command-line host does differently on each system, behind one interface:
// host_platform_posix.cpp and host_platform_win32.cpp. Everything else in the host's commands
// is shared.
#pragma once

#include <string>

#include "status.h"

namespace krl {

class Host;

// A file the module reads, opened so that it fits the record's dataFork: a descriptor on
// POSIX, an HFILE from _lopen on Windows (whose low 16 bits are what the module's _lread
// family takes). Anything that is not a regular file is refused.
class ModuleInput {
public:
    ModuleInput() = default;
    ~ModuleInput();
    ModuleInput(const ModuleInput&) = delete;
    ModuleInput& operator=(const ModuleInput&) = delete;

    Status Open(const std::string& path);
    // The value for dataFork; -1 when nothing is open.
    int handle() const { return handle_; }

private:
    int handle_ = -1;
};

// Ctrl-C (SIGINT, or the console's Ctrl-C and Ctrl-Break events) sets the stop flag, which the
// host's abortProc reports. On POSIX a full disk or a file size limit also becomes a write
// error instead of a signal.
void InstallStopHandler();
bool StopRequested();
// Acts as if the user had pressed Ctrl-C now (the test hook KRLHOST_TEST_INTERRUPT_AT).
void SimulateInterrupt();

bool StandardErrorIsTerminal();

// Gets the module's boxes (its About box, its invalid-image message) shown for host: on POSIX
// through the terminal presenter of the stand-in; on Windows by the system itself, owned by a
// hidden top-level window of the host, whose handle goes into the record's platform data.
void PrepareBoxes(Host& host);

} // namespace krl
