// The PIMI parser and the modules of a folder.
#include "registration.h"

#include <algorithm>
#include <cctype>
#include <system_error>

namespace krl {

namespace {

// Little-endian reads that refuse to go past the end of the record.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    // Compares n with what is left after at, because at + n could wrap around. The readers below
    // check nothing themselves, so a caller must have asked Has for the range first.
    bool Has(size_t at, size_t n) const { return at <= bytes_.size() && n <= bytes_.size() - at; }
    // The cast keeps the sign: bytes FF FF give -1.
    int16 I16(size_t at) const { return static_cast<int16>(bytes_[at] | bytes_[at + 1] << 8); }
    // Each byte is widened to unsigned before its shift, so a top byte of 0x80 or more never
    // reaches a sign bit.
    uint32 U32(size_t at) const {
        return static_cast<uint32>(bytes_[at]) | static_cast<uint32>(bytes_[at + 1]) << 8 |
               static_cast<uint32>(bytes_[at + 2]) << 16 | static_cast<uint32>(bytes_[at + 3]) << 24;
    }
    uint8 U8(size_t at) const { return bytes_[at]; }
    std::string Chars(size_t at, size_t n) const { return {reinterpret_cast<const char*>(bytes_.data() + at), n}; }

private:
    std::span<const uint8_t> bytes_;
};

constexpr size_t kNameAt = 2;
constexpr size_t kNameBytes = 10;
constexpr size_t kInfoAt = 12;
// 12 + 70 = 82, which is also the shortest record ParseRegistration accepts.
constexpr size_t kListsAt = kInfoAt + 70; // typeList follows the fixed part of FormatInfo
constexpr int16 kMaxListEntries = 256;

std::string Lower(std::string_view s) {
    std::string out(s);
    // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
    // char above 0x7F can have.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string TrimBlanks(std::string s) {
    // Strips padding from the end only; blanks inside the text stay.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0'))
        s.pop_back();
    return s;
}

} // namespace

// Ignores case and one leading dot, so ".ABC" and "abc" both match a listed "Abc".
bool Registration::HandlesExtension(std::string_view ext) const {
    if (!ext.empty() && ext.front() == '.')
        ext.remove_prefix(1);
    const std::string want = Lower(ext);
    return std::any_of(extensions.begin(), extensions.end(), [&](const std::string& e) { return Lower(e) == want; });
}

Expected<Registration> ParseRegistration(std::span<const uint8_t> bytes) {
    const Reader r(bytes);
    // This one check covers every fixed read below, the last of which ends at 12 + 66 + 4 = 82.
    if (!r.Has(0, kListsAt)) {
        return Status::Failed("registration record too short (" + std::to_string(bytes.size()) + " bytes)");
    }
    Registration reg;
    reg.leadingWord = r.I16(0);
    const std::string rawName = r.Chars(kNameAt, kNameBytes);
    const size_t end = rawName.find('\0');
    // The name must end in a NUL within its 10 bytes, so it has 1 to 9 characters; bytes after the
    // NUL are ignored.
    if (end == std::string::npos || end == 0) {
        return Status::Failed("registration record has no format name");
    }
    reg.name = rawName.substr(0, end);

    const size_t f = kInfoAt;
    reg.version = r.I16(f + 0);
    reg.subVersion = r.I16(f + 2);
    reg.priority = r.I16(f + 4);
    reg.generalInfoSize = r.I16(f + 6);
    reg.typeInfoSize = r.I16(f + 8);
    reg.supportsMode = r.I16(f + 10);
    reg.requireHost = r.U32(f + 12);
    const int16 typeCount = r.I16(f + 16);
    const int16 extensionCount = r.I16(f + 18);
    reg.canRead = r.U8(f + 20) != 0;
    reg.readsAllTypes = r.U8(f + 21) != 0;
    reg.canWrite = r.U8(f + 22) != 0;
    reg.canWriteIfRead = r.U8(f + 23) != 0;
    reg.savesImageResources = r.U8(f + 24) != 0;
    reg.padFlag = r.U8(f + 25);
    for (size_t i = 0; i < 16; ++i)
        reg.maxChannels[i] = r.I16(f + 26 + 2 * i);
    reg.maxRows = r.I16(f + 58);
    reg.maxCols = r.I16(f + 60);
    reg.fileType = r.Chars(f + 62, 4);
    reg.creatorType = r.Chars(f + 66, 4);

    // Negative counts must be refused before the casts to size_t below, which would turn them into
    // huge lengths.
    if (typeCount < 0 || typeCount > kMaxListEntries || extensionCount < 0 || extensionCount > kMaxListEntries) {
        return Status::Failed("registration record lists " + std::to_string(typeCount) + " types and " +
                 std::to_string(extensionCount) + " extensions");
    }
    // A type entry is two four-character codes and an extension is one. With 2 types and 3
    // extensions the lists take 16 + 12 = 28 bytes, so the record needs at least 110.
    const size_t typeBytes = static_cast<size_t>(typeCount) * 8;
    const size_t extBytes = static_cast<size_t>(extensionCount) * 4;
    if (!r.Has(kListsAt, typeBytes + extBytes)) {
        return Status::Failed("registration record ends inside its type and extension lists");
    }
    for (size_t i = 0; i < static_cast<size_t>(typeCount); ++i)
        reg.types.push_back({r.Chars(kListsAt + 8 * i, 4), r.Chars(kListsAt + 8 * i + 4, 4)});
    for (size_t i = 0; i < static_cast<size_t>(extensionCount); ++i) {
        // Entries that are all padding are dropped, so extensions can end up shorter than the
        // count in the record.
        std::string ext = TrimBlanks(r.Chars(kListsAt + typeBytes + 4 * i, 4));
        if (!ext.empty())
            reg.extensions.push_back(std::move(ext));
    }
    return reg;
}

std::vector<std::filesystem::path> ModuleFiles(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    // A folder that cannot be opened gives an end iterator through ec, and so an empty list.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (!entry.is_regular_file(ec))
            continue;
        const std::string ext = Lower(entry.path().extension().string());
        if (ext == ".qpi")
            out.push_back(entry.path());
    }
    // Directory order is unspecified; sorting makes the result repeatable.
    std::sort(out.begin(), out.end());
    return out;
}

// Reports each failure in entry.status and returns early, leaving registration filled only on
// success. loadFailure is set only when the loader itself refused the file.
PluginEntry LoadPlugin(const std::filesystem::path& path) {
    PluginEntry entry;
    entry.path = path;
    bool loaderRefused = false;
    auto module = Module::Load(path.string(), &loaderRefused);
    if (!module) {
        entry.status = Status::Failed("not a loadable format module (" + module.status().text() + ")");
        if (loaderRefused) {
            // The loader names the file first ("/p/Kinorelle.QPI: invalid ELF header"); a
            // library the module needs is named instead, and stays.
            std::string why = module.status().text();
            const std::string named = path.string() + ": ";
            // rfind from position 0 matches only at the start, so the path is cut off only as a
            // prefix.
            if (why.rfind(named, 0) == 0)
                why.erase(0, named.size());
            entry.loadFailure = why;
        }
        return entry;
    }
    // The module moves into the entry before its record is examined, so an entry with a missing or
    // refused record still holds the loaded module.
    entry.module = std::move(*module);
    const std::span<const uint8_t> pimi = entry.module->Resource("PIMI", 1);
    if (pimi.empty()) {
        entry.status = Status::Failed("the module has no registration record (PIMI 1)");
        return entry;
    }
    auto reg = ParseRegistration(pimi);
    if (!reg) {
        entry.status = reg.status();
        return entry;
    }
    entry.registration = std::move(*reg);
    return entry;
}

} // namespace krl
