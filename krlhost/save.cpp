// krlhost save. The picture is read a band at a time as the module asks for its cells (the next
// band decoded meanwhile); other pixels than 8-bit RGBA are refused before the module sees
// them, or converted with --convert (codec/convert.h). The document comes from the picture's
// chunk or an original (document/picture_document.h); the module's own save writes the file.
#include "save.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "document/picture_document.h"
#include "hostlib/pages_ahead.h"
#include "base/quote.h"
#include "hostlib/read_start.h"
#include "hostlib/results.h"
#include "document/sequence.h"
#include "streaming.h"
#include "codec/thread_pool.h"

namespace krlhost {

namespace {

// "412 painted pixels in the gaps between frames are not stored", or empty when none are.
std::string UnstoredPaintText(const BandSource::UnstoredPaint& paint) {
    auto pixels = [](int64_t n) { return std::to_string(n) + (n == 1 ? " painted pixel" : " painted pixels"); };
    const int64_t total = paint.inGaps + paint.inEmptyCells;
    if (total == 0)
        return {};
    const std::string verb = total == 1 ? " is not stored" : " are not stored";
    const std::string gaps = " in the gaps between frames", empty = " in the empty cells after the last frame";
    if (paint.inEmptyCells == 0)
        return pixels(paint.inGaps) + gaps + verb;
    if (paint.inGaps == 0)
        return pixels(paint.inEmptyCells) + empty + verb;
    return pixels(paint.inGaps) + gaps + " and " + std::to_string(paint.inEmptyCells) + empty + verb;
}

// The document of a file the module can open, read without its frames: read start fills the
// revert block, and the frame buffer it then asks for is refused. refused begins what is said
// when the module will not give it.
Expected<Document> DocumentFromOriginal(const PluginEntry& plugin, const std::string& path, const std::string& refused) {
    ModuleInput in;
    if (Status s = in.Open(path); !s.ok())
        return s;
    const Expected<krldoc::FileEnd> end = ReadInputEnd(plugin, in);
    const ReadStart start = RunReadStart(plugin.module->entry(), in.handle());
    const Outcome& outcome = start.outcome;
    if (!start.accepted && outcome.result != resultOk && outcome.result != resultCanceled)
        return Status::Failed(refused + krldoc::OpenFailure(end, ResultText(outcome.result)));
    Document doc;
    doc.revert = start.revert;
    if (doc.revert.size() != krldoc::kRevertBytes)
        return Status::Failed(refused + "the module kept " + std::to_string(doc.revert.size()) +
                              " bytes of document information, not " + std::to_string(krldoc::kRevertBytes));
    return doc;
}

Status SaveCommand(const HostOptions& options, const SaveRequest& request) {
    // The original given with --like may be the output: its document is read whole before
    // anything is written, and saving back over it is the ordinary way home from a PAM.
    SafeOutput out(request.output, kKrlhostReplacer);
    const Catalog catalog = LoadCatalog(options);
    const PluginEntry* plugin = nullptr;
    if (Status s = FindWriter(catalog, out, request.output, request.input, request.force, plugin); !s.ok())
        return s;
    // Every document krlhost opens is 8-bit RGBA: other pixels are refused here, before the
    // module sees them, or converted with --convert.
    auto picture = krlcodec::OpenRgba8Picture(request.input, request.threads, kDocumentChunkNames, request.convert,
                                              "--convert", krldoc::kGapValue);
    if (!picture)
        return Fail(request.input, picture.status().text());
    RowReader& reader = *picture->reader;
    const DocumentChunks chunks = krldoc::DocumentChunksIn(reader.privateChunks());
    const auto found = krldoc::DocumentToSave(
        {request.input, reader.header(), request.like, request.output, plugin->registration.canRead}, chunks,
        [&](const std::string& path, const std::string& refused) { return DocumentFromOriginal(*plugin, path, refused); });
    if (!found)
        return found.status();
    const Document& doc = found->doc;

    if (Status s = out.Create(); !s.ok())
        return Fail(request.output, s.text());
    CommandHost command(*plugin, "krlhost: save " + QuoteName(request.output), request.output, "nothing saved", &doc);
    Host& host = command.host();
    BandSource source(reader, &host.buffers());
    source.CountUnstoredPaint(picture->gapLooks, picture->gapAlpha); // a save stores only the cells
    // The next band is decoded while the module writes this one's frames; on one thread
    // everything stays on the calling one.
    if (request.threads != 1 && (request.threads != 0 || krlcodec::ThreadPool::DefaultThreads() > 1))
        source.ReadAhead();
    command.StopWhen([&source] { return source.failed(); });
    // The module writes the file from its start to the length its document gives.
    const auto sequence = krldoc::SequenceFromRevert(doc.revert);
    PagesAhead pages(out.fd(), sequence ? sequence->ExpectedFileBytes() : 0, PagesAheadHelpers(request.threads));
    const Outcome outcome = host.Save(out.moduleHandle(), source);
    const Status saved = command.End(
        outcome, source.status(), request.input,
        [&](int16 result) {
            if (result == resultCanceled)
                return Fail(request.output, "not saved: the format module refused the image (its size or channels "
                                            "differ from the file it was opened from)");
            return Fail(request.output, "not saved: " + ResultText(result));
        },
        &out, request.output,
        [&] {
            Status end = source.Finish();
            if (end.ok())
                end = reader.CheckEnd();
            if (!end.ok())
                return Fail(request.input, end.text());
            // A second chunk after the image data may show only once the file is read to its end.
            if (!request.like)
                if (Status s = krldoc::RefuseDamagedChunk(request.input, krldoc::DocumentChunksIn(reader.privateChunks()));
                    !s.ok())
                    return s;
            if (Status length = pages.Finish(); !length.ok())
                return Fail(request.output, length.text());
            return Status();
        });
    if (!saved.ok())
        return saved;
    std::vector<std::string> notes;
    if (!picture->converted.empty())
        notes.push_back("converted from " + picture->converted);
    if (!found->note.empty())
        notes.push_back(found->note);
    if (source.paintCounted())
        if (std::string paint = UnstoredPaintText(source.unstoredPaint()); !paint.empty())
            notes.push_back(paint);
    for (const std::string& note : notes)
        std::fprintf(stderr, "krlhost: %s: %s\n", QuoteName(request.input).c_str(), OneLine(note).c_str());
    return saved;
}

} // namespace

Status RunSave(const HostOptions& options, const SaveRequest& request) {
    return WithFewerThreadsOnFailure(request.threads, [&](unsigned threads) {
        SaveRequest attempt = request;
        attempt.threads = threads;
        return WithinMemory(request.output, "nothing saved", [&] { return SaveCommand(options, attempt); });
    });
}

} // namespace krlhost
