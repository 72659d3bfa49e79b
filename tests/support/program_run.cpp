// What both systems' runners share: the last line of a run, and krlhost as the program.
#include "program_run.h"

namespace krltest {

std::string ProgramRun::LastLine() const {
    std::string e = err;
    while (!e.empty() && e.back() == '\n')
        e.pop_back();
    const size_t nl = e.find_last_of('\n');
    return nl == std::string::npos ? e : e.substr(nl + 1);
}

ProgramRun Krlhost(const std::vector<std::string>& args, const RunOptions& options) {
    return RunProgram(KrlhostProgram(), args, options);
}

ProgramRun InterruptedKrlhost(const std::vector<std::string>& args, int at, int signal, RunOptions options) {
    options.env.emplace_back("KRLHOST_TEST_INTERRUPT_AT", std::to_string(at));
    options.env.emplace_back("KRLHOST_TEST_INTERRUPT_SIGNAL", std::to_string(signal));
    return RunProgram(InterruptingKrlhostProgram(), args, options);
}

} // namespace krltest
