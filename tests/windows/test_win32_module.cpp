// The module as Windows sees it: its export table, and its resources read back through the
// system's own loader, against the single definitions that the Linux build uses too.
#include <windows.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "hostlib/catalog.h"
#include "import_hooks.h"
#include "krlhost/command.h"
#include "hostlib/registration.h"
#include "resources/resources.h"
#include "tests/support/test_support.h"

namespace {

// GetModuleHandleA does not add a reference, so the handle is good only while something else keeps
// the module loaded. The result is still null if the module is not loaded under this name after
// the TheModule call.
HMODULE ModuleHandle() {
    HMODULE h = ::GetModuleHandleA("Kinorelle.QPI");
    if (h == nullptr) {
        krltest::TheModule(); // loads it
        h = ::GetModuleHandleA("Kinorelle.QPI");
    }
    return h;
}

// Names and ordinals of the export directory of a loaded image.
struct Exports {
    std::string dllName;
    // Filled from the name table, so it holds named exports, keyed by name with the public ordinal
    // as value.
    std::map<std::string, DWORD> ordinalOf;
};

// The image is already mapped, so an RVA becomes a pointer by adding the module's base, with no
// translation through the section table.
Exports ReadExports(HMODULE module) {
    const auto* base = reinterpret_cast<const uint8_t*>(module);
    const IMAGE_DATA_DIRECTORY* dir = krltest::ImageDirectory(module, IMAGE_DIRECTORY_ENTRY_EXPORT);
    Exports out;
    // Without an export directory the result stays empty. Going on would read the image's own
    // first bytes as a directory.
    if (dir == nullptr || dir->VirtualAddress == 0)
        return out;
    const auto* exp = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir->VirtualAddress);
    out.dllName = reinterpret_cast<const char*>(base + exp->Name);
    const auto* names = reinterpret_cast<const DWORD*>(base + exp->AddressOfNames);
    const auto* nameOrdinals = reinterpret_cast<const WORD*>(base + exp->AddressOfNameOrdinals);
    // The two tables run in parallel: entry i of one names entry i of the other. The stored
    // ordinal is an index from zero, so Base has to be added: with Base 1, index 0 becomes ordinal
    // 1.
    for (DWORD i = 0; i < exp->NumberOfNames; ++i)
        out.ordinalOf[reinterpret_cast<const char*>(base + names[i])] = exp->Base + nameOrdinals[i];
    return out;
}

TEST(Win32Exports, TheThreeNamesAtOrdinalsOneToThreeAndNothingElse) {
    const std::string path = krltest::TheModule().path();
    EXPECT_TRUE(path.ends_with(".QPI")) << path;
    HMODULE module = ModuleHandle();
    ASSERT_NE(module, nullptr);
    const Exports exports = ReadExports(module);
    EXPECT_EQ(exports.dllName, "Kinorelle.QPI");
    // Comparing the whole map makes an extra name fail as surely as a missing or renumbered one.
    EXPECT_EQ(exports.ordinalOf, (std::map<std::string, DWORD>{{"ENTRYPOINT1", 1}, {"ABOUTDLGPROC", 2}, {"WEP", 3}}));
    // The loader resolves each ordinal to the routine of that name.
    for (const auto& [name, ordinal] : exports.ordinalOf) {
        SCOPED_TRACE(name);
        FARPROC byName = ::GetProcAddress(module, name.c_str());
        EXPECT_NE(byName, nullptr);
        // MAKEINTRESOURCEA passes the ordinal as a pointer whose high part is zero, which is how
        // GetProcAddress tells an ordinal from a name.
        EXPECT_EQ(::GetProcAddress(module, MAKEINTRESOURCEA(ordinal)), byName);
    }
    EXPECT_EQ(reinterpret_cast<void*>(::GetProcAddress(module, "ENTRYPOINT1")),
              reinterpret_cast<void*>(krltest::TheModule().entry()));
}

// The module is an image of this program's width (a 64-bit host loads only a 64-bit module),
// and the walks of its tables read it by that width: every import the tests hook is found in
// the slot the loader filled, and a name it does not import is not found.
TEST(Win32Image, OfTheProgramsWidthWithItsImportsFoundByThatWidth) {
    HMODULE module = ModuleHandle();
    ASSERT_NE(module, nullptr);
    const auto* base = reinterpret_cast<const uint8_t*>(module);
    // IMAGE_NT_HEADERS takes the width of this build, but the file header and the optional
    // header's Magic lie at the same offsets in both widths, so the checks below read the right
    // fields even when the widths differ.
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    EXPECT_EQ(krltest::ImageIs64Bit(module), sizeof(void*) == 8);
    EXPECT_EQ(nt->FileHeader.Machine, sizeof(void*) == 8 ? IMAGE_FILE_MACHINE_AMD64 : IMAGE_FILE_MACHINE_I386);
    EXPECT_EQ(nt->OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR_MAGIC);
    struct Import {
        const char* dll;
        const char* name;
    } const imports[] = {{"kernel32.dll", "_lread"},    {"kernel32.dll", "_hread"},   {"kernel32.dll", "_hwrite"},
                         {"kernel32.dll", "SetFilePointerEx"}, {"user32.dll", "MessageBoxA"}, {"USER32.dll", "DialogBoxParamA"}};
    // user32 is asked for in two spellings, and both lookups must succeed.
    for (const Import& i : imports) {
        SCOPED_TRACE(i.name);
        void** slot = krltest::ImportSlot(module, i.dll, i.name);
        // Has to stop the test, since the next line reads through the slot.
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(*slot, reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleA(i.dll), i.name)));
    }
    EXPECT_EQ(krltest::ImportSlot(module, "kernel32.dll", "CreateProcessA"), nullptr);
    // MessageBoxA was found above under user32; asked for under another DLL it must not be, so a
    // match needs both the DLL and the function name.
    EXPECT_EQ(krltest::ImportSlot(module, "gdi32.dll", "MessageBoxA"), nullptr);
}

TEST(Win32Exports, WepAnswersOne) {
    using WepProc = int(WINAPI*)(int);
    // WINAPI has to be part of the type: in a 32-bit build the callee removes its own argument
    // from the stack, and a plain cdecl pointer would unbalance it.
    auto wep = reinterpret_cast<WepProc>(reinterpret_cast<void*>(::GetProcAddress(ModuleHandle(), "WEP")));
    ASSERT_NE(wep, nullptr);
    EXPECT_EQ(wep(0), 1);
}

TEST(Win32Registration, TheHostFindsTheModuleInItsPluginFolderAndReadsWhatItRegisters) {
    const std::filesystem::path folder = krl::ExecutableFolder() / "plugins";
    // The expected list has a single path, so a second module file found in the folder fails here
    // too.
    EXPECT_EQ(krl::ModuleFiles(folder), std::vector<std::filesystem::path>{folder / "Kinorelle.QPI"});
    const krl::Catalog catalog = krl::Catalog::Load(krlhost::KrlhostPluginFolders(krl::ExecutableFolder(), std::nullopt));
    ASSERT_EQ(catalog.entries().size(), 1u) << catalog.folder();
    const krl::PluginEntry& entry = catalog.entries().front();
    ASSERT_TRUE(entry.usable()) << entry.status.text();
    const krl::Registration& reg = entry.registration;
    EXPECT_EQ(reg.name, "Kinorelle");
    EXPECT_EQ(reg.extensions, std::vector<std::string>{"KRL"});
    EXPECT_TRUE(reg.canRead);
    EXPECT_FALSE(reg.canWrite);
    EXPECT_TRUE(reg.canWriteIfRead);
    EXPECT_TRUE(reg.SupportsMode(3));
    // Addresses are compared, so the catalog has to hand out its own entry and not an equal copy.
    // The two calls also show that the extension matches in either case.
    EXPECT_EQ(catalog.ForFile("sequence.KRL", false), &entry);
    EXPECT_EQ(catalog.ForFile("sequence.krl", true), &entry);
    EXPECT_EQ(catalog.ForFile("picture.png", false), nullptr);
}

// Without a display the system's boxes return at once, so the calls that show them can run
// headless here: what matters is what the module reports around them.
TEST(Win32Boxes, AboutBeforeAnyStateLeavesNoTraceAndAfterItIsOk) {
    krltest::ModuleHost host;
    // The slot is seeded before the call, so finding the seed again shows that nothing was stored
    // there. This has to run before the prepare call below, which creates the state.
    EXPECT_EQ(host.CallAbout(), host.resultSlotSeed) << "the result slot is not written";
    EXPECT_EQ(host.stateSlot(), nullptr);
    ASSERT_EQ(host.Call(selectorReadPrepare), resultOk);
    ASSERT_NE(host.stateSlot(), nullptr);
    EXPECT_EQ(host.CallAbout(), resultOk);
}

TEST(Win32Boxes, ARefusedSaveEndsCanceledAfterItsMessage) {
    krltest::ModuleHost host;
    krltest::TempDir dir;
    const krlgen::Trailer t = krlgen::Geometry(5, 4, 0, 2);
    krl::Image image;
    ASSERT_EQ(krltest::OpenBytes(host, dir, krlgen::MakeFile(t), image).result, resultOk);
    image.height -= 1;
    // The pixels are cut to the new height so that the image agrees with itself; what no longer
    // fits is its size against the file that was opened.
    image.pixels.resize(image.RowBytes() * image.height);
    const std::string path = dir.File("refused.krl");
    // Known bytes put in place first, so that a truncated or partly written file would show in the
    // last check.
    ASSERT_TRUE(krlgen::WriteFile(path, {1, 2, 3}));
    krl::Outcome saved;
    {
        // The inner scope closes the descriptor before the file is read back.
        krltest::Fd fd = krltest::OpenReadWrite(path);
        krl::RecordingImageSource source(image);
        saved = host.Save(fd.get(), source);
    }
    EXPECT_EQ(saved.result, resultCanceled);
    EXPECT_EQ(saved.failedSelector, selectorOptionsStart);
    EXPECT_EQ(krlgen::ReadFile(path), (std::vector<uint8_t>{1, 2, 3})) << "nothing is written";
}

// The bytes as compiled into this program, found without the system's loader. An unknown resource
// gives an empty vector, so callers must rule that out before comparing.
std::vector<uint8_t> Defined(const char* type, uint16_t id) {
    uint32_t size = 0;
    const auto* bytes = static_cast<const uint8_t*>(FindModuleResource(type, id, &size));
    return bytes != nullptr ? std::vector<uint8_t>(bytes, bytes + size) : std::vector<uint8_t>{};
}

// Copies the bytes of the same resource out of the loaded module, the other side of the comparison
// with Defined.
std::vector<uint8_t> Loaded(const char* type, uint16_t id) {
    const auto bytes = krltest::TheModule().Resource(type, id);
    return {bytes.begin(), bytes.end()};
}

TEST(Win32Resources, RegistrationRecordsAreTheDefinedBytes) {
    for (const char* type : {"PIMI", "_QPIF"}) {
        SCOPED_TRACE(type);
        const std::vector<uint8_t> defined = Defined(type, KRL_REGISTRATION_ID);
        // Two empty vectors would compare equal, so a record missing on both sides would pass
        // without this.
        ASSERT_FALSE(defined.empty());
        EXPECT_EQ(Loaded(type, KRL_REGISTRATION_ID), defined);
    }
    // A few fields read straight from what the system hands a host.
    const std::vector<uint8_t> pimi = Loaded("PIMI", KRL_REGISTRATION_ID);
    // 94 is the end of the furthest field read below: 12 + 78 + 4.
    ASSERT_GE(pimi.size(), 94u);
    // Puts a little-endian value together from single bytes, so the offset needs no alignment:
    // 0x42 followed by 0x00 gives 66.
    auto u16 = [&](size_t at) { return pimi[at] | pimi[at + 1] << 8; };
    EXPECT_EQ(u16(0), 3);
    EXPECT_STREQ(reinterpret_cast<const char*>(pimi.data() + 2), "Kinorelle");
    // The offsets start from 12 because two bytes and the ten of "Kinorelle" with its terminator
    // come first.
    EXPECT_EQ(u16(12 + 8), 66);     // typeInfoSize
    EXPECT_EQ(u16(12 + 10), 0x0008); // supportsMode: RGB only
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pimi.data() + 12 + 78), 4), "KRL ");
}

// The value found points into the block, and returning a std::string copies it out. A missing key
// gives a visible marker, so the comparison fails with a readable message instead of reading
// through null.
std::string VersionString(const std::vector<uint8_t>& block, const char* key) {
    char* value = nullptr;
    UINT length = 0;
    const std::string query = std::string("\\StringFileInfo\\" KRL_VERSION_BLOCK "\\") + key;
    if (!::VerQueryValueA(block.data(), query.c_str(), reinterpret_cast<void**>(&value), &length) || value == nullptr)
        return "<missing>";
    return value;
}

TEST(Win32Resources, VersionBlockAsTheSystemReadsIt) {
    std::string path = krltest::TheModule().path();
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeA(path.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<uint8_t> block(size);
    ASSERT_TRUE(::GetFileVersionInfoA(path.c_str(), 0, size, block.data()));

    // Points into block once the query succeeds, so block must stay alive and unresized while the
    // fields are read.
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(::VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(fixed->dwStrucVersion, 0x00010000u);
    // Each half packs two 16-bit parts, high word first, so this pair and the next read as
    // 2.80.128.0. The version strings are separate data and are checked on their own below.
    EXPECT_EQ(fixed->dwFileVersionMS, (2u << 16) | 80u);
    EXPECT_EQ(fixed->dwFileVersionLS, 128u << 16);
    EXPECT_EQ(fixed->dwProductVersionMS, (2u << 16) | 80u);
    EXPECT_EQ(fixed->dwProductVersionLS, 128u << 16);
    EXPECT_EQ(fixed->dwFileFlagsMask, 0x3Fu);
    EXPECT_EQ(fixed->dwFileFlags, 0x2u);
    EXPECT_EQ(fixed->dwFileOS, 0x00010001u);
    EXPECT_EQ(fixed->dwFileType, 2u);
    EXPECT_EQ(fixed->dwFileSubtype, 0u);
    EXPECT_EQ(fixed->dwFileDateMS | fixed->dwFileDateLS, 0u);

    EXPECT_EQ(VersionString(block, "FileVersion"), "2.51");
    EXPECT_EQ(VersionString(block, "ProductVersion"), "2.51");
    EXPECT_EQ(VersionString(block, "InternalName"), "KRL");
    EXPECT_EQ(VersionString(block, "FileDescription"), KRL_DESCRIPTION);
    EXPECT_EQ(VersionString(block, "OriginalFilename"), KRL_FILE_NAME);

    WORD* translation = nullptr;
    ASSERT_TRUE(::VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation),
                                 &length));
    // Four bytes are exactly one pair of words, language and then code page: here US English and
    // Windows Latin 1.
    ASSERT_EQ(length, 4u);
    EXPECT_EQ(translation[0], 0x0409);
    EXPECT_EQ(translation[1], 1252);
}

TEST(Win32Resources, StringsCarryBareCarriageReturns) {
    char text[256] = "";
    // LoadStringA returns the number of characters copied, 0 when the string does not exist.
    ASSERT_GT(::LoadStringA(ModuleHandle(), KRL_INVALID_IMAGE_STRING_ID, text, sizeof text), 0);
    EXPECT_STREQ(text, "This image is no longer a valid Kinorelle (image size\ror number of channels has been "
                       "altered).\rIt cannot be saved in Kinorelle format.");
    EXPECT_EQ(std::strchr(text, '\n'), nullptr);
    char title[128] = "";
    ASSERT_GT(::LoadStringA(ModuleHandle(), KRL_TITLE_STRING_ID, title, sizeof title), 0);
    EXPECT_STREQ(title, "Kinorelle");
}

// Reads the 32-bit dialog template (DLGTEMPLATE and its DLGITEMTEMPLATEs) item by item.
class TemplateReader {
public:
    // Keeps a reference, not a copy, so the vector must outlive the reader.
    explicit TemplateReader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
    // Reading past the end sets a flag that stays set, returns 0 and does not advance, so a caller
    // can read a whole run of fields and check overrun() once at the end.
    uint16_t U16() {
        if (at_ + 2 > bytes_.size()) {
            overrun_ = true;
            return 0;
        }
        const uint16_t v = static_cast<uint16_t>(bytes_[at_] | bytes_[at_ + 1] << 8);
        at_ += 2;
        return v;
    }
    // Two statements fix the order, low word first; inside a single expression the two U16 calls
    // could run in either order.
    uint32_t U32() {
        const uint32_t low = U16();
        return low | static_cast<uint32_t>(U16()) << 16;
    }
    // A zero-terminated UTF-16 string of plain ASCII characters.
    std::string Text() {
        std::string s;
        // An overrun also ends the string, so a missing terminator cannot loop for ever.
        for (uint16_t c = U16(); c != 0 && !overrun_; c = U16())
            s.push_back(static_cast<char>(c));
        return s;
    }
    // Rounds up to a multiple of four, counted from the start of the template: 34 becomes 36, and
    // 36 stays. It may step past the end, which the next read then reports.
    void AlignDword() { at_ = (at_ + 3) & ~size_t{3}; }
    bool overrun() const { return overrun_; }
    size_t at() const { return at_; }

private:
    const std::vector<uint8_t>& bytes_;
    size_t at_ = 0;
    bool overrun_ = false;
};

// Holds what differs from control to control; the fields common to all of them are checked while
// reading. The defaulted comparison lets whole lists be compared in order.
struct Control {
    std::string text;
    int x, y, cx, cy;
    bool operator==(const Control&) const = default;
};

TEST(Win32Resources, AboutDialogIsBuiltFromTheSameControlList) {
    const std::vector<uint8_t> bytes = Loaded("DIALOG", KRL_ABOUT_DIALOG_ID);
    ASSERT_FALSE(bytes.empty());
    TemplateReader r(bytes);
    // The reader only moves forward, so the calls from here on must follow the template's field
    // order exactly, including fields whose value is of no interest.
    EXPECT_EQ(r.U32(), 0x800000C0u); // style: pop-up, modal frame, font set
    EXPECT_EQ(r.U32(), 0u);          // extended style
    const uint16_t count = r.U16();
    EXPECT_EQ(count, KRL_ABOUT_CONTROL_COUNT);
    EXPECT_EQ(r.U16(), 0); // x
    EXPECT_EQ(r.U16(), 0); // y
    EXPECT_EQ(r.U16(), 125);
    EXPECT_EQ(r.U16(), 92);
    EXPECT_EQ(r.U16(), 0); // no menu
    EXPECT_EQ(r.U16(), 0); // the standard dialog class
    EXPECT_EQ(r.Text(), ""); // no caption
    // The point size and typeface are present only because the style has the font bit, 0x40.
    EXPECT_EQ(r.U16(), 8);
    EXPECT_EQ(r.Text(), "Helv");

    std::vector<Control> controls;
    // Stopping on overrun keeps a wrong count from piling up empty controls.
    for (uint16_t i = 0; i < count && !r.overrun(); ++i) {
        // Items start on four-byte boundaries. One with the text "2.51" takes 18 bytes of fixed
        // fields, 4 of class, 10 of text and 2 of creation data, 34 in all, so two bytes of
        // padding follow.
        r.AlignDword();
        const uint32_t style = r.U32();
        r.U32(); // extended style
        Control c;
        c.x = r.U16();
        c.y = r.U16();
        c.cx = r.U16();
        c.cy = r.U16();
        EXPECT_EQ(r.U16(), 0xFFFF) << "control id -1";
        // Child, visible, start of a group, and centred text.
        EXPECT_EQ(style, 0x50020001u);
        EXPECT_EQ(r.U16(), 0xFFFF); // class by atom...
        EXPECT_EQ(r.U16(), 0x0082); // ...the static control
        c.text = r.Text();
        EXPECT_EQ(r.U16(), 0) << "no creation data";
        controls.push_back(c);
    }
    EXPECT_FALSE(r.overrun());
// The trailing comma lets the control list expand straight into the initializer below, in the
// list's own order.
#define KRL_EXPECTED_CONTROL(text, x, y, cx, cy) Control{text, x, y, cx, cy},
    const std::vector<Control> expected = {KRL_ABOUT_CONTROLS(KRL_EXPECTED_CONTROL)};
#undef KRL_EXPECTED_CONTROL
    EXPECT_EQ(controls, expected);
    // at() throws if there are fewer than three controls, where operator[] would read out of
    // bounds.
    EXPECT_EQ(controls.at(2).text, "2.51");
}

} // namespace
