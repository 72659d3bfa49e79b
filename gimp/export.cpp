// Exporting: the document parasite says which sequence the image belongs to (or, without one,
// the layers make a new sequence whose revert block the plug-in builds), the sources hand the
// module the grid's pixels, and the file replaces the target only when whole.
#include "export.h"

#include <memory>
#include <optional>

#include "boxes.h"
#include "document/document.h"
#include "frame_names.h"
#include "gimp_ui_api.h"
#include "i18n.h"
#include "layer_pixels.h"
#include "base/quote.h"
#include "hostlib/results.h"
#include "hostlib/safe_output.h"
#include "document/sequence.h"

namespace krlgimp {

namespace {

// The last values are kept under the procedure's newest version, whichever version ran.
constexpr char kSaveProc[] = "file-krl-save2";
constexpr int16_t kDefaultRate = 25;

// The rate chosen in the last interactive export of a new sequence.
struct SavedValues {
    int16_t framesPerSec = kDefaultRate;
};

// The rate of the last interactive export, when there was one.
std::optional<int16_t> LastRate() {
    SavedValues saved;
    if (gimp_get_data_size(kSaveProc) != sizeof saved || !gimp_get_data(kSaveProc, &saved) ||
        saved.framesPerSec < 1 || saved.framesPerSec > kMaxFrameRate)
        return std::nullopt;
    return saved.framesPerSec;
}

// Deletes the copy GIMP's export dialog made.
class ExportCopy {
public:
    // An image of -1 means that no copy was made. Export fills it in only when GIMP answers that
    // it exported a copy, so the image the person is working on is not deleted here.
    ~ExportCopy() {
        if (image != -1)
            gimp_image_delete(image);
    }
    gint32 image = -1;
};

// GIMP hands over a newly allocated name, which is freed here; a null name gives an empty string.
std::string NameOf(gint32 item) {
    gchar* name = gimp_item_get_name(item);
    std::string out = name != nullptr ? name : "";
    g_free(name);
    return out;
}

Status NotExported(const std::string& why) { return Status::Failed(Printf(_("not exported: %s"), why.c_str())); }

// The document parasite of image: nothing when there is none; refused when it is there but
// damaged.
Expected<std::optional<krldoc::Document>> ReadDocument(gint32 image) {
    // The parasite's data belongs to the parasite, so the bytes are copied out before
    // gimp_parasite_free. Having no parasite is a normal result, an empty optional inside a
    // success, and is kept apart from a damaged one, which is a failed status.
    GimpParasite* parasite = gimp_image_get_parasite(image, krldoc::kParasiteName);
    if (parasite == nullptr)
        return std::optional<krldoc::Document>();
    const auto* data = static_cast<const uint8_t*>(gimp_parasite_data(parasite));
    const std::vector<uint8_t> bytes(data, data + gimp_parasite_data_size(parasite));
    gimp_parasite_free(parasite);
    Expected<krldoc::Document> doc = krldoc::DecodeParasite(bytes);
    if (!doc)
        return Status::Failed(Printf(_("the image's Kinorelle document information is damaged (%s); open the original "
                                       ".krl file again"),
                                     doc.status().text().c_str()));
    return std::optional<krldoc::Document>(std::move(*doc));
}

// The rate of a new sequence, asked for with initial offered; nothing when the person cancels.
std::optional<int16_t> AskRate(int16_t initial, size_t frames, gint width, gint height) {
    GtkWidget* dialog = gimp_export_dialog_new(_("Kinorelle"), "file-krl", kSaveProc);
    GtkWidget* box = gtk_vbox_new(FALSE, 12);
    gtk_container_set_border_width(GTK_CONTAINER(box), 12);
    gtk_box_pack_start(GTK_BOX(gimp_export_dialog_get_content_area(dialog)), box, TRUE, TRUE, 0);
    const std::string what = Printf(g_dngettext(GETTEXT_PACKAGE, "%zu layer becomes a sequence of %zu frame of %d × %d pixels.",
                                                "%zu layers become a sequence of %zu frames of %d × %d pixels.", frames),
                                    frames, frames, width, height);
    GtkWidget* label = gtk_label_new(what.c_str());
    gtk_misc_set_alignment(GTK_MISC(label), 0.0f, 0.5f);
    gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
    GtkWidget* row = gtk_hbox_new(FALSE, 6);
    gtk_box_pack_start(GTK_BOX(box), row, FALSE, FALSE, 0);
    GtkWidget* rateLabel = gtk_label_new_with_mnemonic(_("_Frames per second:"));
    gtk_box_pack_start(GTK_BOX(row), rateLabel, FALSE, FALSE, 0);
    GtkWidget* spin = gtk_spin_button_new_with_range(1, kMaxFrameRate, 1);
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

// The module's save of source into out, with doc's revert block and nudge distances.
Status Write(const krldoc::Document& doc, const krldoc::Sequence& sequence, ExportSource& source,
             krl::SafeOutput& out, const std::string& filename) {
    const Expected<krl::Catalog> modules = FindModules();
    if (!modules)
        return modules.status();
    const krl::PluginEntry& module = *modules->FirstReader();
    if (!module.registration.Writes())
        return Status::Failed(_("the Kinorelle format module does not write files"));
    if (source.Width() > krl::kMaxImageDimension || source.Height() > krl::kMaxImageDimension)
        return Status::Failed(Printf(_("not exported: the image is %d x %d pixels, more than a Kinorelle grid can be"),
                                     source.Width(), source.Height()));
    if (Status s = out.Create(); !s.ok())
        return NotExported(s.text());
    gchar* shown = g_filename_display_basename(filename.c_str());
    gimp_progress_init_printf(_("Exporting '%s'"), krl::OneLine(shown).c_str());
    g_free(shown);

    krl::Host host;
    host.SetEntry(module.module->entry());
    host.AdoptDocument(doc.revert, doc.nudge);
    host.abortHook = [&source] { return source.failed(); };
    WireProgress(host);
    const KeptModuleMessage message;
    const krl::Outcome outcome = host.Save(out.moduleHandle(), source);
    if (source.failed())
        return NotExported(source.status().text());
    if (outcome.result == resultCanceled) {
        std::string text = Printf(_("not exported: the Kinorelle format module refused the image: its size, mode or "
                                    "channels (%d x %d, %d channels of %d bits) differ from the sequence it was opened "
                                    "from (%d x %d, RGB with alpha, 8 bits)"),
                                  source.Width(), source.Height(), source.Planes(), source.Depth(),
                                  static_cast<int>(sequence.ImageWidth()), static_cast<int>(sequence.ImageHeight()));
        if (!message.text().empty())
            text += Printf(_(". The module says: %s"), message.text().c_str());
        return Status::Failed(text);
    }
    if (outcome.result != resultOk)
        return NotExported(krl::ResultText(outcome.result));
    if (Status s = out.Commit(); !s.ok()) {
        if (!out.committed())
            return NotExported(s.text());
        // The file is in place: only a crash before the folder reaches the disk can lose it.
        return Status::Failed(Printf(_("%s: written, but the folder's sync failed (%s): the file may not "
                                       "survive a crash"),
                                     krl::QuoteName(filename).c_str(), out.syncError().c_str()));
    }
    gimp_progress_update(1.0);
    return {};
}

// Back into the sequence the image was opened from.
Status ExportOpened(gint32 image, const krldoc::Document& doc, krl::SafeOutput& out, const std::string& filename) {
    // The geometry comes from the stored revert block, not from the image, whose size may have
    // changed since it was opened.
    const Expected<krldoc::Sequence> sequence = krldoc::SequenceFromRevert(doc.revert);
    if (!sequence)
        return Status::Failed(Printf(_("the image's Kinorelle document information describes no sequence: %s"),
                                     sequence.status().text().c_str()));
    std::unique_ptr<ExportSource> source;
    // The arrangement recorded at opening picks the source. Frame layers need the sequence to find
    // their places in the grid, while a grid image is taken as its visible composite. Prepare is
    // called on the concrete type because its arguments differ, and the result is then moved to
    // the common base pointer.
    if (doc.arrangement == krldoc::Arrangement::layers) {
        auto layers = std::make_unique<LayersSource>();
        if (Status s = layers->Prepare(image, *sequence); !s.ok())
            return NotExported(s.text());
        source = std::move(layers);
    } else {
        auto composite = std::make_unique<CompositeSource>();
        if (Status s = composite->Prepare(image); !s.ok())
            return NotExported(s.text());
        source = std::move(composite);
    }
    return Write(doc, *sequence, *source, out, filename);
}

// A new sequence of the image's layers, at rate when one is given, else at the rate the
// layers' names give (or the one offered in the dialog).
Status ExportNew(GimpRunMode mode, gint32 image, std::optional<int16_t> rate, krl::SafeOutput& out,
                 const std::string& filename) {
    const std::vector<gint32> layers = LayersBottomFirst(image);
    const gint width = gimp_image_width(image), height = gimp_image_height(image);
    if (layers.empty())
        return NotExported(_("the image has no layers, so there are no frames"));
    std::vector<std::string> names;
    for (gint32 layer : layers)
        names.push_back(NameOf(layer));
    const std::optional<int16_t> named = RateOfLayerNames(names, kMaxFrameRate);
    int16_t fps = rate.value_or(named.value_or(kDefaultRate));
    if (mode == GIMP_RUN_INTERACTIVE) {
        // The names' delays belong to this image; without them the rate chosen last is offered.
        const std::optional<int16_t> asked =
            AskRate(rate ? *rate : named ? *named : LastRate().value_or(kDefaultRate), layers.size(), width, height);
        if (!asked)
            return Status::Stopped(_("the export was cancelled"));
        fps = *asked;
        const SavedValues saved{fps};
        gimp_set_data(kSaveProc, &saved, sizeof saved);
    } else if (mode == GIMP_RUN_WITH_LAST_VALS && !rate && !named) {
        fps = LastRate().value_or(kDefaultRate);
    }
    const Expected<krldoc::Document> doc =
        krldoc::NewSequenceDocument(width, height, static_cast<int32>(layers.size()), fps);
    if (!doc)
        return NotExported(Printf(_("%zu frames of %d x %d: %s"), layers.size(), width, height,
                                  doc.status().text().c_str()));
    const Expected<krldoc::Sequence> sequence = krldoc::SequenceFromRevert(doc->revert);
    if (!sequence)
        return NotExported(Printf(_("%zu frames of %d x %d: %s"), layers.size(), width, height,
                                  sequence.status().text().c_str()));
    LayersSource source;
    if (Status s = source.PrepareNew(image, *sequence); !s.ok())
        return NotExported(s.text());
    if (Status s = Write(*doc, *sequence, source, out, filename); !s.ok())
        return s;
    // GIMP's animations give each frame its own delay; a sequence has one rate for all.
    const std::vector<int64_t> delays = DelaysOfLayerNames(names);
    if (delays.size() > 1) {
        std::string listed;
        for (int64_t ms : delays)
            listed += (listed.empty() ? "" : ", ") + Printf(_("%lld ms"), static_cast<long long>(ms));
        g_message(_("The layers' frame delays differ (%s), but a Kinorelle sequence has one frame rate. It was "
                    "exported at %d frames per second (%d ms a frame)."),
                  listed.c_str(), fps, static_cast<int>(FrameMilliseconds(fps)));
    }
    return {};
}

// Whether image, opened from doc's sequence, has since been changed in a way no export back
// into that sequence can take: converted to another mode or precision, or given another size.
bool ChangedSinceOpened(gint32 image, const krldoc::Document& doc) {
    const Expected<krldoc::Sequence> sequence = krldoc::SequenceFromRevert(doc.revert);
    if (!sequence)
        return false; // ExportOpened says what is wrong with it
    const bool layers = doc.arrangement == krldoc::Arrangement::layers;
    const int64_t width = layers ? sequence->width : sequence->ImageWidth();
    const int64_t height = layers ? sequence->FrameHeight() : sequence->ImageHeight();
    return gimp_image_base_type(image) != GIMP_RGB || gimp_image_get_precision(image) != GIMP_PRECISION_U8_GAMMA ||
           gimp_image_width(image) != width || gimp_image_height(image) != height;
}

} // namespace

Status Export(GimpRunMode mode, gint32 image, gint32 drawable, const std::string& filename,
              std::optional<int16_t> rate) {
    // GIMP offers no way to force a replacement: a refusal here is final.
    krl::SafeOutput out(filename, krl::Replacer{"krl", ""});
    if (Status s = out.CheckTarget(false); !s.ok())
        return NotExported(s.text());
    Expected<std::optional<krldoc::Document>> doc = ReadDocument(image);
    if (!doc)
        return doc.status();
    if (*doc && ChangedSinceOpened(image, **doc)) {
        g_message(_("The image's mode or size has changed since it was opened from a Kinorelle sequence, so it "
                    "is exported as a new sequence."));
        doc->reset();
    }
    ExportCopy copy;
    if (mode == GIMP_RUN_INTERACTIVE || mode == GIMP_RUN_WITH_LAST_VALS) {
        gimp_ui_init("file-krl", FALSE);
        // What the module takes: RGB with alpha; frames as layers unless the image is the grid.
        int capabilities = GIMP_EXPORT_CAN_HANDLE_RGB | GIMP_EXPORT_CAN_HANDLE_ALPHA | GIMP_EXPORT_NEEDS_ALPHA;
        if (!*doc || (*doc)->arrangement == krldoc::Arrangement::layers)
            capabilities |= GIMP_EXPORT_CAN_HANDLE_LAYERS;
        const GimpExportReturn answer = gimp_export_image(&image, &drawable, _("Kinorelle"),
                                                          static_cast<GimpExportCapabilities>(capabilities));
        if (answer == GIMP_EXPORT_CANCEL)
            return Status::Stopped(_("the export was cancelled"));
        if (answer == GIMP_EXPORT_EXPORT)
            copy.image = image;
    }
    return *doc ? ExportOpened(image, **doc, out, filename) : ExportNew(mode, image, rate, out, filename);
}

} // namespace krlgimp
