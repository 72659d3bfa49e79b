// What the commands share: the one line of a failure, the exit code and the retries of a command
// that ran out of memory; the catalog, the module for a command's file, and the host wired to it.
#include "command.h"

#include <cstdio>
#include <new>
#include <stdexcept>
#include <system_error>

#include "progress.h"
#include "base/quote.h"
#include "hostlib/results.h"
#include "hostlib/shared_library.h"
#include "codec/thread_pool.h"

namespace krlhost {


std::string SizeText(int64_t width, int64_t height) { return std::to_string(width) + " x " + std::to_string(height); }

void TellNotices(const SafeOutput& out, const std::string& output) {
    if (!out.committed())
        return;
    for (const std::string& notice : out.notices())
        std::fprintf(stderr, "krlhost: %s: %s\n", QuoteName(output).c_str(), OneLine(notice).c_str());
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


namespace {

std::function<void(int32, int32)>& ProgressHook() {
    static std::function<void(int32, int32)> hook;
    return hook;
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
    return catalog.NoModuleFor(path, forWrite);
}

Status FindReader(const HostOptions& options, const std::string& input, int32_t frames, ModuleReading& reading) {
    reading.catalog = LoadCatalog(options);
    // A folder or a device is called so, before its name is taken for a file's.
    if (Status s = RefuseUnlessRegularFile(input); !s.ok())
        return Fail(input, s.text());
    reading.plugin = reading.catalog.ForFile(input, false);
    if (reading.plugin == nullptr)
        return Fail(input, reading.catalog.NoModuleFor(input, false));
    if (Status s = reading.in.Open(input); !s.ok())
        return Fail(input, s.text());
    // A file too short for the frames read is refused before the module borrows a frame's buffer.
    reading.end = ReadInputEnd(*reading.plugin, reading.in);
    return CheckFramesFit(reading.end, input, frames);
}

struct CommandHost::Parts {
    Parts(std::string label, std::string named, std::string nothing)
        : bar(std::move(label)), named(std::move(named)), nothing(std::move(nothing)) {}
    Host host;
    ProgressBar bar;
    std::string named, nothing;
};

CommandHost::CommandHost(const PluginEntry& plugin, std::string label, std::string named, std::string nothing,
                         const Document* save)
    : parts_(std::make_unique<Parts>(std::move(label), std::move(named), std::move(nothing))) {
    Host& host = parts_->host;
    host.SetEntry(plugin.module->entry());
    if (save != nullptr)
        host.AdoptDocument(save->revert, save->nudge);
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
