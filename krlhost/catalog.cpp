// The plug-in folder's search order and the choice of a module for a file.
#include "catalog.h"

#include <cstdlib>
#include <system_error>

namespace krl {

// Decides where plug-ins are looked for, loads them from one folder, and picks the module for a
// file by its extension. An explicit folder rules out the environment variable, which in turn
// rules out the two places beside the program; an empty variable counts as unset.
std::vector<std::filesystem::path> PluginFolders(const std::filesystem::path& exeDir,
                                                 const std::optional<std::string>& explicitFolder) {
    if (explicitFolder)
        return {*explicitFolder};
    const char* env = std::getenv("KRLHOST_PLUGINS");
    if (env != nullptr && *env != '\0')
        return {env};
    return {exeDir / "plugins", exeDir / ".." / "lib" / "krlhost" / "plugins"};
}

Catalog Catalog::Load(const std::vector<std::filesystem::path>& folders) {
    Catalog catalog;
    std::error_code ec;
    for (const auto& folder : folders) {
        // With ec, a folder that cannot be examined is passed over without an exception.
        if (!std::filesystem::is_directory(folder, ec))
            continue;
        catalog.folder_ = folder.lexically_normal().string();
        for (const auto& file : ModuleFiles(folder))
            catalog.entries_.push_back(LoadPlugin(file));
        // The first folder that exists ends the search, even if it holds no modules.
        return catalog;
    }
    std::string tried;
    for (const auto& folder : folders)
        tried += (tried.empty() ? "" : ", ") + folder.lexically_normal().string();
    catalog.folder_ = "(no plug-in folder: looked in " + tried + ")";
    return catalog;
}

const PluginEntry* Catalog::ForFile(const std::filesystem::path& file, bool forWrite) const {
    const std::string ext = file.extension().string();
    // The first match in loading order wins, and the pointer returned is into this catalog's own
    // list.
    for (const PluginEntry& e : entries_) {
        if (!e.usable() || !e.registration.HandlesExtension(ext))
            continue;
        if (forWrite ? e.registration.Writes() : e.registration.canRead)
            return &e;
    }
    return nullptr;
}

} // namespace krl
