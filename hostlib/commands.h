// The commands of the command-line host. Each runs one whole operation against the format
// modules of the plug-in folder and returns the process's exit code; every failure is reported
// as one line "krlhost: FILE: reason" on standard error.
#pragma once

#include <optional>
#include <string>

namespace krl {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitStopped = 130; // the user pressed Ctrl-C

struct HostOptions {
    std::optional<std::string> plugins; // --plugins DIR
};

struct OpenRequest {
    std::string input;  // a file a module reads
    std::string output; // .png or .pam
    int level = 1;      // zlib level of a PNG
};

struct SaveRequest {
    std::string input;  // .png or .pam
    std::string output; // a file a module writes
    std::optional<std::string> like; // where the document information comes from instead
};

int RunOpen(const HostOptions& options, const OpenRequest& request);
int RunSave(const HostOptions& options, const SaveRequest& request);
// Shows the About box of every module, or of those whose format name or extension is format.
int RunAbout(const HostOptions& options, const std::optional<std::string>& format);
// Prints the modules found and what each registers.
int RunList(const HostOptions& options);

// Prints "krlhost: what: reason" and returns kExitFailure.
int Fail(const std::string& what, const std::string& reason);

} // namespace krl
