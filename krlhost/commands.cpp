// The commands. An open and a save share their set-up (the module for the file, a host wired to
// it with boxes, progress and Ctrl-C), their checks before any work (the input and the target
// are regular files and not the same file) and their ending (stopped, failed or committed).
#include "commands.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "catalog.h"
#include "document.h"
#include "frames.h"
#include "host.h"
#include "host_platform.h"
#include "host_images.h"
#include "mapped_sink.h"
#include "pages_ahead.h"
#include "progress.h"
#include "quote.h"
#include "read_start.h"
#include "results.h"
#include "safe_output.h"
#include "sequence.h"
#include "sequence_input.h"
#include "standard_streams.h"
#include "streaming.h"
#include "thread_pool.h"

namespace krl {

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

std::function<void(int32, int32)>& ProgressHook() {
    static std::function<void(int32, int32)> hook;
    return hook;
}

Status DamagedChunk(const std::string& input, const Status& why) {
    return Fail(input, "the Kinorelle document information (kiNo chunk) is damaged: " + why.text() +
                           "; give the original file with --like");
}

std::string ExtensionOf(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    return ext.empty() ? "(no extension)" : "'" + ext + "'";
}

// The document of a file the module can open, read without its frames: read start fills the
// revert block, and the frame buffer it then asks for is refused. refused begins what is said
// when the module will not give it ("cannot be used with --like: " for an original named so).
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

// The document of target, for a picture of header's size that holds none: target must be a
// Kinorelle file the module opens, to a grid of that size. The failure's text, when not empty,
// goes on from "no Kinorelle document information (kiNo chunk)" and says why target is not it.
Expected<Document> TargetAsOriginal(const PluginEntry& plugin, const std::string& target, const ImageHeader& header) {
    std::error_code error;
    if (!plugin.registration.canRead || !std::filesystem::is_regular_file(target, error))
        return Status::Failed("");
    auto original = DocumentFromOriginal(plugin, target, "");
    if (!original)
        return Status::Failed(", and " + QuoteName(target) + ", the file it would replace, does not open: " +
                              original.status().text());
    const auto sequence = krldoc::SequenceFromRevert(original->revert);
    if (!sequence)
        return Status::Failed(", and " + QuoteName(target) + ", the file it would replace, describes no sequence: " +
                              sequence.status().text());
    const ImageHeader grid = sequence->Image();
    if (grid.width != header.width || grid.height != header.height)
        return Status::Failed(", and " + QuoteName(target) + ", the file it would replace, opens to " +
                              SizeText(grid.width, grid.height) + " pixels, not this picture's " +
                              SizeText(header.width, header.height));
    return original;
}

// What an open and a save set up alike: the module for the file, the safe output, and a host
// wired to the module with its boxes, its progress bar and Ctrl-C.
class Operation {
public:
    Operation(const PluginEntry& plugin, std::string label, std::string output)
        : bar_(std::move(label)), output_(std::move(output)) {
        host.SetEntry(plugin.module->entry());
        PrepareBoxes(host);
        host.progressHook = [this](int32 done, int32 total) {
            bar_.Update(done, total);
            if (ProgressHook())
                ProgressHook()(done, total);
        };
    }

    // abortProc answers true on Ctrl-C and once the pixels' side failed.
    void StopWhen(std::function<bool()> failed) {
        host.abortHook = [failed = std::move(failed)] { return StopRequested() || failed(); };
    }

    // The ending shared by both: a stop by the user (nothing written, said with stopped), a
    // failure on the pixels' side (reported about pixelsFile), the module's own result, then
    // what the caller still checks (check), the commit of the output (none for standard
    // output), and what a forced replacement did.
    Status End(const Outcome& outcome, const std::string& stopped, const std::string& pixelsFile,
               const Status& pixels, const std::function<Status(int16 result)>& moduleResult,
               const std::function<Status()>& check, SafeOutput* out) {
        bar_.Done();
        if (StopRequested())
            return Status::Stopped(QuoteName(output_) + ": stopped by " + StopCause() + "; " + stopped);
        if (!pixels.ok())
            return Fail(pixelsFile, pixels.text());
        if (outcome.result != resultOk)
            return moduleResult(outcome.result);
        if (Status s = check(); !s.ok())
            return s;
        if (out == nullptr)
            return {};
        const Status committed = out->Commit();
        // A commit whose folder sync failed has still replaced the file, as the notices say.
        TellNotices(*out, output_);
        if (!committed.ok())
            return Fail(output_, committed.text());
        return {};
    }

    Host host;

private:
    ProgressBar bar_;
    std::string output_;
};

} // namespace

std::string SizeText(int64_t width, int64_t height) { return std::to_string(width) + " x " + std::to_string(height); }

void TellNotices(const SafeOutput& out, const std::string& output) {
    if (!out.committed())
        return;
    for (const std::string& notice : out.notices())
        std::fprintf(stderr, "krlhost: %s: %s\n", QuoteName(output).c_str(), OneLine(notice).c_str());
}

Status Fail(const std::string& what, const std::string& reason) {
    return Status::Failed(QuoteName(what) + ": " + reason);
}

Status WithinMemory(const std::string& what, const std::string& nothing, const std::function<Status()>& command) {
    try {
        return command();
    } catch (const std::bad_alloc&) {
        return Fail(what, "not enough memory; " + nothing);
    } catch (const std::length_error&) {
        return Fail(what, "not enough memory (a size too large to hold); " + nothing);
    } catch (const std::system_error& e) {
        // What std::thread throws when the system refuses a thread: its stack found no room.
        if (e.code() == std::errc::resource_unavailable_try_again || e.code() == std::errc::not_enough_memory)
            return Fail(what, "not enough memory for a thread; " + nothing);
        return Fail(what, std::string(e.what()) + "; " + nothing);
    }
}

Status WithFewerThreadsOnFailure(unsigned asked, const std::function<Status(unsigned threads)>& command) {
    // Every report of an allocation that failed (the host's, the engines', the module's) says
    // "not enough memory" or "out of memory"; no other failure does. (The word alone may be in
    // a file's name.)
    auto forWantOfMemory = [](const Status& s) {
        const std::string& text = s.text();
        return s.code() == StatusCode::failed && !StopRequested() &&
               (text.find("not enough memory") != std::string::npos || text.find("out of memory") != std::string::npos);
    };
    unsigned threads = asked;
    for (;;) {
        Status done = command(threads);
        if (!forWantOfMemory(done))
            return done;
        if (asked != 0) {
            if (asked == 1)
                return done;
            return Status::Failed(done.text() + "; --threads 1 needs less memory");
        }
        const unsigned ran = threads == 0 ? krlcodec::ThreadPool::DefaultThreads() : threads;
        if (ran <= 1)
            return done;
        threads = ran / 2;
    }
}

void SetProgressHook(std::function<void(int32_t done, int32_t total)> hook) { ProgressHook() = std::move(hook); }

std::vector<std::filesystem::path> KrlhostPluginFolders(const std::filesystem::path& exeDir,
                                                        const std::optional<std::string>& explicitFolder) {
    return PluginFolders({explicitFolder, "KRLHOST_PLUGINS", {exeDir / "plugins", exeDir / ".." / "lib" / "krlhost" / "plugins"}});
}

int Finish(const Status& status) {
    if (status.ok())
        return kExitOk;
    // The reader of the frames' pipe took what it wanted (head, a player that quit): krlhost
    // ends as cat would there, by the signal, with nothing to say.
    if (status.code() == StatusCode::failed && StandardOutputReaderGone())
        return EndForAReaderGone();
    std::fprintf(stderr, "krlhost: %s\n", OneLine(status.text()).c_str());
    // A stop signal that arrived while the command waited in a system call may have ended it
    // as a failure of that call (EINTR); the exit code still tells the signal.
    if (status.code() == StatusCode::failed && StopRequested())
        return 128 + StopSignal();
    switch (status.code()) {
    case StatusCode::ok: return kExitOk;
    case StatusCode::failed: return kExitFailure;
    case StatusCode::stopped: return 128 + StopSignal(); // kExitStopped after Ctrl-C
    case StatusCode::usage: return kExitUsage;
    }
    return kExitFailure;
}

namespace {

// What a command checks before it replaces output: that it is not the command's own input, and
// that it is a file it may replace.
Status CheckReplacing(SafeOutput& out, const std::string& output, const std::string& input, bool force) {
    if (Status s = out.RefuseSameFile(input, "the input "); !s.ok())
        return Fail(output, s.text());
    if (Status s = out.CheckTarget(force); !s.ok())
        return Fail(output, s.text());
    return {};
}

Status OpenCommand(const HostOptions& options, const OpenRequest& request) {
    // To standard output (-) a PNG, or with --pam a PAM, made whole before it goes out.
    const bool toStream = request.output == kStandardStream;
    const std::string shown = toStream ? "standard output" : request.output;
    const std::optional<ImageFileKind> kind =
        toStream ? (request.pam ? ImageFileKind::pam : ImageFileKind::png) : ImageKindOfName(request.output);
    if (!kind)
        return Fail(request.output, "unsupported image type " + ExtensionOf(request.output) + "; use .png or .pam");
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
    const Catalog catalog = LoadCatalog(options);
    const PluginEntry* plugin = nullptr;
    ModuleInput in;
    if (Status s = FindReaderAndOpen(catalog, request.input, plugin, in); !s.ok())
        return s;
    const Expected<krldoc::FileEnd> end = ReadInputEnd(*plugin, in);
    if (Status s = CheckFramesFit(end, request.input, kEveryFrame); !s.ok())
        return s;

    if (Status s = toStream ? stream.Create() : out.Create(); !s.ok())
        return Fail(shown, s.text());
    const int fd = toStream ? stream.fd() : out.fd();
    PngOptions png;
    png.level = request.level;
    png.threads = request.threads;
    std::unique_ptr<RowWriter> writer = MakeImageWriter(*kind, fd, png);

    Operation op(*plugin, "krlhost: open " + QuoteName(request.input), shown);
    Host& host = op.host;
    Document initial;
    host.hostProc().nudge[0] = initial.nudge[0];
    host.hostProc().nudge[1] = initial.nudge[1];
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
    op.StopWhen([&sink] { return sink.failed(); });
    const Outcome outcome = host.Open(in.handle(), sink);
    const Status done = op.End(
        outcome, "nothing written", shown, sink.status(),
        [&](int16 result) {
            return Fail(request.input, "cannot open: " + krldoc::OpenFailure(end, ResultText(result)));
        },
        [&] {
            if (Status s = pages ? pages->Finish() : Status(); !s.ok() || !toStream)
                return s;
            if (Status s = stream.CopyOut(); !s.ok())
                return Fail(shown, "cannot be written: " + s.text());
            return Status();
        },
        toStream ? nullptr : &out);
    return done;
}

Status SaveCommand(const HostOptions& options, const SaveRequest& request) {
    if (ImageKindOfName(request.input) == ImageFileKind::png && !kHavePng)
        return Fail(request.input, kNoPngProblem);
    // The original given with --like may be the output: its document is read whole before
    // anything is written, and saving back over it is the ordinary way home from a PAM.
    SafeOutput out(request.output, kKrlhostReplacer);
    if (Status s = CheckReplacing(out, request.output, request.input, request.force); !s.ok())
        return s;
    const Catalog catalog = LoadCatalog(options);
    const PluginEntry* plugin = catalog.ForFile(request.output, true);
    if (plugin == nullptr)
        return Fail(request.output, NoModule(catalog, request.output, true));
    if (Status s = RefuseUnlessRegularFile(request.input); !s.ok())
        return Fail(request.input, s.text());
    auto opened = OpenImageReader(request.input, request.threads, kDocumentChunkNames);
    if (!opened)
        return Fail(request.input, opened.status().text());
    // Every document krlhost opens is 8-bit RGBA: other pixels are refused here, before the
    // module sees them, or converted with --convert.
    std::vector<std::string> notes; // said after a successful save
    // An unpainted gap as it reads after the way through the file's samples.
    uint8_t gapLooks = krldoc::kGapValue;
    bool gapAlpha = true;
    if (!(*opened)->header().IsRgba8()) {
        const RowReader& file = **opened;
        const bool convertible = CanConvertToRgba8(file.header(), file.colours());
        if (!request.convert || !convertible)
            return Fail(request.input, std::string("the ") + file.formatName() + " is " +
                                           DescribePixels(file.header(), file.colours()) + "; the document is " +
                                           kDocumentPixels +
                                           (convertible ? " (--convert converts it on the way in)" : ""));
        gapLooks = ThroughSamples(file.header(), krldoc::kGapValue);
        gapAlpha = KeepsAlpha(file.header(), file.colours());
        Converted converted = ConvertToRgba8(std::move(*opened));
        *opened = std::move(converted.reader);
        notes.push_back("converted from " + converted.what);
    }
    RowReader& reader = **opened;

    const DocumentChunks chunks = DocumentChunksOf(reader);
    Document doc;
    if (request.like) {
        if (!plugin->registration.canRead)
            return Fail(*request.like, "the module that writes " + ExtensionOf(request.output) + " files cannot read it");
        auto original = DocumentFromOriginal(*plugin, *request.like, "cannot be used with --like: ");
        if (!original)
            return Fail(*request.like, original.status().text());
        doc = *original;
    } else if (!chunks.status().ok()) {
        return DamagedChunk(request.input, chunks.status());
    } else if (!chunks.document()) {
        // Most editors drop the chunk. A Kinorelle file that the picture replaces and whose grid
        // it has is the picture's natural original; anything else needs --like.
        auto target = TargetAsOriginal(*plugin, request.output, reader.header());
        if (!target)
            return Fail(request.input, "no Kinorelle document information (kiNo chunk)" + target.status().text() +
                                           "; give the original file with --like ORIGINAL");
        doc = *target;
        notes.push_back("no Kinorelle document information (kiNo chunk); " + QuoteName(request.output) +
                        ", the file it replaced, was taken as its original (as --like " + QuoteName(request.output) + ")");
    } else {
        doc = *chunks.document();
    }

    if (Status s = out.Create(); !s.ok())
        return Fail(request.output, s.text());

    Operation op(*plugin, "krlhost: save " + QuoteName(request.output), request.output);
    Host& host = op.host;
    host.AdoptRevert(doc.revert);
    host.hostProc().nudge[0] = doc.nudge[0];
    host.hostProc().nudge[1] = doc.nudge[1];
    BandSource source(reader, &host.buffers());
    source.CountUnstoredPaint(gapLooks, gapAlpha); // a save stores only the cells
    // The next band is decoded while the module writes this one's frames; on one thread
    // everything stays on the calling one.
    if (request.threads != 1 && (request.threads != 0 || krlcodec::ThreadPool::DefaultThreads() > 1))
        source.ReadAhead();
    op.StopWhen([&source] { return source.failed(); });
    // The module writes the file from its start to the length its document gives.
    const auto sequence = krldoc::SequenceFromRevert(doc.revert);
    PagesAhead pages(out.fd(), sequence ? sequence->ExpectedFileBytes() : 0, PagesAheadHelpers(request.threads));
    const Outcome outcome = host.Save(out.moduleHandle(), source);
    Status saved = op.End(
        outcome, "nothing saved", request.input, source.status(),
        [&](int16 result) {
            if (result == resultCanceled)
                return Fail(request.output, "not saved: the format module refused the image (its size or channels "
                                            "differ from the file it was opened from)");
            return Fail(request.output, "not saved: " + ResultText(result));
        },
        [&] {
            Status end = source.Finish();
            if (end.ok())
                end = reader.CheckEnd();
            if (!end.ok())
                return Fail(request.input, end.text());
            // A second chunk after the image data may show only once the file is read to its end.
            if (!request.like) {
                if (const DocumentChunks atEnd = DocumentChunksOf(reader); !atEnd.status().ok())
                    return DamagedChunk(request.input, atEnd.status());
            }
            if (end.ok())
                if (Status length = pages.Finish(); !length.ok())
                    return Fail(request.output, length.text());
            return end;
        },
        &out);
    if (!saved.ok())
        return saved;
    if (source.paintCounted()) {
        if (std::string paint = UnstoredPaintText(source.unstoredPaint()); !paint.empty())
            notes.push_back(paint);
    }
    for (const std::string& note : notes)
        std::fprintf(stderr, "krlhost: %s: %s\n", QuoteName(request.input).c_str(), OneLine(note).c_str());
    return saved;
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

Status RunSave(const HostOptions& options, const SaveRequest& request) {
    return WithFewerThreadsOnFailure(request.threads, [&](unsigned threads) {
        SaveRequest attempt = request;
        attempt.threads = threads;
        return WithinMemory(request.output, "nothing saved", [&] { return SaveCommand(options, attempt); });
    });
}

namespace {

Status AboutCommand(const HostOptions& options, const std::optional<std::string>& format) {
    const Catalog catalog = LoadCatalog(options);
    int shown = 0;
    for (const PluginEntry& e : catalog.entries()) {
        if (!e.usable())
            continue;
        if (format && !NamesFormat(e.registration, *format))
            continue;
        Host host;
        host.SetEntry(e.module->entry());
        PrepareBoxes(host);
        host.CallAbout();
        ++shown;
    }
    if (shown == 0 && !format && catalog.FirstUnloadable() != nullptr)
        return Fail(catalog.folder(), "no usable format module found: " + NoModule(catalog, "", false));
    if (shown == 0)
        return Fail(format ? *format : catalog.folder(), format ? "no format module of that name or extension"
                                                                : "no usable format module found");
    return {};
}

Status ListCommand(const HostOptions& options) {
    const Catalog catalog = LoadCatalog(options);
    std::printf("plug-in folder: %s\n", QuoteName(catalog.folder()).c_str());
    int usable = 0;
    for (const PluginEntry& e : catalog.entries()) {
        const std::string file = QuoteName(e.path.filename().string());
        if (!e.usable()) {
            std::printf("%s: unusable: %s\n", file.c_str(), e.status.text().c_str());
            continue;
        }
        ++usable;
        const Registration& r = e.registration;
        std::string extensions, types, modes;
        for (const auto& x : r.extensions)
            extensions += (extensions.empty() ? "" : " ") + x;
        for (const auto& t : r.types)
            types += (types.empty() ? "" : " ") + t.type + "/" + t.creator;
        static const char* const kModeNames[16] = {"bitmap", "grey", "indexed", "RGB", "CMYK", "HSL", "HSB", "multichannel",
                                                   "duotone", "Lab", "mode 10", "mode 11", "mode 12", "mode 13",
                                                   "mode 14", "mode 15"};
        for (int16 m = 0; m < 16; ++m)
            if (r.SupportsMode(m))
                modes += (modes.empty() ? "" : ", ") + std::string(kModeNames[m]) + " (up to " +
                         std::to_string(r.maxChannels[m]) + " channels)";
        // The version of the module's version block, which its About box shows too.
        const std::string version = ModuleVersion(e);
        std::printf("%s: %s %s\n", file.c_str(), r.name.c_str(), version.empty() ? "(no version)" : version.c_str());
        std::printf("  extensions: %s\n", extensions.c_str());
        std::printf("  file types: %s (type %s, creator %s)\n", types.c_str(), r.fileType.c_str(), r.creatorType.c_str());
        std::printf("  reads: %s; writes: %s\n", r.canRead ? "yes" : "no",
                    r.canWrite ? "yes" : r.canWriteIfRead ? "only images it opened" : "no");
        std::printf("  modes: %s\n", modes.empty() ? "none" : modes.c_str());
        std::printf("  largest image: %d x %d\n", r.maxCols, r.maxRows);
    }
    if (usable == 0)
        return Fail(catalog.folder(), "no usable format module found");
    return {};
}

} // namespace

Status RunAbout(const HostOptions& options, const std::optional<std::string>& format) {
    return WithinMemory(format ? *format : "about", "no About box shown", [&] { return AboutCommand(options, format); });
}

Status RunList(const HostOptions& options) {
    return WithinMemory("list", "the list is not complete", [&] { return ListCommand(options); });
}


// ---- Shared with the other commands ----

Catalog LoadCatalog(const HostOptions& options) {
    return Catalog::Load(KrlhostPluginFolders(ExecutableFolder(), options.plugins));
}

std::string NoModule(const Catalog& catalog, const std::string& path, bool forWrite) {
    // A module file that the system could not load may be the one for path: its reason is the
    // one that helps, not that no module handles the extension.
    if (const PluginEntry* refused = catalog.FirstUnloadable())
        return "the format module " + QuoteName(refused->path.lexically_normal().string()) + " cannot be loaded: " +
               refused->loadFailure;
    return std::string("no format module ") + (forWrite ? "writes " : "reads ") + ExtensionOf(path) +
           " files (plug-in folder: " + catalog.folder() + ")";
}

Status FindReaderAndOpen(const Catalog& catalog, const std::string& input, const PluginEntry*& plugin, ModuleInput& in) {
    // A folder or a device is called so, before its name is taken for a file's.
    if (Status s = RefuseUnlessRegularFile(input); !s.ok())
        return Fail(input, s.text());
    plugin = catalog.ForFile(input, false);
    if (plugin == nullptr)
        return Fail(input, NoModule(catalog, input, false));
    if (Status s = in.Open(input); !s.ok())
        return Fail(input, s.text());
    return {};
}

struct CommandHost::Parts {
    Parts(const PluginEntry& plugin, std::string label) : operation(plugin, std::move(label), std::string()) {}
    Operation operation;
};

CommandHost::CommandHost(const PluginEntry& plugin, std::string label)
    : parts_(std::make_unique<Parts>(plugin, std::move(label))) {}
CommandHost::~CommandHost() = default;
Host& CommandHost::host() { return parts_->operation.host; }
void CommandHost::StopWhen(std::function<bool()> failed) { parts_->operation.StopWhen(std::move(failed)); }

} // namespace krl
