// The module's resources as a host finds them through KrlFindResource: the registration
// records parsed back field by field, the version block walked as a host's version reader
// walks it, the About dialog template and the string table.
#include <algorithm>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

// Fetches a resource by type and id from the one loaded module. The registration, version, dialog
// and string tests read their bytes through this view and decode them with the helpers below; the
// lookup test at the end calls the exported function itself, because it also checks the size
// written back.
std::span<const uint8_t> Resource(const char* type, uint16 id) { return krltest::TheModule().Resource(type, id); }

// Puts the low byte first, one byte at a time, so an odd offset is fine and the test machine's
// byte order has no effect. The index is not checked here: callers establish the size first.
uint16_t U16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
int16_t I16(std::span<const uint8_t> b, size_t at) { return static_cast<int16_t>(U16(b, at)); }
// The high half is made unsigned before the shift. Left as a promoted int, a value such as 0xFEEF
// moved up 16 bits would not fit a signed 32-bit int.
uint32_t U32(std::span<const uint8_t> b, size_t at) {
    return U16(b, at) | static_cast<uint32_t>(U16(b, at + 2)) << 16;
}
// Takes exactly n bytes, zeros included, so a fixed-width field can be compared together with its
// terminator.
std::string Chars(std::span<const uint8_t> b, size_t at, size_t n) {
    return std::string(reinterpret_cast<const char*>(b.data() + at), n);
}
// The zero-terminated string at at, which must end inside b.
std::string Sz(std::span<const uint8_t> b, size_t at) {
    size_t end = at;
    while (end < b.size() && b[end] != 0)
        ++end;
    // A missing terminator records a failure but does not stop the caller, which then gets the
    // bytes up to the end of b.
    EXPECT_LT(end, b.size()) << "string at " << at << " is not terminated";
    return Chars(b, at, end - at);
}

TEST(Registration, PimiParsesBackFieldByField) {
    std::span<const uint8_t> pimi = Resource("PIMI", 1);
    ASSERT_EQ(pimi.size(), 96u) << "the record and its zero padding";
    EXPECT_EQ(I16(pimi, 0), 3);
    EXPECT_EQ(Chars(pimi, 2, 10), std::string("Kinorelle\0", 10));

    // The record opens with a 2-byte version and a 10-byte name field, which puts this structure
    // at byte 12. The offsets in the tables below count from here.
    const size_t f = 12; // FormatInfo
    // These are the 16-bit fields. The four bytes at offset 12 are one 32-bit value and are
    // checked separately after the loop.
    struct Field {
        const char* name;
        size_t offset;
        int value;
    } const fields[] = {
        {"version", 0, 1},         {"subVersion", 2, 0},      {"priority", 4, 0},
        {"generalInfoSize", 6, 16}, {"typeInfoSize", 8, 66},   {"supportsMode", 10, 0x0008},
        {"typeCount", 16, 1},      {"extensionCount", 18, 1}, {"maxRows", 58, 32767},
        {"maxCols", 60, 32767},
    };
    for (const Field& field : fields)
        EXPECT_EQ(I16(pimi, f + field.offset), field.value) << field.name;
    EXPECT_EQ(U32(pimi, f + 12), 0x20202020u) << "requireHost";

    // The flags are single bytes at offsets 20 to 25, directly before the maxChannels array at 26.
    struct Flag {
        const char* name;
        size_t offset;
        uint8_t value;
    } const flags[] = {{"canRead", 20, 1},      {"readsAllTypes", 21, 0},       {"canWrite", 22, 0},
                       {"canWriteIfRead", 23, 1}, {"savesImageResources", 24, 0}, {"padFlag", 25, 0}};
    for (const Flag& flag : flags)
        EXPECT_EQ(pimi[f + flag.offset], flag.value) << flag.name;

    // The type information has a fixed part of 54 bytes, then 8 bytes per type (file type and
    // creator) and 4 per extension. One of each gives 54 + 8 + 4 = 66, the typeInfoSize expected
    // above.
    const int typeCount = I16(pimi, f + 16);
    const int extensionCount = I16(pimi, f + 18);
    EXPECT_EQ(I16(pimi, f + 8), 54 + 8 * typeCount + 4 * extensionCount);

    // supportsMode and maxChannels name the same modes: RGB colour (3) alone.
    const int supportsMode = I16(pimi, f + 10);
    // Bit n of supportsMode must be set exactly when entry n of maxChannels is nonzero. 0x0008 has
    // bit 3 alone, so entry 3 holds 4 and the other fifteen hold 0.
    for (int mode = 0; mode < 16; ++mode) {
        const int maxChannels = I16(pimi, f + 26 + 2 * static_cast<size_t>(mode));
        EXPECT_EQ((supportsMode >> mode & 1) != 0, maxChannels != 0) << "mode " << mode;
        EXPECT_EQ(maxChannels, mode == 3 ? 4 : 0) << "mode " << mode;
    }

    EXPECT_EQ(Chars(pimi, f + 62, 4), "Kino") << "fileType";
    EXPECT_EQ(Chars(pimi, f + 66, 4), "mdos") << "creatorType";
    EXPECT_EQ(Chars(pimi, f + 70, 8), "KinoSqNc") << "typeList: file type, then creator";
    EXPECT_EQ(Chars(pimi, f + 78, 4), "KRL ") << "extension list";
    // typeInfoSize counts from typeCount at offset 16, not from the start of the structure: 12 +
    // 16 + 66 = 94, which leaves bytes 94 and 95 of the 96 as padding.
    const size_t end = f + 16 + static_cast<size_t>(I16(pimi, f + 8));
    EXPECT_EQ(end, f + 82) << "typeInfoSize reaches the end of the extension list";
    for (size_t i = end; i < pimi.size(); ++i)
        EXPECT_EQ(pimi[i], 0) << "padding byte " << i;
}

TEST(Registration, QpifIs32BytesOfTheWord3AndTheName) {
    std::span<const uint8_t> qpif = Resource("_QPIF", 1);
    ASSERT_EQ(qpif.size(), 32u);
    EXPECT_EQ(I16(qpif, 0), 3);
    EXPECT_EQ(Sz(qpif, 2), "Kinorelle");
    // The word takes 2 bytes and the name 9 plus its terminator, so the fill starts at byte 12.
    for (size_t i = 12; i < qpif.size(); ++i)
        EXPECT_EQ(qpif[i], 0) << "byte " << i;
}

TEST(Registration, DescriptionNamesTheModule) {
    std::span<const uint8_t> d = Resource("DESCRIPTION", 0);
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(Sz(d, 0), "Kinorelle Vendra plugin file format");
    // sizeof a literal includes its terminator, so the resource must end right there, without
    // padding.
    EXPECT_EQ(d.size(), sizeof "Kinorelle Vendra plugin file format");
}

// ---- Version block ----

// One block of the 16-bit version resource: length, value length, key, value, children.
struct VersionNode {
    std::string key;
    std::vector<uint8_t> value;
    std::vector<VersionNode> children;
};

// Rounds up to a multiple of 4 and leaves multiples alone: 5 becomes 8, 8 stays 8.
size_t Align4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

// Parses the block at at, which must lie inside b; returns false on any length that does not.
bool ParseVersion(std::span<const uint8_t> b, size_t at, VersionNode* node) {
    if (at + 4 > b.size())
        return false;
    const size_t length = U16(b, at);
    const size_t valueLength = U16(b, at + 2);
    // The length counts its own 4-byte header, so anything smaller is malformed. Rejecting it also
    // guarantees that the child loop below moves forward.
    if (length < 4 || at + length > b.size())
        return false;
    const size_t end = at + length;
    size_t p = at + 4;
    while (p < end && b[p] != 0)
        node->key += static_cast<char>(b[p++]);
    // The key ran to the end of the block without a terminator.
    if (p >= end)
        return false;
    // Skips the terminator and the padding after the key; the value starts on a 4-byte boundary
    // measured from the start of b.
    p = Align4(p + 1);
    if (p + valueLength > end)
        return false;
    node->value.assign(b.begin() + static_cast<ptrdiff_t>(p), b.begin() + static_cast<ptrdiff_t>(p + valueLength));
    p = Align4(p + valueLength);
    while (p < end) {
        VersionNode child;
        if (!ParseVersion(b, p, &child))
            return false;
        // A block's length leaves out the padding behind it, so the next sibling starts at the
        // rounded-up position: a child of 21 bytes at 40 ends at 61 and its sibling starts at 64.
        // Reading the length again is in bounds because the child has just parsed.
        p = Align4(p + U16(b, p));
        node->children.push_back(std::move(child));
    }
    return true;
}

// Returns the first child with exactly this key, or null. The pointer refers into n's own vector,
// so it is usable as long as n lives and its children are not changed.
const VersionNode* Child(const VersionNode& n, const std::string& key) {
    for (const VersionNode& c : n.children)
        if (c.key == key)
            return &c;
    return nullptr;
}

TEST(Registration, VersionBlockParsesBack) {
    std::span<const uint8_t> v = Resource("VERSION", 1);
    ASSERT_GE(v.size(), 4u);
    EXPECT_EQ(U16(v, 0), v.size()) << "the root block is the whole resource";
    VersionNode root;
    ASSERT_TRUE(ParseVersion(v, 0, &root));
    EXPECT_EQ(root.key, "VS_VERSION_INFO");
    ASSERT_EQ(root.value.size(), 52u) << "VS_FIXEDFILEINFO";
    // A view into root.value, so offsets count from the start of the fixed block. The thirteen
    // 4-byte fields below cover its 52 bytes.
    std::span<const uint8_t> fixed(root.value);
    struct Field {
        const char* name;
        size_t offset;
        uint32_t value;
    } const fields[] = {
        {"signature", 0, 0xFEEF04BD},     {"structure version", 4, 0x00010000},
        {"file version MS", 8, 0x00020050}, {"file version LS", 12, 0x00800000},
        {"product version MS", 16, 0x00020050}, {"product version LS", 20, 0x00800000},
        {"flags mask", 24, 0x3F},         {"flags", 28, 0x2},
        {"OS", 32, 0x00010001},           {"type", 36, 2},
        {"subtype", 40, 0},               {"date MS", 44, 0},
        {"date LS", 48, 0},
    };
    for (const Field& field : fields)
        EXPECT_EQ(U32(fixed, field.offset), field.value) << field.name;

    const VersionNode* strings = Child(root, "StringFileInfo");
    ASSERT_NE(strings, nullptr);
    ASSERT_EQ(strings->children.size(), 1u);
    const VersionNode& table = strings->children[0];
    // The key is two hexadecimal words, language 0409 and code page 04E4. 0x04E4 is 1252, so it
    // must agree with the Translation pair checked at the end.
    EXPECT_EQ(table.key, "040904E4");
    const char* const keys[] = {"CompanyName",  "FileDescription",  "FileVersion", "InternalName",
                                "LegalCopyright", "OriginalFilename", "ProductName", "ProductVersion"};
    // Stops the test on a mismatch, because the loop below indexes the children by position in
    // keys.
    ASSERT_EQ(table.children.size(), std::size(keys));
    std::map<std::string, std::string> values;
    for (size_t i = 0; i < std::size(keys); ++i) {
        const VersionNode& s = table.children[i];
        EXPECT_EQ(s.key, keys[i]) << "string " << i << " in order";
        // Has to stop the test: back() and end() - 1 below need at least one byte.
        ASSERT_FALSE(s.value.empty()) << s.key;
        EXPECT_EQ(s.value.back(), 0) << s.key << ": the value length counts the terminator";
        values[s.key] = std::string(s.value.begin(), s.value.end() - 1);
        EXPECT_EQ(values[s.key].find('\0'), std::string::npos) << s.key;
        EXPECT_FALSE(values[s.key].empty()) << s.key;
    }
    EXPECT_EQ(values["FileVersion"], "2.51");
    EXPECT_EQ(values["ProductVersion"], "2.51");
    EXPECT_EQ(values["InternalName"], "KRL");
    EXPECT_TRUE(values["OriginalFilename"].ends_with(".QPI"));

    const VersionNode* vars = Child(root, "VarFileInfo");
    ASSERT_NE(vars, nullptr);
    const VersionNode* translation = Child(*vars, "Translation");
    ASSERT_NE(translation, nullptr);
    ASSERT_EQ(translation->value.size(), 4u);
    EXPECT_EQ(U16(translation->value, 0), 0x0409);
    EXPECT_EQ(U16(translation->value, 2), 1252);
}

// ---- About dialog and strings ----

TEST(DialogResource, AboutTemplateHasTheSixteenBitLayout) {
    std::span<const uint8_t> d = Resource("DIALOG", 16000);
    ASSERT_GE(d.size(), 22u);
    EXPECT_EQ(U32(d, 0), 0x800000C0u) << "WS_POPUP | DS_MODALFRAME | DS_SETFONT";
    EXPECT_EQ(d[4], 5) << "five controls";
    EXPECT_EQ(I16(d, 5), 0);
    EXPECT_EQ(I16(d, 7), 0);
    EXPECT_EQ(I16(d, 9), 125);
    EXPECT_EQ(I16(d, 11), 92);
    EXPECT_EQ(d[13], 0) << "no menu";
    EXPECT_EQ(d[14], 0) << "the standard dialog class";
    EXPECT_EQ(d[15], 0) << "an empty caption";
    EXPECT_EQ(I16(d, 16), 8) << "point size";
    EXPECT_EQ(Sz(d, 18), "Helv");

    struct Item {
        int y, cy;
        const char* text; // null: the notice line, any text
    } const items[] = {{10, 12, "Kinorelle"},
                       {25, 12, nullptr},
                       {40, 12, "2.51"},
                       {60, 16, "A plug-in image format module that reads and writes"},
                       {76, 8, "Vendra's Sequencia's Kinorelle format."}};
    // The header fills 18 bytes and "Helv" with its terminator 5 more, so the first control starts
    // at 23.
    size_t p = 23;
    for (const Item& item : items) {
        // Covers the 15 fixed bytes of a control and at least one byte of its text before they are
        // read.
        ASSERT_LE(p + 16, d.size());
        EXPECT_EQ(I16(d, p), 5);
        EXPECT_EQ(I16(d, p + 2), item.y);
        EXPECT_EQ(I16(d, p + 4), 115);
        EXPECT_EQ(I16(d, p + 6), item.cy);
        EXPECT_EQ(U16(d, p + 8), 0xFFFF) << "control id -1";
        EXPECT_EQ(U32(d, p + 10), 0x50020001u) << "WS_CHILD | WS_VISIBLE | WS_GROUP | SS_CENTER";
        EXPECT_EQ(d[p + 14], 0x82) << "static class";
        const std::string text = Sz(d, p + 15);
        if (item.text != nullptr) {
            EXPECT_EQ(text, item.text);
        } else {
            EXPECT_FALSE(text.empty());
        }
        // Controls follow one another without alignment, so each start depends on the text before
        // it. "Kinorelle" at 23 gives 23 + 15 + 9 + 1 = 48 for the creation-data byte and 49 for
        // the next control.
        p += 15 + text.size() + 1;
        ASSERT_LT(p, d.size());
        EXPECT_EQ(d[p], 0) << "no creation data";
        ++p;
    }
    // Together with the count byte of five, this shows that the template holds these controls and
    // no stray bytes.
    EXPECT_EQ(p, d.size()) << "nothing after the last control";
}

TEST(StringResource, TextsAreExactWithCarriageReturnsOnly) {
    struct Case {
        uint16 id;
        std::string text;
        int crs;
    } const cases[] = {
        {16001,
         "This image is no longer a valid Kinorelle (image size\ror number of channels has been altered).\r"
         "It cannot be saved in Kinorelle format.",
         2},
        {20001, "Kinorelle", 0},
    };
    for (const Case& c : cases) {
        std::span<const uint8_t> s = Resource("STRING", c.id);
        // The exact size also rules out a zero inside the text followed by more bytes, which the
        // comparison through Sz alone would miss.
        ASSERT_EQ(s.size(), c.text.size() + 1) << c.id << ": the text and its terminator";
        EXPECT_EQ(Sz(s, 0), c.text) << c.id;
        EXPECT_EQ(std::count(s.begin(), s.end(), '\r'), c.crs) << c.id;
        EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 0) << c.id;
    }
}

// The cases are near misses of resources that exist: a neighbouring id, another letter case, an
// extra letter after a valid type, an empty type. Matching must be exact in both type and id.
TEST(ResourceLookup, UnknownTypesAndIdsGiveNothing) {
    struct Case {
        const char* type;
        uint16 id;
    } const cases[] = {{"PIMI", 2},      {"pimi", 1},        {"_QPIF", 0},   {"STRING", 16002},
                       {"STRING", 0},    {"DIALOG", 16001},  {"VERSION", 0}, {"", 1},
                       {"PIMIX", 1},     {"DESCRIPTION", 1}};
    for (const Case& c : cases) {
        // Starts out nonzero so the test can tell that a failed lookup writes 0 rather than
        // leaving the caller's variable alone.
        uint32 size = 12345;
        auto find = reinterpret_cast<KrlFindResourceProc>(krltest::TheModule().Symbol(KRL_RESOURCE_LOOKUP_NAME));
        ASSERT_NE(find, nullptr);
        EXPECT_EQ(find(c.type, c.id, &size), nullptr) << c.type << " " << c.id;
        EXPECT_EQ(size, 0u) << c.type << " " << c.id;
    }
    auto find = reinterpret_cast<KrlFindResourceProc>(krltest::TheModule().Symbol(KRL_RESOURCE_LOOKUP_NAME));
    uint32 size = 7;
    // A null type counts as unknown too: the call must return null and still clear the size.
    EXPECT_EQ(find(nullptr, 1, &size), nullptr);
    EXPECT_EQ(size, 0u);
}

} // namespace
