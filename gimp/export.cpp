// Exporting: the document parasite says which sequence the image belongs to, the sources
// hand the module the grid's pixels, and the file replaces the target only when whole.
#include "export.h"

#include <memory>

#include "grid.h"
#include "layer_pixels.h"
#include "plugin.h"
#include "results.h"
#include "safe_file.h"

namespace krlgimp {


bool Export(gint32 image, const std::string& filename, std::string* error) {
    GimpParasite* parasite = gimp_image_get_parasite(image, kParasiteName);
    if (parasite == nullptr) {
        *error = "this image was not opened from a Kinorelle file, so there is no sequence to export it into; open the "
                 "original .krl file, bring your changes into that image and export it";
        return false;
    }
    const auto* data = static_cast<const uint8_t*>(gimp_parasite_data(parasite));
    const std::vector<uint8_t> bytes(data, data + gimp_parasite_data_size(parasite));
    gimp_parasite_free(parasite);
    std::string why;
    const std::optional<Document> doc = DecodeDocument(bytes, &why);
    if (!doc) {
        *error = "the image's Kinorelle document information is damaged (" + why +
                 "); open the original .krl file again";
        return false;
    }
    const std::optional<Grid> grid = Grid::Of(doc->revert, &why);
    if (!grid) {
        *error = "the image's Kinorelle document information describes no sequence: " + why;
        return false;
    }
    std::unique_ptr<krl::PluginEntry> module = FindModule(error);
    if (!module)
        return false;
    if (!module->registration.Writes()) {
        *error = "the Kinorelle format module does not write files";
        return false;
    }

    std::unique_ptr<ExportSource> source;
    if (doc->arrangement == Arrangement::layers) {
        auto layers = std::make_unique<LayersSource>();
        if (!layers->Prepare(image, *grid, &why)) {
            *error = "not exported: " + why;
            return false;
        }
        source = std::move(layers);
    } else {
        auto composite = std::make_unique<CompositeSource>();
        if (!composite->Prepare(image, &why)) {
            *error = "not exported: " + why;
            return false;
        }
        source = std::move(composite);
    }
    if (source->Width() > 32767 || source->Height() > 32767) {
        *error = "not exported: the image is " + std::to_string(source->Width()) + " x " +
                 std::to_string(source->Height()) + " pixels, more than a Kinorelle grid can be";
        return false;
    }

    SafeFile out(filename);
    if (!out.Create()) {
        *error = "not exported: " + out.error();
        return false;
    }
    gchar* shown = g_filename_display_basename(filename.c_str());
    gimp_progress_init_printf("Exporting '%s'", shown);
    g_free(shown);

    krl::Host host;
    host.SetEntry(module->module->entry());
    host.AdoptRevert(doc->revert);
    host.hostProc().nudge[0] = doc->nudge[0];
    host.hostProc().nudge[1] = doc->nudge[1];
    host.abortHook = [&source] { return source->failed(); };
    WireProgress(host);
    const krl::Outcome outcome = host.Save(out.fd(), *source);
    if (source->failed()) {
        *error = "not exported: " + source->error();
        return false;
    }
    if (outcome.result == resultCanceled) {
        *error = "not exported: the Kinorelle format module refused the image: its size, mode or channels (" +
                 std::to_string(source->Width()) + " x " + std::to_string(source->Height()) + ", " +
                 std::to_string(source->Planes()) + " channels of " + std::to_string(source->Depth()) +
                 " bits) differ from the sequence it was opened from (" + std::to_string(grid->ImageWidth()) + " x " +
                 std::to_string(grid->ImageHeight()) + ", RGB with alpha, 8 bits)";
        return false;
    }
    if (outcome.result != resultOk) {
        *error = "not exported: " + krl::ResultText(outcome.result);
        return false;
    }
    if (!out.Commit()) {
        *error = "not exported: " + out.error();
        return false;
    }
    gimp_progress_update(1.0);
    return true;
}

} // namespace krlgimp
