// The one line of a failure, the exit code, and the retries of a command that ran out of memory.
#include "report.h"

#include <cstdio>
#include <new>
#include <stdexcept>
#include <system_error>

#include "host_platform.h"
#include "quote.h"
#include "thread_pool.h"

namespace krlhost {

Status Fail(const std::string& what, const std::string& reason) { return Status::Failed(QuoteName(what) + ": " + reason); }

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

Status CheckReplacing(SafeOutput& out, const std::string& output, const std::string& input, bool force) {
    if (Status s = out.RefuseSameFile(input, "the input "); !s.ok())
        return Fail(output, s.text());
    if (Status s = out.CheckTarget(force); !s.ok())
        return Fail(output, s.text());
    return {};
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

} // namespace krlhost
