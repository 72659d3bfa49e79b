// krlhost.exe run as a new process on Windows, found beside the test program (the module in
// plugins\ beside it). Its output goes to files in a folder of their own, so the folders under
// test hold only what krlhost made.
#include <windows.h>

#include <cstdint>
#include <stdexcept>
#include <utility>

#include "krlgen.h"
#include "krlhost_run.h"
#include "test_support.h"

namespace krltest {

namespace {

// An inheritable handle to a new file, for the child's standard output or error.
class LogFile {
public:
    explicit LogFile(std::string path) : path_(std::move(path)) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        h_ = ::CreateFileA(path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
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

ProgramRun Krlhost(const std::vector<std::string>& args, const RunOptions& options) {
    if (options.fileSizeLimit >= 0)
        throw std::runtime_error("a file size limit is not available on Windows");
    static const TempDir logs;
    static int serial = 0;
    ++serial;
    LogFile out(logs.File("out-" + std::to_string(serial)));
    LogFile err(logs.File("err-" + std::to_string(serial)));
    std::string command = "\"" + KrlhostProgram() + "\"";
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
    start.hStdInput = nullptr;
    start.hStdOutput = out.get();
    start.hStdError = err.get();
    PROCESS_INFORMATION child{};
    const BOOL started =
        ::CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start, &child);
    for (const auto& [k, v] : options.env)
        ::SetEnvironmentVariableA(k.c_str(), nullptr);
    if (!started)
        throw std::runtime_error("cannot start " + KrlhostProgram());
    ::WaitForSingleObject(child.hProcess, INFINITE);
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
