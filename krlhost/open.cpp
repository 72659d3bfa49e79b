// krlhost open. The module hands the cells over grid row by grid row, and each image row goes
// to the writer as soon as every pixel of it has arrived (streaming.h).
#include "open.h"

#include <memory>
#include <optional>

#include "mapped_sink.h"
#include "hostlib/pages_ahead.h"
#include "base/quote.h"
#include "hostlib/results.h"
#include "standard_streams.h"
#include "streaming.h"

namespace krlhost {

namespace {

Status OpenCommand(const HostOptions& options, const OpenRequest& request) {
    // To standard output (-) a PNG, or with --pam a PAM, made whole before it goes out.
    const bool toStream = request.output == kStandardStream;
    const std::string shown = toStream ? "standard output" : request.output;
    const std::optional<ImageFileKind> kind =
        toStream ? (request.pam ? ImageFileKind::pam : ImageFileKind::png) : ImageKindOfName(request.output);
    if (!kind)
        return Fail(request.output, "unsupported image type " + ExtensionText(request.output) + "; use .png or .pam");
    if (*kind == ImageFileKind::png && !kHavePng)
        return Fail(shown, toStream ? "PNG is not supported in this build; use --pam" : kNoPngProblem);
    if (toStream && StandardOutputIsTerminal())
        return Status::Failed("standard output is a terminal; open IN - writes the image's bytes to a pipe or a "
                              "redirected file (krlhost open clip.krl - | convert - clip.jpg)");
    SafeOutput out(request.output, kKrlhostReplacer);
    StandardOutputImage stream;
    if (!toStream)
        if (Status s = CheckReplacing(out, request.output, request.input, request.force); !s.ok())
            return s;
    ModuleReading reading;
    if (Status s = FindReader(options, request.input, kEveryFrame, reading); !s.ok())
        return s;

    if (Status s = toStream ? stream.Create() : out.Create(); !s.ok())
        return Fail(shown, s.text());
    const int fd = toStream ? stream.fd() : out.fd();
    PngOptions png;
    png.level = request.level;
    png.threads = request.threads;
    std::unique_ptr<RowWriter> writer = MakeImageWriter(*kind, fd, png);

    CommandHost command(*reading.plugin, "krlhost: open " + QuoteName(request.input), shown, "nothing written");
    Host& host = command.host();
    host.OfferNudge(Document().nudge); // one pixel each, until the module sets its own
    BandSink band(*writer);
    // A PAM's length is known once the module describes the image: on tmpfs the cells then go
    // straight into a mapping of the file, or (standard output's spool, a file that cannot be
    // mapped) its pages are made ahead of the output's writer thread.
    std::optional<PagesAhead> pages;
    if (*kind == ImageFileKind::pam)
        band.OnBegin([&](const ImageHeader& header) {
            pages.emplace(fd, krlcodec::PamFileBytes(header), PagesAheadHelpers(request.threads));
        });
    MappedPamSink sink(band, *kind == ImageFileKind::pam && !toStream ? fd : -1, PagesAheadHelpers(request.threads));
    command.StopWhen([&sink] { return sink.failed(); });
    const Outcome outcome = host.Open(reading.in.handle(), sink);
    // Standard output has nothing to commit: the image made whole is copied out once checked.
    return command.End(
        outcome, sink.status(), shown,
        [&](int16 result) {
            return Fail(request.input, "cannot open: " + krldoc::OpenFailure(reading.end, ResultText(result)));
        },
        toStream ? nullptr : &out, request.output,
        [&] {
            if (Status s = pages ? pages->Finish() : Status(); !s.ok() || !toStream)
                return s;
            if (Status s = stream.CopyOut(); !s.ok())
                return Fail(shown, "cannot be written: " + s.text());
            return Status();
        });
}

} // namespace

Status RunOpen(const HostOptions& options, const OpenRequest& request) {
    return WithFewerThreadsOnFailure(request.threads, [&](unsigned threads) {
        OpenRequest attempt = request;
        attempt.threads = threads;
        return WithinMemory(request.output == kStandardStream ? "standard output" : request.output, "nothing written",
                            [&] { return OpenCommand(options, attempt); });
    });
}

} // namespace krlhost
