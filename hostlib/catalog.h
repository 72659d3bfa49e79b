// A host's catalog of format modules: the plug-in folders it searches and the module it picks
// for a file, by the file's extension and what each module registers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "registration.h"
#include "safe_output.h"

namespace krl {

// Where a host looks for its modules.
struct PluginSearch {
    std::optional<std::string> explicitFolder; // the folder the user named, which alone is searched
    std::string variable; // the environment variable that names the folder otherwise; empty for none
    std::vector<std::filesystem::path> defaults; // searched in order when neither names one
};

// The folders searched for modules, in order: the explicit folder when given, else the
// variable's folder when it is set and non-empty, else the defaults.
std::vector<std::filesystem::path> PluginFolders(const PluginSearch& search);

// The module's version as its version block gives it ("ProductVersion", the text its About box
// shows too), or empty when the module has none.
std::string ModuleVersion(const PluginEntry& entry);

// True when name is the module's format name or one of its extensions, in any case.
bool NamesFormat(const Registration& registration, const std::string& name);

class Catalog {
public:
    // Loads every module of the first folder in folders that exists; folder() is that folder
    // (or a description of the search when none exists).
    static Catalog Load(const std::vector<std::filesystem::path>& folders);

    const std::vector<PluginEntry>& entries() const { return entries_; }
    const std::string& folder() const { return folder_; }
    // The first usable module that registers the file's extension and can read it (or write
    // it, with forWrite); null when none does.
    const PluginEntry* ForFile(const std::filesystem::path& file, bool forWrite) const;
    // The first module file the system's loader refused (its loadFailure says why); null when
    // it loaded every one.
    const PluginEntry* FirstUnloadable() const;
    // The first usable module that reads files, whatever their extension; null when none does.
    const PluginEntry* FirstReader() const;
    // Why each module that FirstReader passed over is no reader: "a.QPI: it reads no files;
    // b.QPI: <why it is unusable>", empty when there is none.
    std::string Unreadable() const;
    // Why no module handles path (for writing, with forWrite): the first module file the system
    // could not load, with its reason, as that may be the one for path; else that no module
    // reads or writes its extension, and the folder searched.
    std::string NoModuleFor(const std::string& path, bool forWrite) const;

private:
    std::vector<PluginEntry> entries_;
    std::string folder_;
};

// The module of catalog that writes output; else the failure's one line about output.
Status FindWriter(const Catalog& catalog, const std::string& output, const PluginEntry*& plugin);
// The same for out's file, output, after the checks of CheckReplacing (input is the host's own).
Status FindWriter(const Catalog& catalog, SafeOutput& out, const std::string& output, const std::string& input,
                  bool force, const PluginEntry*& plugin);

} // namespace krl
