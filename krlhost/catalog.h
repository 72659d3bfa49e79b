// The command-line host's catalog of format modules: the plug-in folder it searches and the
// module it picks for a file, by the file's extension and what each module registers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "registration.h"

namespace krl {

// The folders searched for modules, in order: the explicit folder when given, else
// $KRLHOST_PLUGINS when set and non-empty, else <exeDir>/plugins and then the installed
// layout <exeDir>/../lib/krlhost/plugins.
std::vector<std::filesystem::path> PluginFolders(const std::filesystem::path& exeDir,
                                                 const std::optional<std::string>& explicitFolder);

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

private:
    std::vector<PluginEntry> entries_;
    std::string folder_;
};

} // namespace krl
