// Opening a sequence: the module reads it through the host library, the sink puts its cells
// into GIMP's layers, and the document goes with the image as a parasite.
#include "load.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "layer_pixels.h"
#include "plugin.h"
#include "results.h"

namespace krlgimp {


// The sequence at filename as a GIMP image, or -1 with the reason in *error.
gint32 Load(const std::string& filename, Arrangement arrangement, std::string* error) {
    std::unique_ptr<krl::PluginEntry> module = FindModule(error);
    if (!module)
        return -1;
    const int fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = std::string("cannot open the file: ") + std::strerror(errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *error = "not a regular file";
        return -1;
    }
    gchar* shown = g_filename_display_basename(filename.c_str());
    gimp_progress_init_printf("Opening '%s'", shown);
    g_free(shown);

    krl::Host host;
    host.SetEntry(module->module->entry());
    LoadSink sink(host, arrangement);
    host.abortHook = [&sink] { return sink.failed(); };
    WireProgress(host);
    const krl::Outcome outcome = host.Open(fd, sink);
    ::close(fd);
    if (sink.failed()) {
        *error = "cannot open: " + sink.error();
        return -1;
    }
    if (outcome.result != resultOk) {
        *error = "cannot open: " + krl::ResultText(outcome.result);
        return -1;
    }
    if (arrangement == Arrangement::layers && sink.MissingFrames() > 0) {
        *error = "cannot open: the module delivered no pixels for " + std::to_string(sink.MissingFrames()) + " frames";
        return -1;
    }
    Document doc;
    doc.revert = host.RevertBytes();
    if (doc.revert.size() != kRevertBytes) {
        *error = "cannot open: the module kept " + std::to_string(doc.revert.size()) +
                 " bytes of document information, not " + std::to_string(kRevertBytes);
        return -1;
    }
    doc.nudge = {host.hostProc().nudge[0], host.hostProc().nudge[1]};
    doc.arrangement = arrangement;
    const gint32 image = sink.image();
    const std::vector<uint8_t> bytes = EncodeDocument(doc);
    GimpParasite* parasite = gimp_parasite_new(kParasiteName, GIMP_PARASITE_PERSISTENT,
                                               static_cast<guint32>(bytes.size()), bytes.data());
    const bool attached = gimp_image_attach_parasite(image, parasite);
    gimp_parasite_free(parasite);
    if (!attached) {
        *error = "cannot open: GIMP refused to keep the document information with the image";
        return -1;
    }
    // The grid's pitch: one cell and its gap across, one cell down.
    if (arrangement == Arrangement::grid && doc.nudge[0] > 0 && doc.nudge[1] > 0) {
        gimp_image_grid_set_spacing(image, doc.nudge[1] / 65536.0, doc.nudge[0] / 65536.0);
        gimp_image_grid_set_offset(image, 0, 0);
    }
    gimp_image_set_filename(image, filename.c_str());
    gimp_progress_update(1.0);
    return sink.Release();
}

} // namespace krlgimp
