// What both systems' runners share: the last line of a run, and krlhost as the program.
#include "program_run.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace krltest {

// Krlhost and InterruptedKrlhost both end in RunProgram; they differ in the program they name and
// in two variables the second adds to the child's environment. LastLine works afterwards on the
// error text of a finished run, and ProgramOnPath can be asked beforehand whether a tool is there.
std::string ProgramRun::LastLine() const {
    std::string e = err;
    while (!e.empty() && e.back() == '\n')
        e.pop_back();
    // With "a\nb\n\n" the trailing line ends are gone, leaving "b"; empty text gives an empty
    // line.
    const size_t nl = e.find_last_of('\n');
    return nl == std::string::npos ? e : e.substr(nl + 1);
}

bool ProgramOnPath(const std::string& name) {
#ifdef _WIN32
    (void)name;
    return true;
#else
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "";
    for (size_t at = 0; at <= folders.size();) {
        // After the last colon find gives npos, which min turns into the length. For
        // "/bin:/usr/bin" the folders end at 4 and 13, then at becomes 14 and the loop stops.
        const size_t end = std::min(folders.find(':', at), folders.size());
        const std::string folder = folders.substr(at, end - at);
        std::error_code error;
        if (!folder.empty() && std::filesystem::is_regular_file(std::filesystem::path(folder) / name, error))
            return true;
        at = end + 1;
    }
    return false;
#endif
}

ProgramRun Krlhost(const std::vector<std::string>& args, const RunOptions& options) {
    return RunProgram(KrlhostProgram(), args, options);
}

ProgramRun InterruptedKrlhost(const std::vector<std::string>& args, int at, int signal, RunOptions options) {
    // options is a copy, so the caller's stays unchanged. Added last, these two override entries
    // of the same name.
    options.env.emplace_back("KRLHOST_TEST_INTERRUPT_AT", std::to_string(at));
    options.env.emplace_back("KRLHOST_TEST_INTERRUPT_SIGNAL", std::to_string(signal));
    return RunProgram(InterruptingKrlhostProgram(), args, options);
}

} // namespace krltest
