// Opening a sequence: the module reads it through the host library, the sink puts its cells
// into GIMP's layers, and the document goes with the image as a parasite. The thumbnail is the
// same open stopped as soon as the first frame has arrived.
#include "load.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "i18n.h"
#include "layer_pixels.h"
#include "plugin.h"
#include "results.h"

namespace krlgimp {

namespace {

// The file opened for reading, closed when it goes.
class Input {
public:
    ~Input() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool Open(const std::string& filename, std::string* error) {
        fd_ = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            *error = Printf(_("cannot open the file: %s"), std::strerror(errno));
            return false;
        }
        struct stat st {};
        if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
            *error = _("not a regular file");
            return false;
        }
        return true;
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

} // namespace

gint32 Load(const std::string& filename, Arrangement arrangement, std::string* error) {
    std::unique_ptr<krl::PluginEntry> module = FindModule(error);
    if (!module)
        return -1;
    Input in;
    if (!in.Open(filename, error))
        return -1;
    gchar* shown = g_filename_display_basename(filename.c_str());
    gimp_progress_init_printf(_("Opening '%s'"), shown);
    g_free(shown);

    krl::Host host;
    host.SetEntry(module->module->entry());
    LoadSink sink(host, arrangement);
    host.abortHook = [&sink] { return sink.failed(); };
    WireProgress(host);
    const krl::Outcome outcome = host.Open(in.fd(), sink);
    if (sink.failed()) {
        *error = Printf(_("cannot open: %s"), sink.error().c_str());
        return -1;
    }
    if (outcome.result != resultOk) {
        *error = Printf(_("cannot open: %s"), krl::ResultText(outcome.result).c_str());
        return -1;
    }
    if (arrangement == Arrangement::layers && sink.MissingFrames() > 0) {
        *error = Printf(_("cannot open: the module delivered no pixels for %d frames"), sink.MissingFrames());
        return -1;
    }
    Document doc;
    doc.revert = host.RevertBytes();
    if (doc.revert.size() != kRevertBytes) {
        *error = Printf(_("cannot open: the module kept %zu bytes of document information, not %zu"),
                        doc.revert.size(), kRevertBytes);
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
        *error = _("cannot open: GIMP refused to keep the document information with the image");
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

Thumbnail LoadThumbnail(const std::string& filename, gint size, std::string* error) {
    Thumbnail out;
    std::unique_ptr<krl::PluginEntry> module = FindModule(error);
    if (!module)
        return out;
    Input in;
    if (!in.Open(filename, error))
        return out;
    krl::Host host;
    host.SetEntry(module->module->entry());
    LoadSink sink(host, Arrangement::layers);
    // Stopped once the first frame is there: the rest of the file is never read.
    host.abortHook = [&sink] { return sink.failed() || sink.FrameArrived(0); };
    const krl::Outcome outcome = host.Open(in.fd(), sink);
    if (sink.failed()) {
        *error = Printf(_("cannot open: %s"), sink.error().c_str());
        return out;
    }
    if (!sink.FrameArrived(0) || !sink.grid()) {
        *error = Printf(_("cannot open: %s"),
                        krl::ResultText(outcome.result == resultOk ? int16{errReadFailed} : outcome.result).c_str());
        return out;
    }
    sink.End({});
    const Grid& grid = *sink.grid();
    out.width = grid.ImageWidth();
    out.height = grid.ImageHeight();
    // The frame scaled to fit size x size, never enlarged.
    const gint w = grid.width, h = grid.cellHeight, side = std::max(size, 1);
    if (w > side || h > side) {
        const gint sw = w >= h ? side : std::max<gint>(1, static_cast<gint>(int64_t{w} * side / h));
        const gint sh = w >= h ? std::max<gint>(1, static_cast<gint>(int64_t{h} * side / w)) : side;
        gimp_image_scale(sink.image(), sw, sh);
    }
    out.image = sink.Release();
    return out;
}

} // namespace krlgimp
