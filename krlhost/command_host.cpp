// The catalog, the module for a command's file, and the host wired to it.
#include "command_host.h"

#include "progress.h"
#include "shared_library.h"
#include "quote.h"
#include "results.h"

namespace krlhost {

namespace {

std::function<void(int32, int32)>& ProgressHook() {
    static std::function<void(int32, int32)> hook;
    return hook;
}

std::string ExtensionOf(const std::string& path) {
    std::string ext = std::filesystem::path(path).extension().string();
    return ext.empty() ? "(no extension)" : "'" + ext + "'";
}

} // namespace

void SetProgressHook(std::function<void(int32_t done, int32_t total)> hook) { ProgressHook() = std::move(hook); }

std::vector<std::filesystem::path> KrlhostPluginFolders(const std::filesystem::path& exeDir,
                                                        const std::optional<std::string>& explicitFolder) {
    return PluginFolders({explicitFolder, "KRLHOST_PLUGINS", {exeDir / "plugins", exeDir / ".." / "lib" / "krlhost" / "plugins"}});
}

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

Status FindReader(const HostOptions& options, const std::string& input, int32_t frames, ModuleReading& reading) {
    reading.catalog = LoadCatalog(options);
    // A folder or a device is called so, before its name is taken for a file's.
    if (Status s = RefuseUnlessRegularFile(input); !s.ok())
        return Fail(input, s.text());
    reading.plugin = reading.catalog.ForFile(input, false);
    if (reading.plugin == nullptr)
        return Fail(input, NoModule(reading.catalog, input, false));
    if (Status s = reading.in.Open(input); !s.ok())
        return Fail(input, s.text());
    // A file too short for the frames read is refused before the module borrows a frame's buffer.
    return CheckFramesFit(*reading.plugin, input, frames);
}

Status FindWriter(const Catalog& catalog, const std::string& output, const PluginEntry*& plugin) {
    plugin = catalog.ForFile(output, true);
    return plugin == nullptr ? Fail(output, NoModule(catalog, output, true)) : Status();
}

struct CommandHost::Parts {
    Parts(std::string label, std::string named, std::string nothing)
        : bar(std::move(label)), named(std::move(named)), nothing(std::move(nothing)) {}
    Host host;
    ProgressBar bar;
    std::string named, nothing;
};

CommandHost::CommandHost(const PluginEntry& plugin, std::string label, std::string named, std::string nothing)
    : parts_(std::make_unique<Parts>(std::move(label), std::move(named), std::move(nothing))) {
    Host& host = parts_->host;
    host.SetEntry(plugin.module->entry());
    PrepareBoxes(host);
    host.progressHook = [bar = &parts_->bar](int32 done, int32 total) {
        bar->Update(done, total);
        if (ProgressHook())
            ProgressHook()(done, total);
    };
}

CommandHost::~CommandHost() = default;

Host& CommandHost::host() { return parts_->host; }

void CommandHost::StopWhen(std::function<bool()> failed) {
    parts_->host.abortHook = [failed = std::move(failed)] { return StopRequested() || failed(); };
}

Status CommandHost::End(const Outcome& outcome, const Status& pixels, const std::string& pixelsFile,
                        const std::function<Status(int16 result)>& refused, SafeOutput* out, const std::string& output,
                        const std::function<Status()>& check) {
    parts_->bar.Done();
    if (StopRequested())
        return Status::Stopped(QuoteName(parts_->named) + ": stopped by " + StopCause() + "; " + parts_->nothing);
    if (!pixels.ok())
        return pixelsFile.empty() ? Status::Failed(pixels.text()) : Fail(pixelsFile, pixels.text());
    if (outcome.result != resultOk)
        return refused(outcome.result);
    if (check)
        if (Status s = check(); !s.ok())
            return s;
    if (out == nullptr)
        return {};
    const Status committed = out->Commit();
    // A commit whose folder sync failed has still replaced the file, as the notices say.
    TellNotices(*out, output);
    if (!committed.ok())
        return Fail(output, committed.text());
    return {};
}

} // namespace krlhost
