// file-krl: GIMP 2.10's file plug-in for Kinorelle sequences, playing the host's part for GIMP
// through the host library. The module is found beside the plug-in; what the plug-in registers
// (extensions, whether it exports) comes from the module's own PIMI record.
//
//   file-krl-load         a sequence as one grid image
//   file-krl-load-layers  a sequence as one layer per frame, named "Frame N (D ms)"
//   file-krl-save         the grid image, or the frame layers composed into the grid, through
//                         the module's save
//   plug-in-krl-about     the module's About box (Help > About Kinorelle)
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include "boxes.h"
#include "export.h"
#include "gimp_ui_api.h"
#include "load.h"
#include "plugin.h"

namespace krlgimp {

std::string OwnFolder() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : exe.parent_path().string();
}

std::unique_ptr<krl::PluginEntry> FindModule(std::string* error) {
    const std::filesystem::path folder = OwnFolder();
    std::string problems;
    for (const std::filesystem::path& file : krl::ModuleFiles(folder)) {
        auto entry = std::make_unique<krl::PluginEntry>(krl::LoadPlugin(file));
        if (entry->usable() && entry->registration.canRead)
            return entry;
        problems += "; " + file.filename().string() + ": " + (entry->usable() ? "it reads no files" : entry->status.text());
    }
    *error = "no usable Kinorelle format module in " + folder.string() + (problems.empty() ? "" : problems);
    return nullptr;
}

void WireProgress(krl::Host& host) {
    host.progressHook = [last = -1](int32 done, int32 total) mutable {
        if (total <= 0)
            return;
        const int percent = static_cast<int>(100LL * std::min(done, total) / total);
        if (percent != last)
            gimp_progress_update(percent / 100.0);
        last = percent;
    };
}

namespace {

constexpr char kLoad[] = "file-krl-load";
constexpr char kLoadLayers[] = "file-krl-load-layers";
constexpr char kSave[] = "file-krl-save";
constexpr char kAbout[] = "plug-in-krl-about";
// A Kinorelle file ends in its trailer, whose first four bytes are "Rand".
constexpr char kMagic[] = "-36,string,Rand";

std::string Extensions(const krl::Registration& r) {
    std::string out;
    for (std::string e : r.extensions) {
        for (char& c : e)
            c = static_cast<char>(g_ascii_tolower(c));
        out += (out.empty() ? "" : ",") + e;
    }
    return out;
}

// ---- Results ----

class Reply {
public:
    Reply(gint* count, GimpParam** values) {
        values_[0].type = GIMP_PDB_STATUS;
        values_[0].data.d_status = GIMP_PDB_SUCCESS;
        *count = 1;
        *values = values_;
        count_ = count;
    }
    void Image(gint32 image) {
        values_[1].type = GIMP_PDB_IMAGE;
        values_[1].data.d_image = image;
        *count_ = 2;
    }
    void Error(const std::string& message, GimpPDBStatusType status = GIMP_PDB_EXECUTION_ERROR) {
        message_ = message;
        values_[0].data.d_status = status;
        values_[1].type = GIMP_PDB_STRING;
        values_[1].data.d_string = const_cast<gchar*>(message_.c_str());
        *count_ = 2;
    }

private:
    static inline GimpParam values_[2];
    static inline std::string message_;
    gint* count_;
};

// ---- GIMP's entry points ----

void Query() {
    std::string why;
    std::unique_ptr<krl::PluginEntry> module = FindModule(&why);
    if (!module) {
        g_printerr("file-krl: %s; nothing registered\n", why.c_str());
        return;
    }
    const krl::Registration& r = module->registration;
    const std::string extensions = Extensions(r);

    static const GimpParamDef loadArgs[] = {
        {GIMP_PDB_INT32, const_cast<gchar*>("run-mode"), const_cast<gchar*>("The run mode { RUN-INTERACTIVE (0), RUN-NONINTERACTIVE (1) }")},
        {GIMP_PDB_STRING, const_cast<gchar*>("filename"), const_cast<gchar*>("The name of the file to load")},
        {GIMP_PDB_STRING, const_cast<gchar*>("raw-filename"), const_cast<gchar*>("The name entered")},
    };
    static const GimpParamDef loadValues[] = {
        {GIMP_PDB_IMAGE, const_cast<gchar*>("image"), const_cast<gchar*>("Output image")},
    };
    static const GimpParamDef saveArgs[] = {
        {GIMP_PDB_INT32, const_cast<gchar*>("run-mode"), const_cast<gchar*>("The run mode { RUN-INTERACTIVE (0), RUN-NONINTERACTIVE (1) }")},
        {GIMP_PDB_IMAGE, const_cast<gchar*>("image"), const_cast<gchar*>("Image to export")},
        {GIMP_PDB_DRAWABLE, const_cast<gchar*>("drawable"), const_cast<gchar*>("Not used: the image itself is exported")},
        {GIMP_PDB_STRING, const_cast<gchar*>("filename"), const_cast<gchar*>("The name of the file to export the image in")},
        {GIMP_PDB_STRING, const_cast<gchar*>("raw-filename"), const_cast<gchar*>("The name entered")},
    };
    static const GimpParamDef aboutArgs[] = {
        {GIMP_PDB_INT32, const_cast<gchar*>("run-mode"), const_cast<gchar*>("The run mode { RUN-INTERACTIVE (0), RUN-NONINTERACTIVE (1) }")},
    };
    const char* author = "Kinorelle format module project";
    const char* date = "2026";

    gimp_install_procedure(kLoad, "Opens a Kinorelle sequence as one grid image",
                           "Opens a Kinorelle frame sequence through its format module as one image in which the "
                           "frames are laid out as a grid, columns 10 pixels apart. The image grid is set to the "
                           "frames' pitch. Export it again with file-krl-save.",
                           author, author, date, "Kinorelle sequence", nullptr, GIMP_PLUGIN, G_N_ELEMENTS(loadArgs),
                           G_N_ELEMENTS(loadValues), loadArgs, loadValues);
    gimp_register_magic_load_handler(kLoad, extensions.c_str(), "", kMagic);

    gimp_install_procedure(kLoadLayers, "Opens a Kinorelle sequence with one layer per frame",
                           "Opens a Kinorelle frame sequence through its format module with one layer per frame, "
                           "the first frame at the bottom, each named 'Frame N (D ms)' so that Filters > Animation "
                           "> Playback plays it. Export it again with file-krl-save.",
                           author, author, date, "Kinorelle sequence as layers", nullptr, GIMP_PLUGIN,
                           G_N_ELEMENTS(loadArgs), G_N_ELEMENTS(loadValues), loadArgs, loadValues);
    gimp_register_magic_load_handler(kLoadLayers, extensions.c_str(), "", kMagic);
    // Offered in the open dialog's file types; a plain open still gives the grid.
    gimp_register_file_handler_priority(kLoadLayers, 100);

    if (r.Writes()) {
        gimp_install_procedure(kSave, "Exports an image opened from a Kinorelle sequence back into a sequence",
                               "Exports the visible composite (or, for an image opened as layers, the frame layers "
                               "composed into the grid) through the format module, which refuses an image whose "
                               "size, mode or channels differ from the sequence it was opened from. The file is "
                               "written beside the target and replaces it only when the whole export succeeded.",
                               author, author, date, "Kinorelle sequence", "*", GIMP_PLUGIN, G_N_ELEMENTS(saveArgs), 0,
                               saveArgs, nullptr);
        gimp_register_save_handler(kSave, extensions.c_str(), "");
    }

    gimp_install_procedure(kAbout, "Shows the Kinorelle format module's About box",
                           "Shows the About box of the Kinorelle format module that file-krl uses.", author, author,
                           date, "About _Kinorelle", "", GIMP_PLUGIN, G_N_ELEMENTS(aboutArgs), 0, aboutArgs, nullptr);
    gimp_plugin_menu_register(kAbout, "<Image>/Help");
}

void Run(const gchar* name, gint nparams, const GimpParam* params, gint* nreturn, GimpParam** values) {
    Reply reply(nreturn, values);
    const GimpRunMode mode = nparams > 0 ? static_cast<GimpRunMode>(params[0].data.d_int32) : GIMP_RUN_NONINTERACTIVE;
    gegl_init(nullptr, nullptr);
    InstallGimpPresenter(mode == GIMP_RUN_INTERACTIVE);
    const std::string proc = name;
    std::string error;

    if (proc == kLoad || proc == kLoadLayers) {
        if (nparams < 3 || params[1].data.d_string == nullptr) {
            reply.Error("expected the run mode, the file name and the name entered", GIMP_PDB_CALLING_ERROR);
            return;
        }
        const gint32 image = Load(params[1].data.d_string, proc == kLoad ? Arrangement::grid : Arrangement::layers, &error);
        if (image == -1)
            reply.Error(error);
        else
            reply.Image(image);
    } else if (proc == kSave) {
        if (nparams < 5 || params[3].data.d_string == nullptr) {
            reply.Error("expected the run mode, the image, a drawable, the file name and the name entered",
                        GIMP_PDB_CALLING_ERROR);
            return;
        }
        if (!Export(params[1].data.d_image, params[3].data.d_string, &error))
            reply.Error(error);
    } else if (proc == kAbout) {
        std::unique_ptr<krl::PluginEntry> module = FindModule(&error);
        if (!module) {
            reply.Error(error);
            return;
        }
        if (mode == GIMP_RUN_INTERACTIVE)
            gimp_ui_init("file-krl", FALSE);
        krl::Host host;
        host.SetEntry(module->module->entry());
        host.CallAbout();
    } else {
        reply.Error("unknown procedure " + proc, GIMP_PDB_CALLING_ERROR);
    }
}

} // namespace

} // namespace krlgimp

namespace {
void QueryThunk() { krlgimp::Query(); }
void RunThunk(const gchar* name, gint nparams, const GimpParam* params, gint* nreturn, GimpParam** values) {
    krlgimp::Run(name, nparams, params, nreturn, values);
}
} // namespace

const GimpPlugInInfo PLUG_IN_INFO = {nullptr, nullptr, &QueryThunk, &RunThunk};

int main(int argc, char* argv[]) { return gimp_main(&PLUG_IN_INFO, argc, argv); }
