// The plug-in folder's search order and the choice of a module for a file.
#include "catalog.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <span>
#include <system_error>

#include "base/quote.h"

namespace krl {

// One source wins outright and the lists are never merged. An explicit folder that does not exist
// therefore does not fall back to the defaults: Load gets a list of one and reports that folder as
// the place it looked.
std::vector<std::filesystem::path> PluginFolders(const PluginSearch& search) {
    if (search.explicitFolder)
        return {*search.explicitFolder};
    // An empty variable name skips the lookup, and a variable set to an empty string counts as
    // unset.
    const char* env = search.variable.empty() ? nullptr : std::getenv(search.variable.c_str());
    if (env != nullptr && *env != '\0')
        return {env};
    return search.defaults;
}

Catalog Catalog::Load(const std::vector<std::filesystem::path>& folders) {
    Catalog catalog;
    std::error_code ec;
    for (const auto& folder : folders) {
        // The error_code overload answers false for a folder that cannot be examined instead of
        // throwing, so the search moves on to the next.
        if (!std::filesystem::is_directory(folder, ec))
            continue;
        catalog.folder_ = folder.lexically_normal().string();
        // Modules that failed to load are kept too, since the failure messages are built from
        // them. The order matters: every lookup below takes the first entry that fits.
        for (const auto& file : ModuleFiles(folder))
            catalog.entries_.push_back(LoadPlugin(file));
        // The first existing folder ends the search even when it holds no modules, so an empty
        // catalog can still name a real folder.
        return catalog;
    }
    std::string tried;
    for (const auto& folder : folders)
        tried += (tried.empty() ? "" : ", ") + folder.lexically_normal().string();
    catalog.folder_ = "(no plug-in folder: looked in " + tried + ")";
    return catalog;
}

namespace {

// Little-endian: the bytes 34 12 give 0x1234. The caller must have checked that at + 1 lies inside
// b.
uint16_t U16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

// A string at at, narrow or UTF-16 (whose characters past ASCII are dropped), and where it ends
// (after its zero). False when it runs past end.
bool TakeString(std::span<const uint8_t> b, size_t at, size_t end, bool wide, std::string* text, size_t* after) {
    text->clear();
    // Both bytes of a wide character must fit before end, so an odd last byte is never read. The
    // caller keeps end within b.
    for (size_t step = wide ? 2 : 1; at + step <= end; at += step) {
        const unsigned c = wide ? U16(b, at) : b[at];
        if (c == 0) {
            *after = at + step;
            return true;
        }
        if (c < 0x80)
            text->push_back(static_cast<char>(c));
    }
    return false;
}

// Rounds up to a multiple of four: 5 becomes 8, and 8 stays 8.
size_t Align4(size_t at) { return (at + 3) & ~size_t{3}; }

// The string value of key in the version block at [at, end): the system's 32-bit layout (a
// type word, UTF-16 keys and strings) or the 16-bit layout of the stand-in (narrow).
bool FindVersionString(std::span<const uint8_t> b, size_t at, size_t end, bool wide, const std::string& key,
                       std::string* value, int depth = 0) {
    // The depth limit bounds the recursion on malformed nesting, and the four bytes needed are the
    // two length words read next.
    if (depth > 4 || at + 4 > end)
        return false;
    const size_t length = U16(b, at), valueLength = U16(b, at + 2);
    const bool text = wide ? at + 6 <= end && U16(b, at + 4) == 1 : true;
    // A block is clamped to its parent's end, so a false length cannot lead the search outside the
    // resource.
    const size_t blockEnd = std::min(end, at + length);
    std::string name;
    size_t p = 0;
    if (length < 4 || !TakeString(b, at + (wide ? 6 : 4), blockEnd, wide, &name, &p))
        return false;
    const size_t valueAt = Align4(p);
    // A matching key with an empty value answers false, and the caller's loop then goes on to the
    // next sibling.
    if (name == key)
        return valueLength > 0 && TakeString(b, valueAt, blockEnd, wide, value, &p);
    // A wide text value is counted in characters, any other in bytes: a length of 6 skips 12 bytes
    // for wide text but 6 for binary data.
    const size_t valueBytes = wide && text ? valueLength * size_t{2} : valueLength;
    for (size_t child = Align4(valueAt + valueBytes); child + 4 <= blockEnd;) {
        const size_t childLength = U16(b, child);
        // A zero length would leave child where it is and loop forever.
        if (childLength == 0)
            break;
        if (FindVersionString(b, child, blockEnd, wide, key, value, depth + 1))
            return true;
        // Siblings start on four-byte boundaries: a child of 46 bytes at 40 ends at 86, so the
        // next is at 88.
        child = Align4(child + childLength);
    }
    return false;
}

std::string Lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

std::string ModuleVersion(const PluginEntry& entry) {
    if (entry.module == nullptr)
        return {};
    const std::span<const uint8_t> block = entry.module->Resource("VERSION", 1);
    // The root's key, VS_VERSION_INFO, starts at 4 in the 16-bit layout and at 6 in the 32-bit.
    const bool wide = block.size() > 8 && block[4] == 0 && block[6] == 'V' && block[7] == 0;
    std::string version;
    if (!FindVersionString(block, 0, block.size(), wide, "ProductVersion", &version))
        return {};
    return version;
}

bool NamesFormat(const Registration& registration, const std::string& name) {
    return Lower(registration.name) == Lower(name) || registration.HandlesExtension(name);
}

const PluginEntry* Catalog::ForFile(const std::filesystem::path& file, bool forWrite) const {
    const std::string ext = file.extension().string();
    for (const PluginEntry& e : entries_) {
        if (!e.usable() || !e.registration.HandlesExtension(ext))
            continue;
        // A module with the right extension but the wrong direction does not end the search, so a
        // read-only module can be followed by one that writes. The pointer returned points into
        // entries_ and lasts only as long as that vector is unchanged.
        if (forWrite ? e.registration.Writes() : e.registration.canRead)
            return &e;
    }
    return nullptr;
}

const PluginEntry* Catalog::FirstUnloadable() const {
    for (const PluginEntry& e : entries_)
        if (e.module == nullptr && !e.loadFailure.empty())
            return &e;
    return nullptr;
}

const PluginEntry* Catalog::FirstReader() const {
    for (const PluginEntry& e : entries_)
        if (e.usable() && e.registration.canRead)
            return &e;
    return nullptr;
}

std::string Catalog::Unreadable() const {
    std::string problems;
    for (const PluginEntry& e : entries_) {
        // The same test as FirstReader, so the text covers exactly the entries before the one it
        // returns, or all of them when it returns null.
        if (e.usable() && e.registration.canRead)
            break;
        problems += (problems.empty() ? "" : "; ") + QuoteName(e.path.filename().string()) + ": " +
                    (e.usable() ? "it reads no files" : e.status.text());
    }
    return problems;
}

std::string Catalog::NoModuleFor(const std::string& path, bool forWrite) const {
    if (const PluginEntry* refused = FirstUnloadable())
        return "the format module " + QuoteName(refused->path.lexically_normal().string()) + " cannot be loaded: " +
               refused->loadFailure;
    return std::string("no format module ") + (forWrite ? "writes " : "reads ") + ExtensionText(path) +
           " files (plug-in folder: " + folder_ + ")";
}

Status FindWriter(const Catalog& catalog, const std::string& output, const PluginEntry*& plugin) {
    // plugin is assigned on failure too, and is then null.
    plugin = catalog.ForFile(output, true);
    return plugin == nullptr ? Fail(output, catalog.NoModuleFor(output, true)) : Status();
}

Status FindWriter(const Catalog& catalog, SafeOutput& out, const std::string& output, const std::string& input,
                  bool force, const PluginEntry*& plugin) {
    // The replacement check runs first; when it fails, no module is looked up and plugin keeps its
    // old value.
    if (Status s = CheckReplacing(out, output, input, force); !s.ok())
        return s;
    return FindWriter(catalog, output, plugin);
}

} // namespace krl
