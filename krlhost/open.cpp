// krlhost open. The module hands the cells over grid row by grid row, and each image row goes
// to the writer as soon as every pixel of it has arrived (streaming.h).
#include "open.h"

#include <memory>
#include <optional>

#include "pages_ahead.h"
#include "quote.h"
#include "streaming.h"

namespace krlhost {

namespace {

Status OpenCommand(const HostOptions& options, const OpenRequest& request) {
    const std::optional<ImageFileKind> kind = ImageKindOfName(request.output);
    if (!kind)
        return Fail(request.output, "unsupported image type " + ExtensionText(request.output) + "; use .png or .pam");
    if (*kind == ImageFileKind::png && !kHavePng)
        return Fail(request.output, kNoPngProblem);
    SafeOutput out(request.output, kKrlhostReplacer);
    if (Status s = CheckReplacing(out, request.output, request.input, request.force); !s.ok())
        return s;
    ModuleReading reading;
    if (Status s = FindReader(options, request.input, kEveryFrame, reading); !s.ok())
        return s;

    if (Status s = out.Create(); !s.ok())
        return Fail(request.output, s.text());
    PngOptions png;
    png.level = request.level;
    png.threads = request.threads;
    std::unique_ptr<RowWriter> writer = MakeImageWriter(*kind, out.fd(), png);

    CommandHost command(*reading.plugin, "krlhost: open " + QuoteName(request.input), request.output, "nothing written");
    Host& host = command.host();
    krldoc::OfferNudge(host);
    BandSink sink(*writer);
    // A PAM's length is known once the module describes the image: on tmpfs its pages are then
    // made ahead of the output's writer thread.
    std::optional<PagesAhead> pages;
    if (*kind == ImageFileKind::pam)
        sink.OnBegin([&](const ImageHeader& header) {
            pages.emplace(out.fd(), krlcodec::PamFileBytes(header), PagesAheadHelpers(request.threads));
        });
    command.StopWhen([&sink] { return sink.failed(); });
    const Outcome outcome = host.Open(reading.in.handle(), sink);
    return command.End(
        outcome, sink.status(), request.output,
        [&](int16 result) {
            return Fail(request.input, "cannot open: " + OpenRefusal(*reading.plugin, request.input, result));
        },
        &out, request.output, [&] { return pages ? pages->Finish() : Status(); });
}

} // namespace

Status RunOpen(const HostOptions& options, const OpenRequest& request) {
    return WithFewerThreadsOnFailure(request.threads, [&](unsigned threads) {
        OpenRequest attempt = request;
        attempt.threads = threads;
        return WithinMemory(request.output, "nothing written", [&] { return OpenCommand(options, attempt); });
    });
}

} // namespace krlhost
