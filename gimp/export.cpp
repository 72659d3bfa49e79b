// Exporting: the document parasite says which sequence the image belongs to (or, without one,
// the layers make a new sequence whose revert block the plug-in builds), the sources hand the
// module the grid's pixels, and the file replaces the target only when whole.
#include "export.h"

#include <map>
#include <memory>
#include <string_view>

#include "boxes.h"
#include "gimp_ui_api.h"
#include "grid.h"
#include "i18n.h"
#include "layer_pixels.h"
#include "new_sequence.h"
#include "plugin.h"
#include "results.h"
#include "safe_file.h"

namespace krlgimp {

namespace {

constexpr char kSaveProc[] = "file-krl-save";
constexpr int16_t kDefaultRate = 25;
constexpr int16_t kMaxRate = 1000;
constexpr int32_t kMaxFrameLines = 30000; // a grid column's lines, so a frame's at most

// The rate chosen in the last interactive export of a new sequence.
struct SavedValues {
    int16_t framesPerSec = kDefaultRate;
};

// Deletes the copy GIMP's export dialog made.
class ExportCopy {
public:
    ~ExportCopy() {
        if (image != -1)
            gimp_image_delete(image);
    }
    gint32 image = -1;
};

std::string NameOf(gint32 item) {
    gchar* name = gimp_item_get_name(item);
    std::string out = name != nullptr ? name : "";
    g_free(name);
    return out;
}

// The delay in a name as GIMP's animation exporters read it: digits followed at once by "ms".
std::optional<int64_t> DelayOfName(std::string_view name) {
    for (size_t i = 0; i < name.size(); ++i) {
        if (!g_ascii_isdigit(name[i]))
            continue;
        int64_t ms = 0;
        size_t j = i;
        for (; j < name.size() && g_ascii_isdigit(name[j]); ++j)
            ms = std::min<int64_t>(ms * 10 + (name[j] - '0'), 1'000'000'000);
        if (name.substr(j, 2) == "ms")
            return ms;
        i = j;
    }
    return std::nullopt;
}

// The document parasite of image: false with *error when it is there but damaged; *doc empty
// when there is none.
bool ReadDocument(gint32 image, std::optional<Document>* doc, std::string* error) {
    GimpParasite* parasite = gimp_image_get_parasite(image, kParasiteName);
    if (parasite == nullptr)
        return true;
    const auto* data = static_cast<const uint8_t*>(gimp_parasite_data(parasite));
    const std::vector<uint8_t> bytes(data, data + gimp_parasite_data_size(parasite));
    gimp_parasite_free(parasite);
    std::string why;
    *doc = DecodeDocument(bytes, &why);
    if (!*doc) {
        *error = Printf(_("the image's Kinorelle document information is damaged (%s); open the original .krl file "
                          "again"),
                        why.c_str());
        return false;
    }
    return true;
}

// The rate of a new sequence, asked for with initial offered; nothing when the person cancels.
std::optional<int16_t> AskRate(int16_t initial, size_t frames, gint width, gint height) {
    GtkWidget* dialog = gimp_export_dialog_new(_("Kinorelle sequence"), "file-krl", kSaveProc);
    GtkWidget* box = gtk_vbox_new(FALSE, 12);
    gtk_container_set_border_width(GTK_CONTAINER(box), 12);
    gtk_box_pack_start(GTK_BOX(gimp_export_dialog_get_content_area(dialog)), box, TRUE, TRUE, 0);
    const std::string what = Printf(g_dngettext(GETTEXT_PACKAGE, "%zu layer becomes a sequence of %zu frame of %d x %d.",
                                                "%zu layers become a sequence of %zu frames of %d x %d.", frames),
                                    frames, frames, width, height);
    GtkWidget* label = gtk_label_new(what.c_str());
    gtk_misc_set_alignment(GTK_MISC(label), 0.0f, 0.5f);
    gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
    GtkWidget* row = gtk_hbox_new(FALSE, 6);
    gtk_box_pack_start(GTK_BOX(box), row, FALSE, FALSE, 0);
    GtkWidget* rateLabel = gtk_label_new_with_mnemonic(_("_Frames per second:"));
    gtk_box_pack_start(GTK_BOX(row), rateLabel, FALSE, FALSE, 0);
    GtkWidget* spin = gtk_spin_button_new_with_range(1, kMaxRate, 1);
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(spin), initial);
    gtk_entry_set_activates_default(GTK_ENTRY(spin), TRUE);
    gtk_label_set_mnemonic_widget(GTK_LABEL(rateLabel), spin);
    gtk_box_pack_start(GTK_BOX(row), spin, FALSE, FALSE, 0);
    gtk_widget_show_all(dialog);
    const bool ok = gimp_dialog_run(GIMP_DIALOG(dialog)) == GTK_RESPONSE_OK;
    const auto rate = static_cast<int16_t>(gtk_spin_button_get_value_as_int(GTK_SPIN_BUTTON(spin)));
    gtk_widget_destroy(dialog);
    if (!ok)
        return std::nullopt;
    return rate;
}

// The module's save of source into filename, with doc's revert block and nudge distances.
bool Write(const Document& doc, const Grid& grid, ExportSource& source, const std::string& filename,
           std::string* error) {
    std::unique_ptr<krl::PluginEntry> module = FindModule(error);
    if (!module)
        return false;
    if (!module->registration.Writes()) {
        *error = _("the Kinorelle format module does not write files");
        return false;
    }
    if (source.Width() > 32767 || source.Height() > 32767) {
        *error = Printf(_("not exported: the image is %d x %d pixels, more than a Kinorelle grid can be"),
                        source.Width(), source.Height());
        return false;
    }
    SafeFile out(filename);
    if (!out.Create()) {
        *error = Printf(_("not exported: %s"), out.error().c_str());
        return false;
    }
    gchar* shown = g_filename_display_basename(filename.c_str());
    gimp_progress_init_printf(_("Exporting '%s'"), shown);
    g_free(shown);

    krl::Host host;
    host.SetEntry(module->module->entry());
    host.AdoptRevert(doc.revert);
    host.hostProc().nudge[0] = doc.nudge[0];
    host.hostProc().nudge[1] = doc.nudge[1];
    host.abortHook = [&source] { return source.failed(); };
    WireProgress(host);
    const KeptModuleMessage message;
    const krl::Outcome outcome = host.Save(out.fd(), source);
    if (source.failed()) {
        *error = Printf(_("not exported: %s"), source.error().c_str());
        return false;
    }
    if (outcome.result == resultCanceled) {
        *error = Printf(_("not exported: the Kinorelle format module refused the image: its size, mode or channels "
                          "(%d x %d, %d channels of %d bits) differ from the sequence it was opened from (%d x %d, "
                          "RGB with alpha, 8 bits)"),
                        source.Width(), source.Height(), source.Planes(), source.Depth(), grid.ImageWidth(),
                        grid.ImageHeight());
        if (!message.text().empty())
            *error += Printf(_(". The module says: %s"), message.text().c_str());
        return false;
    }
    if (outcome.result != resultOk) {
        *error = Printf(_("not exported: %s"), krl::ResultText(outcome.result).c_str());
        return false;
    }
    if (!out.Commit()) {
        *error = Printf(_("not exported: %s"), out.error().c_str());
        return false;
    }
    gimp_progress_update(1.0);
    return true;
}

// Back into the sequence the image was opened from.
GimpPDBStatusType ExportOpened(gint32 image, const Document& doc, const std::string& filename, std::string* error) {
    std::string why;
    const std::optional<Grid> grid = Grid::Of(doc.revert, &why);
    if (!grid) {
        *error = Printf(_("the image's Kinorelle document information describes no sequence: %s"), why.c_str());
        return GIMP_PDB_EXECUTION_ERROR;
    }
    std::unique_ptr<ExportSource> source;
    if (doc.arrangement == Arrangement::layers) {
        auto layers = std::make_unique<LayersSource>();
        if (!layers->Prepare(image, *grid, &why)) {
            *error = Printf(_("not exported: %s"), why.c_str());
            return GIMP_PDB_EXECUTION_ERROR;
        }
        source = std::move(layers);
    } else {
        auto composite = std::make_unique<CompositeSource>();
        if (!composite->Prepare(image, &why)) {
            *error = Printf(_("not exported: %s"), why.c_str());
            return GIMP_PDB_EXECUTION_ERROR;
        }
        source = std::move(composite);
    }
    return Write(doc, *grid, *source, filename, error) ? GIMP_PDB_SUCCESS : GIMP_PDB_EXECUTION_ERROR;
}

// A new sequence of the image's layers.
GimpPDBStatusType ExportNew(GimpRunMode mode, gint32 image, const std::string& filename, std::string* error) {
    const std::vector<gint32> layers = LayersBottomFirst(image);
    const gint width = gimp_image_width(image), height = gimp_image_height(image);
    if (layers.empty()) {
        *error = _("not exported: the image has no layers, so there are no frames");
        return GIMP_PDB_EXECUTION_ERROR;
    }
    std::vector<std::string> names;
    for (gint32 layer : layers)
        names.push_back(NameOf(layer));
    const std::optional<int16_t> named = RateOfLayerNames(names);
    int16_t fps = named.value_or(kDefaultRate);
    SavedValues saved;
    if (mode == GIMP_RUN_INTERACTIVE) {
        gimp_get_data(kSaveProc, &saved);
        const std::optional<int16_t> asked = AskRate(fps, layers.size(), width, height);
        if (!asked)
            return GIMP_PDB_CANCEL;
        fps = *asked;
        saved.framesPerSec = fps;
        gimp_set_data(kSaveProc, &saved, sizeof saved);
    } else if (mode == GIMP_RUN_WITH_LAST_VALS && !named && gimp_get_data(kSaveProc, &saved) &&
               saved.framesPerSec >= 1 && saved.framesPerSec <= kMaxRate) {
        fps = saved.framesPerSec;
    }
    if (height > kMaxFrameLines) {
        *error = Printf(_("not exported: the image is %d lines high; a Kinorelle frame is at most %d"), height,
                        kMaxFrameLines);
        return GIMP_PDB_EXECUTION_ERROR;
    }
    Document doc;
    doc.revert = NewSequenceRevert(static_cast<int16_t>(width), static_cast<int16_t>(height),
                                   static_cast<int32_t>(layers.size()), fps);
    std::string why;
    const std::optional<Grid> grid = Grid::Of(doc.revert, &why);
    if (!grid) {
        *error = Printf(_("not exported: %zu frames of %d x %d: %s"), layers.size(), width, height, why.c_str());
        return GIMP_PDB_EXECUTION_ERROR;
    }
    LayersSource source;
    if (!source.PrepareNew(image, *grid, &why)) {
        *error = Printf(_("not exported: %s"), why.c_str());
        return GIMP_PDB_EXECUTION_ERROR;
    }
    return Write(doc, *grid, source, filename, error) ? GIMP_PDB_SUCCESS : GIMP_PDB_EXECUTION_ERROR;
}

} // namespace

std::optional<int16_t> RateOfLayerNames(const std::vector<std::string>& names) {
    std::map<int64_t, int> count;
    std::optional<int64_t> best;
    for (const std::string& name : names) {
        const std::optional<int64_t> ms = DelayOfName(name);
        if (!ms || *ms <= 0)
            continue;
        const int n = ++count[*ms];
        if (!best || n > count[*best])
            best = *ms;
    }
    if (!best)
        return std::nullopt;
    return static_cast<int16_t>(std::clamp<int64_t>((1000 + *best / 2) / *best, 1, kMaxRate));
}

GimpPDBStatusType Export(GimpRunMode mode, gint32 image, gint32 drawable, const std::string& filename,
                         std::string* error) {
    std::optional<Document> doc;
    if (!ReadDocument(image, &doc, error))
        return GIMP_PDB_EXECUTION_ERROR;
    ExportCopy copy;
    if (mode == GIMP_RUN_INTERACTIVE || mode == GIMP_RUN_WITH_LAST_VALS) {
        gimp_ui_init("file-krl", FALSE);
        // What the module takes: RGB with alpha; frames as layers unless the image is the grid.
        int capabilities = GIMP_EXPORT_CAN_HANDLE_RGB | GIMP_EXPORT_CAN_HANDLE_ALPHA | GIMP_EXPORT_NEEDS_ALPHA;
        if (!doc || doc->arrangement == Arrangement::layers)
            capabilities |= GIMP_EXPORT_CAN_HANDLE_LAYERS;
        const GimpExportReturn answer = gimp_export_image(&image, &drawable, _("Kinorelle sequence"),
                                                          static_cast<GimpExportCapabilities>(capabilities));
        if (answer == GIMP_EXPORT_CANCEL)
            return GIMP_PDB_CANCEL;
        if (answer == GIMP_EXPORT_EXPORT)
            copy.image = image;
    }
    return doc ? ExportOpened(image, *doc, filename, error) : ExportNew(mode, image, filename, error);
}

} // namespace krlgimp
