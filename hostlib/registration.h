// Finding format modules and reading what each one registers. A module is any file whose name
// ends in ".QPI" (in either case) in the plug-in folder; what it handles is read from its PIMI
// record, which is parsed with every offset checked against the resource's size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host_interface.h"
#include "module_loader.h"

namespace krl {

struct FileTypeEntry {
    std::string type;    // four characters
    std::string creator; // four characters
};

// The PIMI record (type "PIMI", id 1): int16 3, the format name, then FormatInfo.
struct Registration {
    int16 leadingWord = 0;
    std::string name;
    int16 version = 0, subVersion = 0, priority = 0;
    int16 generalInfoSize = 0, typeInfoSize = 0, supportsMode = 0;
    uint32 requireHost = 0;
    bool canRead = false, readsAllTypes = false, canWrite = false, canWriteIfRead = false;
    bool savesImageResources = false;
    uint8 padFlag = 0;
    int16 maxChannels[16] = {};
    int16 maxRows = 0, maxCols = 0;
    std::string fileType, creatorType;
    std::vector<FileTypeEntry> types;
    std::vector<std::string> extensions; // blank padding removed, as registered

    // True when ext (with or without the dot, any case) is one of the extensions.
    bool HandlesExtension(std::string_view ext) const;
    bool SupportsMode(int16 mode) const { return mode >= 0 && mode < 16 && (supportsMode >> mode & 1) != 0; }
    bool Writes() const { return canWrite || canWriteIfRead; }
};

// Parses a PIMI record. On a record that is cut short or inconsistent returns nothing and says
// why in *error.
std::optional<Registration> ParseRegistration(std::span<const uint8_t> bytes, std::string* error);

// The folders searched for modules, in order: the explicit folder when given, else
// $KRLHOST_PLUGINS when set and non-empty, else <exeDir>/plugins and then the installed
// layout <exeDir>/../lib/krlhost/plugins.
std::vector<std::filesystem::path> PluginFolders(const std::filesystem::path& exeDir,
                                                 const std::optional<std::string>& explicitFolder);
// The folder of the running program.
std::filesystem::path ExecutableFolder();
// Regular files in folder whose names end in ".QPI" in any case, sorted by name.
std::vector<std::filesystem::path> ModuleFiles(const std::filesystem::path& folder);

struct PluginEntry {
    std::filesystem::path path;
    std::unique_ptr<Module> module; // null when it could not be loaded
    Registration registration;
    std::string error; // why the module is unusable, empty when it is usable
    bool usable() const { return module != nullptr && error.empty(); }
};

class Catalog {
public:
    // Loads every module of the first folder in folders that exists; *searched gets that
    // folder (or a description of the search when none exists).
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

// Loads one module file and reads its registration.
PluginEntry LoadPlugin(const std::filesystem::path& path);

} // namespace krl
