// Opening a sequence: the file is checked against its trailer first (file_end.h), the module
// reads it through the host library, the sink puts its cells into GIMP's layers, and the
// document goes with the image as a parasite. The thumbnail is the same open stopped as soon
// as the first frame has arrived.
#include "load.h"

#include <algorithm>
#include <array>
#include <vector>

#include "document/file_end.h"
#include "i18n.h"
#include "base/input_file.h"
#include "layer_pixels.h"
#include "base/quote.h"
#include "hostlib/results.h"
#include "document/sequence.h"

namespace krlgimp {

namespace {

Status CannotOpen(const std::string& why) { return Status::Failed(Printf(_("cannot open: %s"), why.c_str())); }

// The file to hand the module and its end, read once (file_end.h). Refused before the module
// sees it only when it is not a regular file (a named pipe would keep the open waiting) or when
// it cannot hold the frames needed of a trailer the module accepts (a few bytes can claim
// frames of gigabytes, which the module would borrow a buffer for before it finds them
// missing); a trailer the module refuses is the module's to refuse.
struct OpenedSequence {
    krl::InputFile file;
    Expected<krldoc::FileEnd> end = Status::Failed("not read");
};

Expected<OpenedSequence> OpenSequence(const std::string& filename, krldoc::FramesNeeded needed) {
    Expected<krl::InputFile> in = krl::OpenInputFile(filename);
    if (!in)
        return CannotOpen(in.status().text());
    Expected<krldoc::FileEnd> end = krldoc::ReadFileEnd(in->fd());
    OpenedSequence sequence{std::move(*in), std::move(end)};
    if (Status s = krldoc::CheckBeforeModule(sequence.end, needed); !s.ok())
        return CannotOpen(s.text());
    return sequence;
}

// Why the module failed the open with result: with the module's refusal of the trailer in
// RefusalReason's words, where its result only says that it cannot read the file.
Status ModuleFailed(const OpenedSequence& sequence, int16 result) {
    const std::string why = krldoc::TrailerRefusal(sequence.end);
    return CannotOpen(why.empty() ? krl::ResultText(result) : std::string(krldoc::kModuleRefusesIt) + why);
}

// GIMP's default grid spacing as nudge distances, vertical first: the module keeps the host's
// own distance along an axis with a single cell, so such an image gets GIMP's usual grid there.
std::array<Fixed, 2> GimpGridDistances() {
    std::array<Fixed, 2> nudge{0, 0};
    const gint32 probe = gimp_image_new(1, 1, GIMP_RGB);
    if (probe == -1)
        return nudge;
    gdouble x = 0, y = 0;
    if (gimp_image_grid_get_spacing(probe, &x, &y))
        nudge = {static_cast<Fixed>(y * krldoc::kOnePixel), static_cast<Fixed>(x * krldoc::kOnePixel)};
    gimp_image_delete(probe);
    return nudge;
}

} // namespace

Expected<gint32> Load(const std::string& filename, krldoc::Arrangement arrangement) {
    const Expected<krl::Catalog> modules = FindModules();
    if (!modules)
        return modules.status();
    const Expected<OpenedSequence> in = OpenSequence(filename, krldoc::FramesNeeded::all);
    if (!in)
        return in.status();
    gchar* shown = g_filename_display_basename(filename.c_str());
    gimp_progress_init_printf(_("Opening '%s'"), krl::OneLine(shown).c_str());
    g_free(shown);

    krl::Host host;
    host.SetEntry(modules->FirstReader()->module->entry());
    const std::array<Fixed, 2> spacing = GimpGridDistances();
    host.hostProc().nudge[0] = spacing[0];
    host.hostProc().nudge[1] = spacing[1];
    LoadSink sink(arrangement);
    host.abortHook = [&sink] { return sink.failed(); };
    WireProgress(host);
    const krl::Outcome outcome = host.Open(in->file.fd(), sink);
    if (sink.failed())
        return CannotOpen(sink.status().text());
    if (outcome.result != resultOk)
        return ModuleFailed(*in, outcome.result);
    if (arrangement == krldoc::Arrangement::layers && sink.MissingFrames() > 0)
        return CannotOpen(Printf(_("the module delivered no pixels for %d frames"), sink.MissingFrames()));
    if (!sink.document())
        return CannotOpen(_("the module ended the open without its document information"));
    const krldoc::Document& doc = *sink.document();
    const gint32 image = sink.image();
    const std::vector<uint8_t> bytes = krldoc::EncodeParasite(doc);
    GimpParasite* parasite = gimp_parasite_new(krldoc::kParasiteName, GIMP_PARASITE_PERSISTENT,
                                               static_cast<guint32>(bytes.size()), bytes.data());
    const bool attached = gimp_image_attach_parasite(image, parasite);
    gimp_parasite_free(parasite);
    if (!attached)
        return CannotOpen(_("GIMP refused to keep the document information with the image"));
    // The grid's pitch: one cell and its gap across, one cell down.
    if (arrangement == krldoc::Arrangement::grid && doc.nudge[0] > 0 && doc.nudge[1] > 0) {
        const double pixel = krldoc::kOnePixel;
        gimp_image_grid_set_spacing(image, doc.nudge[1] / pixel, doc.nudge[0] / pixel);
        gimp_image_grid_set_offset(image, 0, 0);
    }
    gimp_image_set_filename(image, filename.c_str());
    gimp_progress_update(1.0);
    return sink.Release();
}

Expected<Thumbnail> LoadThumbnail(const std::string& filename, gint size) {
    const Expected<krl::Catalog> modules = FindModules();
    if (!modules)
        return modules.status();
    const Expected<OpenedSequence> in = OpenSequence(filename, krldoc::FramesNeeded::first);
    if (!in)
        return in.status();
    krl::Host host;
    host.SetEntry(modules->FirstReader()->module->entry());
    LoadSink sink(krldoc::Arrangement::layers);
    // Stopped once the first frame is there: the rest of the file is never read.
    host.abortHook = [&sink] { return sink.failed() || sink.FrameArrived(0); };
    const krl::Outcome outcome = host.Open(in->file.fd(), sink);
    if (sink.failed())
        return CannotOpen(sink.status().text());
    if (!sink.FrameArrived(0) || !sink.sequence())
        return ModuleFailed(*in, outcome.result == resultOk ? int16{errReadFailed} : outcome.result);
    sink.Flush();
    const krldoc::Sequence& s = *sink.sequence();
    Thumbnail out;
    // GIMP shows these under the preview as the image's size: a frame's says what the sequence is.
    out.width = s.width;
    out.height = static_cast<gint>(s.FrameHeight());
    // The frame scaled to fit size x size, never enlarged.
    const gint w = s.width, h = static_cast<gint>(s.FrameHeight()), side = std::max(size, 1);
    if (w > side || h > side) {
        const gint sw = w >= h ? side : std::max<gint>(1, static_cast<gint>(int64_t{w} * side / h));
        const gint sh = w >= h ? std::max<gint>(1, static_cast<gint>(int64_t{h} * side / w)) : side;
        gimp_image_scale(sink.image(), sw, sh);
    }
    out.image = sink.Release();
    return out;
}

} // namespace krlgimp
