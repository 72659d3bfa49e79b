// file-krl: GIMP 2.10's file plug-in for Kinorelle sequences, playing the host's part for GIMP
// through the host library. The module is found beside the plug-in; what the plug-in registers
// (extensions, whether it exports) comes from the module's own PIMI record.
//
//   file-krl-load         a sequence as one grid image
//   file-krl-load-layers  a sequence as one layer per frame, named "Frame N (Dms) (replace)"
//   file-krl-load-thumb   the first frame, small, for the Open dialog's preview
//   file-krl-save         the grid image, or the frame layers composed into the grid, or any
//                         other image's layers as a new sequence, through the module's save
//   file-krl-save2        file-krl-save with the frame rate of a new sequence as an argument: the
//                         save handler, as GIMP registers a procedure's next version
//   plug-in-krl-about     the module's About box (Help > About Kinorelle)
// Every procedure that takes files is registered for the MIME type application/x-kinorelle,
// and the plug-in's texts are translated through its gettext domain "file-krl".
#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "boxes.h"
#include "export.h"
#include "gimp_ui_api.h"
#include "i18n.h"
#include "layer_pixels.h"
#include "load.h"
#include "plugin.h"
#include "base/quote.h"
#include "document/sequence.h"

namespace krlgimp {

// Follows the kernel's link to the running executable, so the result does not depend on the
// working directory or on how the plug-in was started. If the link cannot be read, the current
// folder stands in.
std::string OwnFolder() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : exe.parent_path().string();
}

// A catalog returned here has a first reader, which is why callers use FirstReader() without a
// null check; a new return path has to keep that. Each call loads the catalog again, and entries
// taken from it are used while the caller still holds it.
Expected<krl::Catalog> FindModules() {
    krl::Catalog catalog = krl::Catalog::Load(krl::PluginFolders(krl::PluginSearch{std::nullopt, "", {OwnFolder()}}));
    if (catalog.FirstReader() != nullptr)
        return catalog;
    const std::string problems = catalog.Unreadable();
    // The separator appears only when there are problems to list, so the message otherwise ends at
    // the folder's name.
    return Status::Failed(Printf(_("no usable Kinorelle format module in %s%s%s"), krl::QuoteName(catalog.folder()).c_str(),
                                 problems.empty() ? "" : "; ", problems.c_str()));
}

// Sends GIMP whole percents only, and only when the number changes: 1 of 3 gives 33, and 1 and 2
// of 400 both give 0, so the second sends nothing. The last value lives in the hook itself, so
// each host wired here starts afresh at -1 and its first 0 percent is sent.
void WireProgress(krl::Host& host) {
    host.progressHook = [last = -1](int32 done, int32 total) mutable {
        // A total of zero would divide by zero below, so such a call leaves the progress bar as it
        // is.
        if (total <= 0)
            return;
        // done is capped at total, which keeps the result at 100 or less. The product is taken in
        // 64 bits because 100 times 30,000,000 already exceeds an int32.
        const int percent = static_cast<int>(100LL * std::min(done, total) / total);
        if (percent != last) {
            // Calls into GIMP share one pipe with the message boxes, and two threads writing at
            // once would mix their messages. The lock covers just this call, not the module's
            // work.
            const std::lock_guard<std::mutex> pipe(GimpPipe());
            gimp_progress_update(percent / 100.0);
        }
        last = percent;
    };
}

// One mutex for the process, made on first use, which C++ keeps to a single construction even with
// several threads. It is not recursive: code holding it must not reach ShowMessageBox or the
// progress hook, which lock it themselves, or it would block on itself.
std::mutex& GimpPipe() {
    static std::mutex pipe;
    return pipe;
}

namespace {

// Query registers the procedures under these names and Run compares the called name with them, so
// both sides change together.
constexpr char kLoad[] = "file-krl-load";
constexpr char kLoadLayers[] = "file-krl-load-layers";
constexpr char kLoadThumb[] = "file-krl-load-thumb";
constexpr char kSave[] = "file-krl-save";
// export.cpp spells this same name for its export dialog and for the key of the last rate; the two
// have to agree.
constexpr char kSave2[] = "file-krl-save2";
constexpr char kMime[] = "application/x-kinorelle";
constexpr char kAbout[] = "plug-in-krl-about";
// GIMP's magic for a Kinorelle file: the trailer record that ends it begins with the
// signature "Rand", as many bytes before the end as the record is long.
std::string Magic() {
    // Shifting an unsigned value takes the bytes high to low whatever the machine's byte order:
    // 0x52616E64 would give R, a, n, d. The closing zero lets the letters be appended as a C
    // string.
    const auto sig = static_cast<uint32_t>(cSig);
    const char letters[] = {static_cast<char>(sig >> 24), static_cast<char>(sig >> 16), static_cast<char>(sig >> 8),
                            static_cast<char>(sig), '\0'};
    // A negative offset counts from the end of the file. With a record of 64 bytes the result
    // would be "-64,string,Rand".
    return "-" + std::to_string(krldoc::kTrailerRecordBytes) + ",string," + letters;
}

// Joins the extensions in the comma-separated form GIMP's handlers take: "KRL" and "KR2" would
// give "krl,kr2", and no extensions give an empty string. The loop works on copies, so the
// registration keeps its own spelling.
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
    // Starts as a success with the status as its one value, so a path through Run that sets
    // nothing else reports success. The caller's pointers are filled at once, and later methods
    // change the array and count in place.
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
    // The order and types follow thumbValues in Query. The width and height are those of a full
    // frame, not of the scaled image.
    void Thumbnail(const krlgimp::Thumbnail& t) {
        Image(t.image);
        values_[2].type = GIMP_PDB_INT32;
        values_[2].data.d_int32 = t.width;
        values_[3].type = GIMP_PDB_INT32;
        values_[3].data.d_int32 = t.height;
        *count_ = 4;
    }
    // Leaves the count alone, so a cancel returns the bare status with no message for GIMP to
    // show.
    void SetStatus(GimpPDBStatusType status) { values_[0].data.d_status = status; }
    // Overwrites the first two values, so an image set earlier is no longer returned. The text is
    // copied first because callers pass temporaries, while GIMP reads the pointer after Run has
    // returned.
    void Error(const std::string& message, GimpPDBStatusType status = GIMP_PDB_EXECUTION_ERROR) {
        message_ = message;
        values_[0].data.d_status = status;
        values_[1].type = GIMP_PDB_STRING;
        values_[1].data.d_string = const_cast<gchar*>(message_.c_str());
        *count_ = 2;
    }

private:
    // Static, since GIMP reads the values after Run returns and the Reply is gone. All replies
    // therefore share them, and only one may be in use at a time. Four slots fit the largest
    // reply, the thumbnail's.
    static inline GimpParam values_[4];
    static inline std::string message_;
    gint* count_;
};

// ---- GIMP's entry points ----

void Query() {
    // GIMP stores what is registered here and asks again only when the plug-in file changes, so
    // the extensions and the ability to export are those the module had at that time.
    const Expected<krl::Catalog> modules = FindModules();
    if (!modules) {
        g_printerr("file-krl: %s; nothing registered\n", modules.status().text().c_str());
        return;
    }
    // GIMP translates the blurbs and menu labels through the plug-in's own domain.
    gimp_plugin_domain_register(GETTEXT_PACKAGE, LocaleFolder().c_str());
    // A reference into the catalog, valid because modules lives to the end of Query.
    const krl::Registration& r = modules->FirstReader()->registration;
    const std::string extensions = Extensions(r);
    const std::string magic = Magic();

    // Run reads these arguments by position, with the file name at index 1, so a change of order
    // here needs the same change there. Both loaders share this list.
    static const GimpParamDef loadArgs[] = {
        {GIMP_PDB_INT32, const_cast<gchar*>("run-mode"), const_cast<gchar*>("The run mode { RUN-INTERACTIVE (0), RUN-NONINTERACTIVE (1) }")},
        {GIMP_PDB_STRING, const_cast<gchar*>("filename"), const_cast<gchar*>("The name of the file to load")},
        {GIMP_PDB_STRING, const_cast<gchar*>("raw-filename"), const_cast<gchar*>("The name entered")},
    };
    static const GimpParamDef loadValues[] = {
        {GIMP_PDB_IMAGE, const_cast<gchar*>("image"), const_cast<gchar*>("Output image")},
    };
    // Run takes the image from index 1, the drawable from 2 and the file name from 3.
    static const GimpParamDef saveArgs[] = {
        {GIMP_PDB_INT32, const_cast<gchar*>("run-mode"), const_cast<gchar*>("The run mode { RUN-INTERACTIVE (0), RUN-NONINTERACTIVE (1) }")},
        {GIMP_PDB_IMAGE, const_cast<gchar*>("image"), const_cast<gchar*>("Image to export")},
        {GIMP_PDB_DRAWABLE, const_cast<gchar*>("drawable"), const_cast<gchar*>("Not used: the image itself is exported")},
        {GIMP_PDB_STRING, const_cast<gchar*>("filename"), const_cast<gchar*>("The name of the file to export the image in")},
        {GIMP_PDB_STRING, const_cast<gchar*>("raw-filename"), const_cast<gchar*>("The name entered")},
    };
    // Repeats the five arguments above so that Run can read both save procedures with the same
    // indices; the frame rate is added at index 5.
    static const GimpParamDef save2Args[] = {
        saveArgs[0], saveArgs[1], saveArgs[2], saveArgs[3], saveArgs[4],
        {GIMP_PDB_INT32, const_cast<gchar*>("frame-rate"),
         const_cast<gchar*>("Frames per second of a new sequence (1 to 1000), or 0 for the rate the layers' names give "
                            "as '(Nms)', 25 when none does; an image opened from a sequence keeps its own rate")},
    };
    // The file name comes first, with no run mode before it, so Run handles this procedure before
    // it reads params[0] as a mode.
    static const GimpParamDef thumbArgs[] = {
        {GIMP_PDB_STRING, const_cast<gchar*>("filename"), const_cast<gchar*>("The name of the file to load")},
        {GIMP_PDB_INT32, const_cast<gchar*>("thumb-size"), const_cast<gchar*>("Preferred thumbnail size")},
    };
    static const GimpParamDef thumbValues[] = {
        {GIMP_PDB_IMAGE, const_cast<gchar*>("image"), const_cast<gchar*>("Thumbnail image")},
        {GIMP_PDB_INT32, const_cast<gchar*>("image-width"), const_cast<gchar*>("Width of one frame")},
        {GIMP_PDB_INT32, const_cast<gchar*>("image-height"), const_cast<gchar*>("Height of one frame")},
    };
    static const GimpParamDef aboutArgs[] = {
        {GIMP_PDB_INT32, const_cast<gchar*>("run-mode"), const_cast<gchar*>("The run mode { RUN-INTERACTIVE (0), RUN-NONINTERACTIVE (1) }")},
    };
    const char* author = "Kinorelle format module project";
    const char* date = "2026";

    gimp_install_procedure(kLoad, N_("Opens a Kinorelle sequence as one grid image"),
                           N_("Opens a Kinorelle frame sequence through its format module as one image in which the "
                              "frames are laid out as a grid, columns 10 pixels apart. The image grid is set to the "
                              "frames' pitch. Export it again with file-krl-save2."),
                           author, author, date, N_("Kinorelle sequence"), nullptr, GIMP_PLUGIN,
                           G_N_ELEMENTS(loadArgs), G_N_ELEMENTS(loadValues), loadArgs, loadValues);
    // Handlers refer to a procedure by name, so it has to be installed before they are registered.
    gimp_register_file_handler_mime(kLoad, kMime);
    gimp_register_magic_load_handler(kLoad, extensions.c_str(), "", magic.c_str());

    gimp_install_procedure(kLoadLayers, N_("Opens a Kinorelle sequence with one layer per frame"),
                           N_("Opens a Kinorelle frame sequence through its format module with one layer per frame, "
                              "the first frame at the bottom, each named 'Frame N (Dms) (replace)' as GIMP's GIF "
                              "loader names frames, so that Filters > Animation > Playback and GIMP's GIF and WebP "
                              "exporters take each frame's delay. Export it again with file-krl-save2."),
                           author, author, date, N_("Kinorelle sequence as layers"), nullptr, GIMP_PLUGIN,
                           G_N_ELEMENTS(loadArgs), G_N_ELEMENTS(loadValues), loadArgs, loadValues);
    gimp_register_file_handler_mime(kLoadLayers, kMime);
    gimp_register_magic_load_handler(kLoadLayers, extensions.c_str(), "", magic.c_str());
    // Offered in the open dialog's file types; a plain open still gives the grid.
    gimp_register_file_handler_priority(kLoadLayers, 100);

    gimp_install_procedure(kLoadThumb, N_("Loads a preview of a Kinorelle sequence"),
                           N_("Reads only the first frame of a Kinorelle sequence and gives it scaled to fit the "
                              "size asked for, with the width and height of one frame, which GIMP shows under the preview."),
                           author, author, date, nullptr, nullptr, GIMP_PLUGIN, G_N_ELEMENTS(thumbArgs),
                           G_N_ELEMENTS(thumbValues), thumbArgs, thumbValues);
    // Ties the preview to the grid loader; the null menu label above keeps the thumbnail procedure
    // out of the menus.
    gimp_register_thumbnail_loader(kLoad, kLoadThumb);

    // For a module that only reads, neither save procedure exists and GIMP offers no export. Write
    // in export.cpp asks again, as the module may have been replaced since this registration.
    if (r.Writes()) {
        gimp_install_procedure(kSave, N_("Exports an image as a Kinorelle sequence"),
                               N_("Exports an image opened from a Kinorelle sequence back into that sequence: the "
                                  "visible composite, or, for an image opened as layers, the frame layers composed "
                                  "into the grid; the format module refuses an image whose size, mode or channels "
                                  "differ from the sequence it was opened from. Any other image becomes a new "
                                  "sequence: its layers are the frames, the bottom one first, each on a "
                                  "transparent frame of the image's size, at the rate the layers' names give as "
                                  "'(Nms)' (25 frames a second when none does). The file is written beside the "
                                  "target and replaces it only when the whole export succeeded."),
                               author, author, date, N_("Kinorelle sequence"), "*", GIMP_PLUGIN,
                               G_N_ELEMENTS(saveArgs), 0, saveArgs, nullptr);
        gimp_install_procedure(kSave2, N_("Exports an image as a Kinorelle sequence"),
                               N_("Exports an image as file-krl-save does, with the frame rate of a new sequence "
                                  "as an argument: 1 to 1000 frames a second, or 0 for the rate the layers' names "
                                  "give (25 when none does)."),
                               author, author, date, N_("Kinorelle sequence"), "*", GIMP_PLUGIN,
                               G_N_ELEMENTS(save2Args), 0, save2Args, nullptr);
        gimp_register_file_handler_mime(kSave2, kMime);
        // Only the second version is the handler, so GIMP's own exports arrive there;
        // file-krl-save remains for callers that pass five arguments.
        gimp_register_save_handler(kSave2, extensions.c_str(), "");
    }

    // Installed whether or not the module writes. The empty image type lets the menu entry work
    // with no image open.
    gimp_install_procedure(kAbout, N_("Shows the Kinorelle format module's About box"),
                           N_("Shows the About box of the Kinorelle format module that file-krl uses."), author,
                           author, date, N_("About _Kinorelle"), "", GIMP_PLUGIN, G_N_ELEMENTS(aboutArgs), 0,
                           aboutArgs, nullptr);
    gimp_plugin_menu_register(kAbout, "<Image>/Help");
}

// Carries out one called procedure. Each branch checks the argument count before it touches
// params, since a script may pass too few, and leaves its result in reply.
void Run(const gchar* name, gint nparams, const GimpParam* params, gint* nreturn, GimpParam** values) {
    // Made before anything can return, so that GIMP finds valid values on every path out.
    Reply reply(nreturn, values);
    InitTranslations();
    StartGegl();
    // A std::string makes the comparisons below compare characters; two plain char pointers would
    // compare addresses.
    const std::string proc = name;
    if (proc == kLoadThumb) {
        // GIMP's thumbnail call: the file name and the size, no run mode.
        if (nparams < 2 || params[0].data.d_string == nullptr) {
            reply.Error(_("expected the file name and the thumbnail size"), GIMP_PDB_CALLING_ERROR);
            return;
        }
        // A preview has no run mode to allow a dialog, so a box from the module becomes a message.
        InstallGimpPresenter(false);
        const Expected<Thumbnail> t = LoadThumbnail(params[0].data.d_string, params[1].data.d_int32);
        if (!t)
            reply.Error(t.status().text());
        else
            reply.Thumbnail(*t);
        return;
    }
    // With no arguments at all the mode falls back to the one that opens no dialogs, and the
    // branches below then report the missing ones.
    const GimpRunMode mode = nparams > 0 ? static_cast<GimpRunMode>(params[0].data.d_int32) : GIMP_RUN_NONINTERACTIVE;
    // Has to come before the module is loaded or called, so that a box it raises finds the
    // presenter with the right mode.
    InstallGimpPresenter(mode == GIMP_RUN_INTERACTIVE);

    if (proc == kLoad || proc == kLoadLayers) {
        if (nparams < 3 || params[1].data.d_string == nullptr) {
            reply.Error(_("expected the run mode, the file name and the name entered"), GIMP_PDB_CALLING_ERROR);
            return;
        }
        // The arrangement is the only difference between the two loaders: one grid image, or one
        // layer per frame.
        const Expected<gint32> image =
            Load(params[1].data.d_string, proc == kLoad ? krldoc::Arrangement::grid : krldoc::Arrangement::layers);
        if (!image)
            reply.Error(image.status().text());
        else
            reply.Image(*image);
    } else if (proc == kSave || proc == kSave2) {
        const bool second = proc == kSave2;
        // The count is tested first, so params[3] is read only when it exists. The drawable and
        // the entered name are required though the file name alone decides the target.
        if (nparams < (second ? 6 : 5) || params[3].data.d_string == nullptr) {
            reply.Error(second ? _("expected the run mode, the image, a drawable, the file name, the name entered and "
                                   "the frame rate")
                               : _("expected the run mode, the image, a drawable, the file name and the name entered"),
                        GIMP_PDB_CALLING_ERROR);
            return;
        }
        // Left empty, it tells Export to find the rate itself, from the layers' names, the dialog
        // or the last values.
        std::optional<int16_t> rate;
        // In the other run modes the argument is ignored, even when out of range: an interactive
        // run asks for the rate, and a last-values run takes the names' rate or the one chosen
        // last.
        if (second && mode == GIMP_RUN_NONINTERACTIVE) {
            const gint32 fps = params[5].data.d_int32;
            // Checked as 32 bits, before the narrowing below: 65561 would turn into 25 as an int16
            // and pass for a real rate. 0 and 1000 are accepted, while -1 and 1001 are refused.
            if (fps < 0 || fps > kMaxFrameRate) {
                reply.Error(Printf(_("the frame rate must be 0 (from the layers' names) or 1 to %d frames per "
                                     "second, not %d"),
                                   static_cast<int>(kMaxFrameRate), static_cast<int>(fps)),
                            GIMP_PDB_CALLING_ERROR);
                return;
            }
            if (fps > 0)
                rate = static_cast<int16_t>(fps);
        }
        const Status exported =
            Export(mode, params[1].data.d_image, params[2].data.d_drawable, params[3].data.d_string, rate);
        // Tested before the general failure, so that a person who cancels a dialog gets a quiet
        // cancel instead of an error message.
        if (exported.code() == krl::StatusCode::stopped)
            reply.SetStatus(GIMP_PDB_CANCEL);
        else if (!exported.ok())
            reply.Error(exported.text());
    } else if (proc == kAbout) {
        const Expected<krl::Catalog> modules = FindModules();
        if (!modules) {
            reply.Error(modules.status().text());
            return;
        }
        // ShowDialog makes GTK widgets in this mode, and GTK must be initialised before the first
        // one. In the other modes the box becomes a message and needs no GTK.
        if (mode == GIMP_RUN_INTERACTIVE)
            gimp_ui_init("file-krl", FALSE);
        // Declared after modules and so destroyed before it: the module whose entry the host calls
        // outlives the host.
        krl::Host host;
        host.SetEntry(modules->FirstReader()->module->entry());
        host.CallAbout();
    } else {
        reply.Error(Printf(_("unknown procedure %s"), proc.c_str()), GIMP_PDB_CALLING_ERROR);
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

// The members are GIMP's init, quit, query and run callbacks in that order; the first two are
// optional and left null.
const GimpPlugInInfo PLUG_IN_INFO = {nullptr, nullptr, &QueryThunk, &RunThunk};

// gimp_main connects to the GIMP that started the process and calls the query or run callback as
// its arguments say. Started by hand, without those arguments, it does neither.
int main(int argc, char* argv[]) { return gimp_main(&PLUG_IN_INFO, argc, argv); }
