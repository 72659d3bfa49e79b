/*
 * Runs one open, save, about or list operation from start to finish and turns its outcome into an
 * exit code. Open and save both pick a module from the catalog by file extension, create the
 * output, then let a Host drive the module while a sink or source moves pixels to or from an image
 * file. Stop requests and pixel-side failures reach the module through the host's abort hook, so
 * after the run the cause is sorted out in a fixed order: user stop, pixel side, module result.
 * The output is committed last, once nothing else can fail. Revert bytes and nudge distances
 * travel beside the pixels, because a save needs those of the original document.
 */
#include "commands.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>

#include "document.h"
#include "host_platform.h"
#include "host_services.h"
#include "image_files.h"
#include "registration.h"
#include "results.h"
#include "safe_output.h"
#include "streaming.h"

namespace krl {

namespace {

// A bar on standard error, drawn only when standard error is a terminal.
class ProgressBar {
public:
    explicit ProgressBar(std::string label) : label_(std::move(label)), shown_(StandardErrorIsTerminal()) {}
    ~ProgressBar() { Done(); }
    // Maps done/total to a whole percentage and redraws only when it changes, so frequent module
    // callbacks cost little. With done 50 and total 200, percent is 25 and filled is 25 * 30 / 100
    // = 7, leaving 23 blanks. A total of zero or less draws nothing, which also keeps the division
    // valid.
    void Update(int32 done, int32 total) {
        if (!shown_ || total <= 0)
            return;
        // The 100LL widens the product, which would overflow 32 bits once done passes 21,474,836.
        // The min holds the bar at 100% when a module reports more than its total.
        const int percent = static_cast<int>(100LL * std::min(done, total) / total);
        if (percent == last_)
            return;
        last_ = percent;
        const int filled = percent * kWidth / 100;
        // The carriage return redraws over the same line. The precisions cut kBar and kSpace to
        // length, so together they fill exactly kWidth columns.
        std::fprintf(stderr, "\r%s [%.*s%.*s] %3d%%", label_.c_str(), filled, kBar, kWidth - filled, kSpace, percent);
        std::fflush(stderr);
        drawn_ = true;
    }
    // Ends the bar's line so that a following message starts on its own line. Clearing drawn_
    // makes a second call harmless: the commands call this before reporting, and the destructor
    // calls it again.
    void Done() {
        if (drawn_)
            std::fputc('\n', stderr);
        drawn_ = false;
    }

private:
    // kBar and kSpace must each hold at least this many characters, since either one fills the
    // whole width at 0% or 100%.
    static constexpr int kWidth = 30;
    static constexpr const char* kBar = "##############################";
    static constexpr const char* kSpace = "                              ";
    std::string label_;
    bool shown_;
    bool drawn_ = false;
    // Starts at -1, which no percentage equals, so that 0% is drawn too.
    int last_ = -1;
};

// A test hook: KRLHOST_TEST_INTERRUPT_AT=N acts as Ctrl-C when progress reaches N, so the
// stop path can be exercised at a known point.
int32 InterruptAt() {
    const char* v = std::getenv("KRLHOST_TEST_INTERRUPT_AT");
    // An unset variable gives -1, which WireProgress takes as no interrupt; 0 would fire at the
    // first progress call.
    return v == nullptr ? -1 : static_cast<int32>(std::atol(v));
}

// The hook keeps a reference to bar, so bar must live until the host's last call into the module.
void WireProgress(Host& host, ProgressBar& bar) {
    const int32 interruptAt = InterruptAt();
    host.progressHook = [&bar, interruptAt](int32 done, int32 total) {
        bar.Update(done, total);
        // Progress may jump past the chosen point, hence >= and not ==. Once a stop is pending the
        // interrupt is not raised again by later progress calls.
        if (interruptAt >= 0 && done >= interruptAt && !StopRequested())
            SimulateInterrupt();
    };
}

Catalog LoadCatalog(const HostOptions& options) {
    return Catalog::Load(PluginFolders(ExecutableFolder(), options.plugins));
}

// Gives the extension quoted and with its dot, for use in messages: "a.pam" becomes "'.pam'". A
// name without a dot, or one whose only dot is the leading one, gives "(no extension)".
std::string ExtensionOf(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    return ext.empty() ? "(no extension)" : "'" + ext + "'";
}

std::string NoModule(const Catalog& catalog, const std::string& path, bool forWrite) {
    return std::string("no format module ") + (forWrite ? "writes " : "reads ") + ExtensionOf(path) +
           " files (plug-in folder: " + catalog.folder() + ")";
}

// Takes the image description and nothing else.
class DescriptionOnly final : public PixelSink {
public:
    bool Begin(int16, int16, int16, int32, int32) override { return true; }
    void Put(const FormatRecord&) override {}
};

// The document of a file the module can open, read without its frames: read start fills the
// revert block, and the first read continue is stopped.
bool DocumentFromOriginal(const PluginEntry& plugin, const std::string& path, Document* doc, std::string* error) {
    ModuleInput in;
    if (!in.Open(path, error))
        return false;
    Host host;
    host.SetEntry(plugin.module->entry());
    // Answers yes from the first question on, so the module gives up as soon as it asks, and no
    // frame needs decoding.
    host.abortHook = [] { return true; };
    DescriptionOnly sink;
    const Outcome outcome = host.Open(in.handle(), sink);
    // A cancellation is the normal end here, provoked by the abort hook; resultOk comes from a
    // module that finished without heeding it. Other results mean that the file could not be read.
    if (outcome.result != resultOk && outcome.result != resultCanceled) {
        *error = "cannot be used with --like: " + ResultText(outcome.result);
        return false;
    }
    doc->revert = host.RevertBytes();
    // This also catches a module that stopped before making its revert block: RevertBytes is then
    // empty and the size 0 is reported. Without the check a save would start from a block of the
    // wrong length.
    if (doc->revert.size() != kRevertBytes) {
        *error = "cannot be used with --like: the module kept " + std::to_string(doc->revert.size()) +
                 " bytes of document information, not " + std::to_string(kRevertBytes);
        return false;
    }
    return true;
}

} // namespace

int Fail(const std::string& what, const std::string& reason) {
    std::fprintf(stderr, "krlhost: %s: %s\n", what.c_str(), reason.c_str());
    return kExitFailure;
}

int RunOpen(const HostOptions& options, const OpenRequest& request) {
    // The output name is checked before any module is loaded or file created, so an unsupported
    // type or a build without PNG fails early.
    const std::optional<ImageFileKind> kind = ImageKindOfName(request.output);
    if (!kind)
        return Fail(request.output, "unsupported image type " + ExtensionOf(request.output) + "; use .png or .pam");
    if (*kind == ImageFileKind::png && !kHavePng)
        return Fail(request.output, kNoPngProblem);
    const Catalog catalog = LoadCatalog(options);
    const PluginEntry* plugin = catalog.ForFile(request.input, false);
    if (plugin == nullptr)
        return Fail(request.input, NoModule(catalog, request.input, false));
    std::string error;
    ModuleInput in;
    if (!in.Open(request.input, &error))
        return Fail(request.input, error);

    // Declared before the writer, which uses its descriptor, so the writer is destroyed first.
    // Each return before Commit leaves the output uncommitted.
    SafeOutput out(request.output);
    if (!out.Create())
        return Fail(request.output, out.error());
    PngOptions png;
    png.level = request.level;
    std::unique_ptr<RowWriter> writer = MakeImageWriter(*kind, out.fd(), png);

    Host host;
    host.SetEntry(plugin->module->entry());
    PrepareBoxes(host);
    Document initial;
    // Starts the host from a Document's default distances in place of the host's own zeros. A
    // module that never sends distances then leaves those defaults in the result.
    host.hostProc().nudge[0] = initial.nudge[0];
    host.hostProc().nudge[1] = initial.nudge[1];
    // The callback reads the host when it is called, not here, where no revert block exists yet.
    // It therefore picks up the block the module made and any distances it sent while reading.
    BandSink sink(*writer, [&host] {
        Document doc;
        doc.revert = host.RevertBytes();
        doc.nudge = {host.hostProc().nudge[0], host.hostProc().nudge[1]};
        return doc;
    });
    // Including sink.failed() stops the module soon after a failed write, instead of letting it
    // decode the rest of the file for nothing.
    host.abortHook = [&sink] { return StopRequested() || sink.failed(); };
    ProgressBar bar("krlhost: open " + request.input);
    WireProgress(host, bar);
    const Outcome outcome = host.Open(in.handle(), sink);
    bar.Done();

    // A stop has to be tested first: it makes the module return a cancellation, which would
    // otherwise be reported as a file that cannot be opened. In the same way a sink failure comes
    // before the module's result, because it is the cause and carries the more exact reason.
    if (StopRequested()) {
        std::fprintf(stderr, "krlhost: %s: stopped by the user; nothing written\n", request.output.c_str());
        return kExitStopped;
    }
    if (sink.failed())
        return Fail(request.output, sink.error());
    if (outcome.result != resultOk)
        return Fail(request.input, "cannot open: " + ResultText(outcome.result));
    if (!out.Commit())
        return Fail(request.output, out.error());
    return kExitOk;
}

int RunSave(const HostOptions& options, const SaveRequest& request) {
    // ImageKindOfName gives an empty optional for an unknown extension, which compares unequal to
    // png, so such names go on to OpenImageReader and its own error.
    if (ImageKindOfName(request.input) == ImageFileKind::png && !kHavePng)
        return Fail(request.input, kNoPngProblem);
    const Catalog catalog = LoadCatalog(options);
    const PluginEntry* plugin = catalog.ForFile(request.output, true);
    if (plugin == nullptr)
        return Fail(request.output, NoModule(catalog, request.output, true));
    std::string error;
    std::unique_ptr<RowReader> reader = OpenImageReader(request.input, &error);
    if (reader == nullptr)
        return Fail(request.input, error);

    // The document comes from the --like file when one is given, even if the input carries its own
    // information, damaged or not. It is settled before the output is created, so a failure here
    // never touches the output.
    Document doc;
    if (request.like) {
        // The module was chosen for writing only, so its ability to read the original must be
        // checked separately.
        if (!plugin->registration.canRead)
            return Fail(*request.like, "the module that writes " + ExtensionOf(request.output) + " files cannot read it");
        if (!DocumentFromOriginal(*plugin, *request.like, &doc, &error))
            return Fail(*request.like, error);
    } else if (reader->chunkDamaged()) {
        return Fail(request.input, "the Kinorelle document information (kiNo chunk) is damaged: " +
                                       reader->chunkProblem() + "; give the original file with --like");
    } else if (!reader->document()) {
        return Fail(request.input,
                    "no Kinorelle document information (kiNo chunk); give the original file with --like ORIGINAL");
    } else {
        doc = *reader->document();
    }

    SafeOutput out(request.output);
    if (!out.Create())
        return Fail(request.output, out.error());

    Host host;
    host.SetEntry(plugin->module->entry());
    PrepareBoxes(host);
    // The revert block and distances must be in place before Save, whose first step already hands
    // them to the module.
    host.AdoptRevert(doc.revert);
    host.hostProc().nudge[0] = doc.nudge[0];
    host.hostProc().nudge[1] = doc.nudge[1];
    BandSource source(*reader, &host.buffers());
    host.abortHook = [&source] { return StopRequested() || source.failed(); };
    ProgressBar bar("krlhost: save " + request.output);
    WireProgress(host, bar);
    const Outcome outcome = host.Save(out.moduleHandle(), source);
    bar.Done();

    if (StopRequested()) {
        std::fprintf(stderr, "krlhost: %s: stopped by the user; nothing saved\n", request.output.c_str());
        return kExitStopped;
    }
    if (source.failed())
        return Fail(request.input, source.error());
    // User stops and source failures are ruled out by now, so a cancellation here is the module's
    // own refusal.
    if (outcome.result == resultCanceled)
        return Fail(request.output,
                    "not saved: the format module refused the image (its size or channels differ from the file it was opened from)");
    if (outcome.result != resultOk)
        return Fail(request.output, "not saved: " + ResultText(outcome.result));
    // The module may finish without the input's end having been checked, so this comes before the
    // commit: a bad ending leaves the output uncommitted.
    if (!reader->CheckEnd())
        return Fail(request.input, reader->error());
    if (!out.Commit())
        return Fail(request.output, out.error());
    return kExitOk;
}

int RunAbout(const HostOptions& options, const std::optional<std::string>& format) {
    const Catalog catalog = LoadCatalog(options);
    int shown = 0;
    for (const PluginEntry& e : catalog.entries()) {
        if (!e.usable())
            continue;
        // A format argument selects a module by its exact name or through HandlesExtension; one
        // argument can therefore match several modules, and each shows its box.
        if (format && e.registration.name != *format && !e.registration.HandlesExtension(*format))
            continue;
        // A fresh Host per module gives each one an empty state slot, so nothing left by the
        // previous module reaches the next.
        Host host;
        host.SetEntry(e.module->entry());
        PrepareBoxes(host);
        host.CallAbout();
        ++shown;
    }
    if (shown == 0)
        return Fail(format ? *format : catalog.folder(), format ? "no format module of that name or extension"
                                                                : "no usable format module found");
    return kExitOk;
}

// Unusable modules are printed with their reason but not counted. A folder holding nothing else is
// therefore listed in full and still ends in failure.
int RunList(const HostOptions& options) {
    const Catalog catalog = LoadCatalog(options);
    std::printf("plug-in folder: %s\n", catalog.folder().c_str());
    int usable = 0;
    for (const PluginEntry& e : catalog.entries()) {
        const std::string file = e.path.filename().string();
        if (!e.usable()) {
            std::printf("%s: unusable: %s\n", file.c_str(), e.error.c_str());
            continue;
        }
        ++usable;
        const Registration& r = e.registration;
        std::string extensions, types, modes;
        for (const auto& x : r.extensions)
            extensions += (extensions.empty() ? "" : " ") + x;
        for (const auto& t : r.types)
            types += (types.empty() ? "" : " ") + t.type + "/" + t.creator;
        // Indexed by mode number, like maxChannels, so the order matters and the loop below must
        // stay within its 16 entries.
        static const char* const kModeNames[16] = {"bitmap", "grey", "indexed", "RGB", "CMYK", "HSL", "HSB", "multichannel",
                                                   "duotone", "Lab", "mode 10", "mode 11", "mode 12", "mode 13",
                                                   "mode 14", "mode 15"};
        for (int16 m = 0; m < 16; ++m)
            if (r.SupportsMode(m))
                modes += (modes.empty() ? "" : ", ") + std::string(kModeNames[m]) + " (up to " +
                         std::to_string(r.maxChannels[m]) + " channels)";
        std::printf("%s: %s %d.%d\n", file.c_str(), r.name.c_str(), r.version, r.subVersion);
        std::printf("  extensions: %s\n", extensions.c_str());
        std::printf("  file types: %s (type %s, creator %s)\n", types.c_str(), r.fileType.c_str(), r.creatorType.c_str());
        // Writing has three answers: canWriteIfRead counts only when canWrite is false, and marks
        // a module limited to images it opened itself.
        std::printf("  reads: %s; writes: %s\n", r.canRead ? "yes" : "no",
                    r.canWrite ? "yes" : r.canWriteIfRead ? "only images it opened" : "no");
        std::printf("  modes: %s\n", modes.empty() ? "none" : modes.c_str());
        std::printf("  largest image: %d x %d\n", r.maxCols, r.maxRows);
    }
    if (usable == 0)
        return Fail(catalog.folder(), "no usable format module found");
    return kExitOk;
}

} // namespace krl
