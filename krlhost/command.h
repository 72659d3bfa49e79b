// What every command of the command-line host shares. How it reports: each failure is one line
// "krlhost: FILE: reason" with an exit code, sizes read "640 x 360", and what a forced
// replacement did is told once it is committed; each command runs within memory (a refused
// allocation or thread is a failure like any other) and, on the default count of threads, again
// on fewer after a failure for want of memory. And what it needs from the protocol host: the
// catalog of the plug-in folder, the module that reads its input (the input opened for it, and
// checked to hold the frames the command reads) or writes its output, and a host wired to that
// module with its boxes, a progress bar and Ctrl-C, which ends the module's work the one way
// every command ends it: a stop asked for, then the pixels' failure, the module's own result,
// what the command still checks, the commit of the output and what a forced replacement did.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hostlib/catalog.h"
#include "hostlib/host.h"
#include "host_images.h"
#include "krlhost/system/host_platform.h"
#include "hostlib/safe_output.h"
#include "sequence_input.h"
#include "base/quote.h"
#include "base/status.h"
#include "base/within_memory.h"

namespace krlhost {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitStopped = 130; // the user pressed Ctrl-C; SIGTERM gives 143, SIGHUP 129

// How krlhost replaces its outputs: its temporaries are ".NAME.krlhost-XXXXXX", and --force
// replaces what is refused unforced.
inline const Replacer kKrlhostReplacer{"krlhost", "--force"};

// A failure about what: "what: reason" (base/quote.h); a command run within memory
// (base/within_memory.h).
using krl::Fail;
using krl::WithinMemory;

// A size as the reports give it: "640 x 360".
std::string SizeText(int64_t width, int64_t height);
// What a forced replacement of output did (out.notices()), one line each, once it is committed.
void TellNotices(const SafeOutput& out, const std::string& output);
// Prints a failed status's line on standard error and returns the exit code for it.
int Finish(const Status& status);

// What a command checks before it replaces output (hostlib/safe_output.h), and the module that
// writes it (hostlib/catalog.h).
using krl::CheckReplacing;
using krl::FindWriter;

// Runs command on asked threads (0: one a core). The PNG engines hold buffers and a stack a
// thread, so under a memory limit more threads can fail where fewer succeed: a command on the
// default count that fails for want of memory runs again on half as many, down to one; one on a
// count the user gave says that --threads 1 needs less.
Status WithFewerThreadsOnFailure(unsigned asked, const std::function<Status(unsigned threads)>& command);

// ---- What a command needs from the protocol host ----

struct HostOptions {
    std::optional<std::string> plugins; // --plugins DIR
};

// krlhost's plug-in folders: the explicit one (--plugins) when given, else $KRLHOST_PLUGINS when
// set and non-empty, else <exeDir>/plugins and then the installed layout
// <exeDir>/../lib/krlhost/plugins.
std::vector<std::filesystem::path> KrlhostPluginFolders(const std::filesystem::path& exeDir,
                                                        const std::optional<std::string>& explicitFolder);

// Told every progress step of a command's module (after its progress bar), for a program that
// runs the commands itself and acts at a known point of the work; none by default.
void SetProgressHook(std::function<void(int32_t done, int32_t total)> hook);

// The catalog of the plug-in folder; and the reason given for a file no module handles, as the
// catalog words it (Catalog::NoModuleFor; this name serves info).
Catalog LoadCatalog(const HostOptions& options);
std::string NoModule(const Catalog& catalog, const std::string& path, bool forWrite);

// A command's input read through its module: the catalog, the module in it that reads the
// input, the input opened for it, and the input's end read once on that descriptor (what a
// refusal of the module is told from, krldoc::OpenFailure).
struct ModuleReading {
    Catalog catalog;
    const PluginEntry* plugin = nullptr;
    ModuleInput in;
    Expected<krldoc::FileEnd> end = Status::Failed("the file's end was not read");
};

// The module that reads input, and input opened for it, its end read and checked to hold the
// frames the command reads (kEveryFrame; 1 for the first alone); else the failure's one line.
Status FindReader(const HostOptions& options, const std::string& input, int32_t frames, ModuleReading& reading);
class CommandHost {
public:
    // A host of plugin's module with its boxes, a progress bar labelled label, and Ctrl-C; for a
    // save, with the document handed to the module (save). A stop is said about named, with what
    // was not done: "NAMED: stopped by the user; NOTHING".
    CommandHost(const PluginEntry& plugin, std::string label, std::string named, std::string nothing,
                const Document* save = nullptr);
    ~CommandHost();
    CommandHost(const CommandHost&) = delete;
    CommandHost& operator=(const CommandHost&) = delete;
    Host& host();
    // abortProc answers true on Ctrl-C and once failed() does.
    void StopWhen(std::function<bool()> failed);

    // The end of the module's work, in this order: a stop asked for; a failure of the pixels'
    // side (about pixelsFile, or named in its own text when pixelsFile is empty); the module's
    // result when not resultOk, in refused's words; then, with out, what check still finds, the
    // commit of out (said about output) and what a forced replacement did.
    Status End(const Outcome& outcome, const Status& pixels, const std::string& pixelsFile,
               const std::function<Status(int16 result)>& refused, SafeOutput* out = nullptr,
               const std::string& output = {}, const std::function<Status()>& check = {});

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

} // namespace krlhost
