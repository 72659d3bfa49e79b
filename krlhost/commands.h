// The commands of the command-line host. Each runs one whole operation against the format
// modules of the plug-in folder and ends in a Status whose text is one line "FILE: reason";
// Finish prints it as "krlhost: FILE: reason" and gives the process's exit code.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalog.h"
#include "safe_output.h"
#include "status.h"

namespace krl {

class Host;

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitStopped = 130; // the user pressed Ctrl-C; SIGTERM gives 143, SIGHUP 129

// How krlhost replaces its outputs: its temporaries are ".NAME.krlhost-XXXXXX", and --force
// replaces what is refused unforced.
inline const Replacer kKrlhostReplacer{"krlhost", "--force"};

// krlhost's plug-in folders: the explicit one (--plugins) when given, else $KRLHOST_PLUGINS when
// set and non-empty, else <exeDir>/plugins and then the installed layout
// <exeDir>/../lib/krlhost/plugins.
std::vector<std::filesystem::path> KrlhostPluginFolders(const std::filesystem::path& exeDir,
                                                        const std::optional<std::string>& explicitFolder);

// Told every progress step of a command's module (after its progress bar), for a program that
// runs the commands itself and acts at a known point of the work; none by default.
void SetProgressHook(std::function<void(int32_t done, int32_t total)> hook);

struct HostOptions {
    std::optional<std::string> plugins; // --plugins DIR
};

struct OpenRequest {
    std::string input;  // a file a module reads
    std::string output; // .png or .pam; "-": standard output
    bool pam = false;   // to standard output: a PAM, not a PNG
    int level = 1;      // zlib level of a PNG
    bool force = false; // replace an output with other hard links or one that is read-only
    unsigned threads = 0; // threads compressing a PNG, 0 for one a core
};

struct SaveRequest {
    std::string input;  // .png or .pam
    std::string output; // a file a module writes
    std::optional<std::string> like; // where the document information comes from instead
    bool force = false;              // as for an open
    bool convert = false; // --convert: pixels other than 8-bit RGBA are converted, not refused
    unsigned threads = 0; // threads decoding a PNG, 0 for one a core
};

Status RunOpen(const HostOptions& options, const OpenRequest& request);
Status RunSave(const HostOptions& options, const SaveRequest& request);
// Shows the About box of every module, or of those whose format name or extension is format.
Status RunAbout(const HostOptions& options, const std::optional<std::string>& format);
// Prints the modules found and what each registers.
Status RunList(const HostOptions& options);

// Runs command on asked threads (0: one a core). The PNG engines hold buffers and a stack a
// thread, so under a memory limit more threads can fail where fewer succeed: a command on the
// default count that fails for want of memory runs again on half as many, down to one; one on a
// count the user gave says that --threads 1 needs less.
Status WithFewerThreadsOnFailure(unsigned asked, const std::function<Status(unsigned threads)>& command);

// Runs command so that no refused allocation or thread ends the process: the command's own
// frame is left first (its safe output removes the temporary), then the one line says that
// memory ran out about what, and what was not done (nothing: "nothing written").
Status WithinMemory(const std::string& what, const std::string& nothing, const std::function<Status()>& command);
// A failure about what (a file, usually): "what: reason".
Status Fail(const std::string& what, const std::string& reason);
// What a forced replacement of output did (out.notices()), one line each, once it is committed.
void TellNotices(const SafeOutput& out, const std::string& output);
// A size as the reports give it: "640 x 360".
std::string SizeText(int64_t width, int64_t height);
// Prints a failed status's line on standard error and returns the exit code for it.
int Finish(const Status& status);

// What the other commands (info, frames, join, thumbnail) share with open and save: the
// catalog of the plug-in folder, the reason given for a file no module handles, and a host
// wired to a module with its boxes, a progress bar and Ctrl-C (the bar ends with the object).
Catalog LoadCatalog(const HostOptions& options);
std::string NoModule(const Catalog& catalog, const std::string& path, bool forWrite);
// The module in catalog that reads input, and input opened for it; else the failure's one line.
class ModuleInput;
Status FindReaderAndOpen(const Catalog& catalog, const std::string& input, const PluginEntry*& plugin, ModuleInput& in);
class CommandHost {
public:
    CommandHost(const PluginEntry& plugin, std::string label);
    ~CommandHost();
    CommandHost(const CommandHost&) = delete;
    CommandHost& operator=(const CommandHost&) = delete;
    Host& host();
    // abortProc answers true on Ctrl-C and once failed() does.
    void StopWhen(std::function<bool()> failed);

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

} // namespace krl
