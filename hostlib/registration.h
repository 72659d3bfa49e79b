// What a format module registers, and the modules of a folder. A module is any file whose name
// ends in ".QPI" (in either case); what it handles is read from its PIMI record, which is parsed
// with every offset checked against the resource's size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/host_interface.h"
#include "module_loader.h"
#include "base/status.h"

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

// Parses a PIMI record; a record that is cut short or inconsistent is refused with the reason.
Expected<Registration> ParseRegistration(std::span<const uint8_t> bytes);

// Regular files in folder whose names end in ".QPI" in any case, sorted by name.
std::vector<std::filesystem::path> ModuleFiles(const std::filesystem::path& folder);

struct PluginEntry {
    std::filesystem::path path;
    std::unique_ptr<Module> module; // null when it could not be loaded
    Registration registration;
    Status status; // why the module is unusable; ok when it is usable
    // When the system's loader refused the file (a bad file, a library it needs missing, no
    // memory to map it): the loader's reason, without the file's name it starts with.
    std::string loadFailure;
    bool usable() const { return module != nullptr && status.ok(); }
};

// Loads one module file and reads its registration.
PluginEntry LoadPlugin(const std::filesystem::path& path);

} // namespace krl
