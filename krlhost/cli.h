// krlhost as a function: the whole program behind its main, so that another program can run the
// same commands (after SetProgressHook, for one).
#pragma once

namespace krlhost {

// Reads the command line, runs its command and returns the process's exit code.
int RunKrlhost(int argc, char** argv);

} // namespace krlhost
