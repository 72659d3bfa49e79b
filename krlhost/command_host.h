// What every command needs from the protocol host: the catalog of the plug-in folder, the
// module that reads a command's input (the input opened for it, and checked to hold the frames
// the command reads) or writes its output, and a host wired to that module with its boxes, a
// progress bar and Ctrl-C, which ends the module's work the one way every command ends it: a
// stop asked for, then the pixels' failure, the module's own result, what the command still
// checks, the commit of the output and what a forced replacement did.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalog.h"
#include "host.h"
#include "host_platform.h"
#include "report.h"
#include "safe_output.h"
#include "sequence_input.h"

namespace krlhost {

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

// The catalog of the plug-in folder, and the reason given for a file no module handles.
Catalog LoadCatalog(const HostOptions& options);
std::string NoModule(const Catalog& catalog, const std::string& path, bool forWrite);

// A command's input read through its module: the catalog, the module in it that reads the
// input, and the input opened for it.
struct ModuleReading {
    Catalog catalog;
    const PluginEntry* plugin = nullptr;
    ModuleInput in;
};

// The module that reads input, and input opened for it and checked to hold the frames the
// command reads (kEveryFrame; 1 for the first alone); else the failure's one line.
Status FindReader(const HostOptions& options, const std::string& input, int32_t frames, ModuleReading& reading);
// The module of catalog that writes output; else the failure's one line.
Status FindWriter(const Catalog& catalog, const std::string& output, const PluginEntry*& plugin);

class CommandHost {
public:
    // A host of plugin's module with its boxes, a progress bar labelled label, and Ctrl-C. A stop
    // is said about named, with what was not done: "NAMED: stopped by the user; NOTHING".
    CommandHost(const PluginEntry& plugin, std::string label, std::string named, std::string nothing);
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
