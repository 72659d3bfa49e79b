// A program run as a new process on Windows; krlhost.exe is found beside the test program (the
// module in plugins\ beside it). Its output goes to files in a folder of their own (its input
// comes from one), so the folders under test hold only what the program made.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>

#include "tools/krlgen.h"
#include "program_run.h"
#include "test_support.h"

namespace krltest {

namespace {

// An inheritable handle to a new file, for the child's standard output or error; with reading,
// to an existing one, for its standard input.
class LogFile {
public:
    explicit LogFile(std::string path, bool reading = false) : path_(std::move(path)) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        h_ = ::CreateFileA(path_.c_str(), reading ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                           reading ? OPEN_EXISTING : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h_ == INVALID_HANDLE_VALUE)
            throw std::runtime_error("cannot create " + path_);
    }
    ~LogFile() { Close(); }
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    HANDLE get() const { return h_; }
    std::string Text() {
        Close();
        const std::vector<uint8_t> bytes = krlgen::ReadFile(path_);
        // The C runtime writes text streams with CR LF line ends.
        std::string text;
        for (size_t i = 0; i < bytes.size(); ++i)
            if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n'))
                text += static_cast<char>(bytes[i]);
        return text;
    }

private:
    void Close() {
        if (h_ != INVALID_HANDLE_VALUE)
            ::CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
    }
    std::string path_;
    HANDLE h_ = INVALID_HANDLE_VALUE;
};

} // namespace

std::string KrlhostProgram() { return BesideThisProgram("krlhost.exe"); }
std::string InterruptingKrlhostProgram() { return BesideThisProgram("krlhost_interrupting.exe"); }

ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
    if (options.fileSizeLimit >= 0 || options.addressSpaceBytes >= 0 || options.terminalColumns > 0)
        throw std::runtime_error("resource limits and terminals are not available on Windows");
    static const TempDir logs;
    static std::atomic<int> serials{0}; // programs may be run from several threads at once
    const int serial = ++serials;
    LogFile out(logs.File("out-" + std::to_string(serial)));
    LogFile err(logs.File("err-" + std::to_string(serial)));
    std::optional<LogFile> in;
    if (options.input) {
        const std::string path = logs.File("in-" + std::to_string(serial));
        if (!krlgen::WriteFile(path, std::vector<uint8_t>(options.input->begin(), options.input->end())))
            throw std::runtime_error("cannot write " + path);
        in.emplace(path, true);
    }
    std::string command = "\"" + program + "\"";
    for (const std::string& a : args)
        command += " \"" + a + "\"";
    std::vector<char> line(command.begin(), command.end());
    line.push_back('\0');

    ::SetEnvironmentVariableA("KRLHOST_PLUGINS", nullptr);
    for (const auto& [k, v] : options.env)
        ::SetEnvironmentVariableA(k.c_str(), v.c_str());
    STARTUPINFOA start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = in ? in->get() : nullptr;
    start.hStdOutput = out.get();
    start.hStdError = err.get();
    PROCESS_INFORMATION child{};
    const BOOL started =
        ::CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start, &child);
    for (const auto& [k, v] : options.env)
        ::SetEnvironmentVariableA(k.c_str(), nullptr);
    if (!started)
        throw std::runtime_error("cannot start " + program);
    const DWORD wait = options.watchdogSeconds > 0 ? options.watchdogSeconds * 1000 : INFINITE;
    if (::WaitForSingleObject(child.hProcess, wait) == WAIT_TIMEOUT) {
        ::TerminateProcess(child.hProcess, 0xFFFFFFFF);
        ::WaitForSingleObject(child.hProcess, INFINITE);
    }
    DWORD code = 0xFFFFFFFF;
    ::GetExitCodeProcess(child.hProcess, &code);
    ::CloseHandle(child.hThread);
    ::CloseHandle(child.hProcess);
    ProgramRun run;
    run.exitCode = static_cast<int>(code);
    run.out = out.Text();
    run.err = err.Text();
    return run;
}

} // namespace krltest
