// The module's resources as the bytes a host reads. Each is built at compile time from the
// texts of resource_texts.h by a small little-endian writer, and checked there against the sizes
// and offsets it must have, so a wrong byte fails the build rather than a host.
#include "resources.h"

#include <array>
#include <cstddef>
#include <cstring>

namespace {

// Little-endian writer into a fixed array. Writing past the end is not a constant
// expression, so a definition that outgrows its storage does not compile.
template <size_t N>
struct Bytes {
    std::array<uint8_t, N> b{};
    size_t n = 0;

    constexpr void U8(uint32_t v) { b.at(n++) = static_cast<uint8_t>(v); }
    constexpr void U16(uint32_t v) {
        U8(v & 0xFF);
        U8(v >> 8 & 0xFF);
    }
    constexpr void U32(uint32_t v) {
        U16(v & 0xFFFF);
        U16(v >> 16);
    }
    // Characters only, no terminator: four-character codes.
    constexpr void Chars(const char* s) {
        for (; *s != '\0'; ++s)
            U8(static_cast<uint8_t>(*s));
    }
    // A zero-terminated string.
    constexpr void Sz(const char* s) {
        Chars(s);
        U8(0);
    }
    constexpr void Align4() {
        while (n % 4 != 0)
            U8(0);
    }
    constexpr void PatchU16(size_t at, uint32_t v) {
        b.at(at) = static_cast<uint8_t>(v & 0xFF);
        b.at(at + 1) = static_cast<uint8_t>(v >> 8 & 0xFF);
    }
};

constexpr size_t Length(const char* s) {
    size_t n = 0;
    while (s[n] != '\0')
        ++n;
    return n;
}

// ---- PIMI 1: the registration record ----

constexpr size_t kPimiStorage = 96;
constexpr size_t kFormatInfoAt = 12;

constexpr Bytes<kPimiStorage> MakePimi() {
    Bytes<kPimiStorage> w;
    w.U16(3);
    w.Sz(KRL_FORMAT_NAME);
    // FormatInfo. Its PlugInInfo comes first.
    w.U16(1);         // version
    w.U16(0);         // subVersion
    w.U16(0);         // priority
    w.U16(16);        // generalInfoSize: PlugInInfo
    w.U16(54 + 8 * 1 + 4 * 1); // typeInfoSize: typeCount to the end of the extension list
    w.U16(1u << 3);   // supportsMode: RGB colour only
    w.U32(0x20202020); // requireHost
    w.U16(1);         // typeCount
    w.U16(1);         // extensionCount
    w.U8(1);          // canRead
    w.U8(0);          // readsAllTypes
    w.U8(0);          // canWrite
    w.U8(1);          // canWriteIfRead: only images the module opened
    w.U8(0);          // savesImageResources
    w.U8(0);          // padFlag
    for (int mode = 0; mode < 16; ++mode)
        w.U16(mode == 3 ? 4 : 0); // maxChannels
    w.U16(32767);     // maxRows
    w.U16(32767);     // maxCols
    w.Chars("Kino");  // fileType
    w.Chars("mdos");  // creatorType
    w.Chars("Kino");  // typeList: file type, creator
    w.Chars("SqNc");
    w.Chars("KRL ");  // extension list
    return w;
}

constexpr Bytes<kPimiStorage> kPimi = MakePimi();
static_assert(kFormatInfoAt == 2 + Length(KRL_FORMAT_NAME) + 1, "FormatInfo follows the name");
static_assert(kPimi.n == kFormatInfoAt + 82, "the record ends with the extension list at FormatInfo offset 82");
static_assert(kPimi.b[kFormatInfoAt + 8] == 66 && kPimi.n - (kFormatInfoAt + 16) == 66,
              "typeInfoSize counts typeCount to the end of the extension list");

// ---- _QPIF 1 ----

constexpr Bytes<32> MakeQpif() {
    Bytes<32> w;
    w.U16(3);
    w.Sz(KRL_FORMAT_NAME);
    return w;
}
constexpr Bytes<32> kQpif = MakeQpif();

// ---- Version block, 16-bit layout ----
//
// Every block is: WORD total length, WORD value length, the key (zero-terminated, then zeros
// to a four-byte boundary), the value (then zeros to a four-byte boundary), its children. A
// length covers the block up to the end of its value or its last child, not the padding
// after it.

template <size_t N>
struct VersionWriter : Bytes<N> {
    // Opens a block and returns where its length goes.
    constexpr size_t Open(const char* key, uint32_t valueLength) {
        this->Align4();
        size_t at = this->n;
        this->U16(0);
        this->U16(valueLength);
        this->Sz(key);
        this->Align4();
        return at;
    }
    constexpr void Close(size_t at) { this->PatchU16(at, static_cast<uint32_t>(this->n - at)); }
    constexpr void String(const char* key, const char* value) {
        size_t at = Open(key, static_cast<uint32_t>(Length(value) + 1));
        this->Sz(value);
        Close(at);
    }
};

constexpr uint32_t Parts(uint32_t high, uint32_t low) { return high << 16 | low; }
constexpr uint32_t kVersionParts[4] = {KRL_VERSION_PARTS};

constexpr size_t kVersionStorage = 512;

constexpr VersionWriter<kVersionStorage> MakeVersion() {
    VersionWriter<kVersionStorage> w;
    size_t root = w.Open("VS_VERSION_INFO", 52);
    w.U32(0xFEEF04BD); // signature
    w.U32(0x00010000); // structure version 1.0
    w.U32(Parts(kVersionParts[0], kVersionParts[1])); // file version
    w.U32(Parts(kVersionParts[2], kVersionParts[3]));
    w.U32(Parts(kVersionParts[0], kVersionParts[1])); // product version
    w.U32(Parts(kVersionParts[2], kVersionParts[3]));
    w.U32(KRL_VERSION_FLAGS_MASK);
    w.U32(KRL_VERSION_FLAGS);
    w.U32(KRL_VERSION_OS);
    w.U32(KRL_VERSION_TYPE);
    w.U32(0); // subtype
    w.U32(0); // date
    w.U32(0);

    size_t stringInfo = w.Open("StringFileInfo", 0);
    size_t table = w.Open(KRL_VERSION_BLOCK, 0);
    w.String("CompanyName", KRL_VER_COMPANY);
    w.String("FileDescription", KRL_VER_DESCRIPTION);
    w.String("FileVersion", KRL_VERSION_TEXT);
    w.String("InternalName", KRL_VER_INTERNAL_NAME);
    w.String("LegalCopyright", KRL_VER_LEGAL);
    w.String("OriginalFilename", KRL_FILE_NAME);
    w.String("ProductName", KRL_VER_PRODUCT);
    w.String("ProductVersion", KRL_VERSION_TEXT);
    w.Close(table);
    w.Close(stringInfo);

    size_t varInfo = w.Open("VarFileInfo", 0);
    size_t translation = w.Open("Translation", 4);
    w.U16(KRL_VERSION_LANGUAGE);
    w.U16(KRL_VERSION_CODEPAGE);
    w.Close(translation);
    w.Close(varInfo);
    w.Close(root);
    return w;
}

constexpr VersionWriter<kVersionStorage> kVersion = MakeVersion();
static_assert(kVersion.b[0] + 256 * kVersion.b[1] == kVersion.n, "the root block covers the whole resource");

// ---- About dialog 16000, 16-bit dialog template ----

constexpr size_t kDialogStorage = 320;
constexpr uint8_t kStaticClass = 0x82;

constexpr Bytes<kDialogStorage> MakeAboutDialog() {
    Bytes<kDialogStorage> w;
    w.U32(KRL_ABOUT_STYLE);
    w.U8(KRL_ABOUT_CONTROL_COUNT);
    w.U16(KRL_ABOUT_X);
    w.U16(KRL_ABOUT_Y);
    w.U16(KRL_ABOUT_CX);
    w.U16(KRL_ABOUT_CY);
    w.U8(0); // no menu
    w.U8(0); // the standard dialog class
    w.U8(0); // empty caption
    w.U16(KRL_ABOUT_FONT_SIZE);
    w.Sz(KRL_ABOUT_FONT);
#define KRL_ABOUT_ITEM(text, x, y, cx, cy)                                                               \
    w.U16(x);                                                                                          \
    w.U16(y);                                                                                          \
    w.U16(cx);                                                                                         \
    w.U16(cy);                                                                                         \
    w.U16(static_cast<uint16_t>(KRL_ABOUT_CONTROL_ID));                                                \
    w.U32(KRL_ABOUT_CONTROL_STYLE);                                                                    \
    w.U8(kStaticClass);                                                                                \
    w.Sz(text);                                                                                        \
    w.U8(0); /* no creation data */
    KRL_ABOUT_CONTROLS(KRL_ABOUT_ITEM)
#undef KRL_ABOUT_ITEM
    return w;
}

constexpr Bytes<kDialogStorage> kAboutDialog = MakeAboutDialog();

// ---- Strings ----

constexpr char kInvalidImage[] = KRL_STR_INVALID_IMAGE;
constexpr char kTitle[] = KRL_STR_TITLE;
constexpr char kDescription[] = KRL_DESCRIPTION;

template <size_t N>
const uint8_t* Raw(const char (&s)[N]) {
    return reinterpret_cast<const uint8_t*>(s);
}

const ModuleResource kResources[] = {
    {"PIMI", KRL_REGISTRATION_ID, kPimi.b.data(), static_cast<uint32_t>(kPimi.b.size())},
    {"_QPIF", KRL_REGISTRATION_ID, kQpif.b.data(), static_cast<uint32_t>(kQpif.b.size())},
    {"VERSION", KRL_REGISTRATION_ID, kVersion.b.data(), static_cast<uint32_t>(kVersion.n)},
    {"DESCRIPTION", 0, Raw(kDescription), sizeof kDescription},
    {"DIALOG", KRL_ABOUT_DIALOG_ID, kAboutDialog.b.data(), static_cast<uint32_t>(kAboutDialog.n)},
    {"STRING", KRL_INVALID_IMAGE_STRING_ID, Raw(kInvalidImage), sizeof kInvalidImage},
    {"STRING", KRL_TITLE_STRING_ID, Raw(kTitle), sizeof kTitle},
};

} // namespace

extern "C" {

const void* FindModuleResource(const char* type, uint16_t id, uint32_t* size) {
    if (size != nullptr)
        *size = 0;
    if (type == nullptr)
        return nullptr;
    for (const ModuleResource& r : kResources) {
        if (r.id == id && std::strcmp(r.type, type) == 0) {
            if (size != nullptr)
                *size = r.size;
            return r.bytes;
        }
    }
    return nullptr;
}

const ModuleResource* ModuleResources(uint32_t* count) {
    *count = static_cast<uint32_t>(sizeof kResources / sizeof kResources[0]);
    return kResources;
}

} // extern "C"
