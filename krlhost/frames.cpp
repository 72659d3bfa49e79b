// krlhost frames on every core. The module hands over whole cells, each in its buffer at once,
// and reuses the buffer after: frames copies each cell into a frame of the PNG frame writer's,
// whose workers deflate the ranges of a few frames at once and write each frame's file as soon
// as it is whole (PAM files, in a build without PNG, are written a frame on each worker from a
// slot of their own). On one thread, and to standard output, the frames go one after the other,
// straight from the module's buffer.
#include "frames.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "document/document.h"
#include "frame_folder.h"
#include "codec/frame_pipeline.h"
#include "codec/png_file.h"
#include "hostlib/host.h"
#include "host_images.h"
#include "krlhost/system/host_platform.h"
#include "hostlib/new_folder.h"
#include "base/paths.h"
#include "hostlib/pixel_layout.h"
#include "base/quote.h"
#include "hostlib/results.h"
#include "standard_streams.h"
#include "hostlib/safe_output.h"
#include "document/sequence.h"
#include "sequence_input.h"

namespace krlhost {

namespace fs = std::filesystem;

namespace {

// Said without allocating, with the input's name added once memory is back.
constexpr const char* kOutOfMemory = "not enough memory";

// The open's cells into one file each, or one after the other to standard output. Gaps and
// empty cells carry nothing of the sequence and are passed over.
class FrameFilesSink final : public PixelSink {
public:
    // input names the sequence in the reports of what the module did wrong; folder "-" is
    // standard output. The files go into folder and are named in the reports as in shown (the
    // folder the user gave, when they are written into a temporary one).
    // pam: to standard output, each frame as a PAM image of its own.
    FrameFilesSink(std::string input, std::string folder, std::string shown, unsigned threads, bool pam)
        : input_(std::move(input)), folder_(std::move(folder)), shown_(std::move(shown)),
          toStream_(folder_ == kStandardStream), pam_(pam), png_(MakeFrameWriter(toStream_, threads)),
          writers_(toStream_ || png_ ? 1 : threads) {}

    bool Begin(const ImageHeader& header, const DocumentState& document) override {
        auto sequence = krldoc::SequenceFromRevert(document.revert);
        if (!sequence) {
            status_ = Fail(input_, sequence.status().text());
            return false;
        }
        sequence_ = *sequence;
        const ImageHeader grid = sequence_.Image();
        if (!header.IsRgba8() || header.width != grid.width || header.height != grid.height) {
            status_ = Fail(input_, "the module describes an image that is not the grid of its frames");
            return false;
        }
        delivered_.assign(static_cast<size_t>(sequence_.numFrames), false);
        row_.resize(FrameHeader(sequence_).RowBytes());
        written_.reserve(static_cast<size_t>(sequence_.numFrames) + 1); // a file's name is kept without allocating
        return true;
    }

    void Put(const FormatRecord& rec) override {
        if (failed())
            return;
        const int32 index = sequence_.CellIndexOf(rec.theRect);
        if (index < 0 || index >= sequence_.numFrames)
            return; // a gap or an empty cell
        if (!LayoutUsable(rec, 4)) {
            status_ = Fail(input_, "the module's buffer layout is unusable");
            return;
        }
        if (delivered_[static_cast<size_t>(index)]) {
            status_ = Fail(input_, "the module delivered frame " + std::to_string(index + 1) + " twice");
            return;
        }
        delivered_[static_cast<size_t>(index)] = true;
        // A refused allocation fails the frame, and the module is told to stop as for any other.
        try {
            status_ = toStream_ ? StreamFrame(index, rec) : WriteFrame(index, rec);
        } catch (const std::bad_alloc&) {
            status_ = Status::Failed(kOutOfMemory);
        }
    }

    bool End(const DocumentState& document) override {
        if (!Settle().ok())
            return false;
        for (size_t i = 0; i < delivered_.size(); ++i)
            if (!delivered_[i]) {
                status_ = Fail(input_, "the module never delivered frame " + std::to_string(i + 1));
                return false;
            }
        if (toStream_) {
            if (Status s = stream_.Flush(); !s.ok())
                status_ = Fail("standard output", s.text());
            return status_.ok();
        }
        Document doc;
        doc.revert.assign(document.revert.begin(), document.revert.end());
        doc.nudge = document.nudge;
        const std::vector<uint8_t> bytes = krldoc::EncodeDocumentChunk(doc);
        const std::string path = PathIn(folder_, kDocumentFileName);
        SafeOutput out(path, kKrlhostReplacer);
        status_ = out.Create();
        if (status_.ok() && ::write(out.fd(), bytes.data(), static_cast<unsigned>(bytes.size())) !=
                                static_cast<long>(bytes.size()))
            status_ = Status::Failed("cannot write the document file");
        if (status_.ok())
            status_ = out.Commit();
        if (!status_.ok() && !out.committed()) {
            status_ = status_.Prefixed(QuoteName(PathIn(shown_, kDocumentFileName)) + ": ");
            return false;
        }
        KeepWritten(path, PathIn(shown_, kDocumentFileName), status_);
        status_ = {};
        return true;
    }

    // Waits for the frames still being written; the first failure of any.
    const Status& Settle() {
#if KRL_HAVE_PNG
        if (png_)
            if (Status s = png_->Wait(); status_.ok())
                status_ = s;
#endif
        if (Status s = writers_.Wait(); status_.ok())
            status_ = s;
        return status_;
    }
    // On the module's thread while frames are being written: the writers' failures count too.
    bool failed() const {
#if KRL_HAVE_PNG
        if (png_ && png_->failed())
            return true;
#endif
        return !status_.ok() || writers_.failed();
    }
    // Settle first: a frame still being written may yet be committed.
    const Status& status() const { return status_; }
    // The files written, taken once they are settled.
    std::vector<std::string> TakeWritten() { return std::move(written_); }
    // The first file written whose folder's sync failed after its rename; ok when none. Settle first.
    const Status& unsynced() const { return unsynced_; }

private:
#if KRL_HAVE_PNG
    using FrameWriter = krlcodec::PngFrameWriter;
    // PNG files on more than one thread go through the frame writer.
    static std::unique_ptr<FrameWriter> MakeFrameWriter(bool toStream, unsigned threads) {
        if (toStream || threads == 1 || FrameKind() != ImageFileKind::png)
            return nullptr;
        PngOptions png;
        auto writer = std::make_unique<FrameWriter>(threads, png);
        if (writer->threads() <= 1)
            return nullptr; // the system refused the threads: the frames go on the module's thread
        return writer;
    }
#else
    struct FrameWriter {};
    static std::unique_ptr<FrameWriter> MakeFrameWriter(bool, unsigned) { return nullptr; }
#endif

    // A pipe takes the frames in their order only; the module hands them over in it.
    Status StreamFrame(int32 index, const FormatRecord& rec) {
        if (index != streamed_)
            return Fail(input_, "the module delivered frame " + std::to_string(index + 1) + " before frame " +
                                    std::to_string(streamed_ + 1) + "; standard output takes the frames in order");
        ++streamed_;
        if (pam_) {
            // RGB_ALPHA of 8 bits, every stored line, as ffmpeg's image2pipe reads it.
            const ImageHeader frame = FrameHeader(sequence_);
            const std::string head = "P7\nWIDTH " + std::to_string(frame.width) + "\nHEIGHT " + std::to_string(frame.height) +
                                     "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
            if (Status s = stream_.Put(std::span(reinterpret_cast<const uint8_t*>(head.data()), head.size())); !s.ok())
                return Fail("standard output", s.text());
        }
        const uint8_t* src = reinterpret_cast<const uint8_t*>(rec.data);
        const size_t left = static_cast<size_t>(rec.theRect.left) * 4;
        for (int32 y = rec.theRect.top; y < rec.theRect.bottom; ++y) {
            ForEachRowRun(rec, 4, 1, y, [&](size_t at, size_t to, size_t n) { std::memcpy(row_.data() + to - left, src + at, n); });
            if (Status s = stream_.Put(row_); !s.ok())
                return Fail("standard output", s.text());
        }
        return {};
    }

    // The cell into a slot, then its file on a worker; on one thread, straight from the
    // module's buffer. The bytes of the file are the same either way.
    Status WriteFrame(int32 index, const FormatRecord& rec) {
        const ImageHeader frame = FrameHeader(sequence_);
        const size_t rowBytes = frame.RowBytes();
        const uint8_t* src = reinterpret_cast<const uint8_t*>(rec.data);
        const size_t left = static_cast<size_t>(rec.theRect.left) * 4;
        auto copyRow = [&](int32 y, uint8_t* row) {
            ForEachRowRun(rec, 4, 1, rec.theRect.top + y,
                          [&](size_t at, size_t to, size_t n) { std::memcpy(row + to - left, src + at, n); });
        };
        const std::string name = FrameStem(index, sequence_.numFrames) + FrameExtension();
        const std::string path = PathIn(folder_, name), shown = PathIn(shown_, name);
#if KRL_HAVE_PNG
        if (png_) {
            auto fill = [&](std::span<uint8_t> pixels) {
                for (int32 y = 0; y < frame.height; ++y)
                    copyRow(y, pixels.data() + static_cast<size_t>(y) * rowBytes);
                return Status();
            };
            return png_->Run(frame, fill, [this, path, shown](FrameWriter::Pieces file) {
                return WriteFramePieces(path, shown, file);
            });
        }
#endif
        if (writers_.depth() <= 1)
            return WriteFrameFile(path, shown, frame, [&](int32 y) {
                copyRow(y, row_.data());
                return row_.data();
            });
        auto copy = [&](krlcodec::FramePipeline::Slot& slot) {
            slot.resize(rowBytes * static_cast<size_t>(frame.height));
            for (int32 y = 0; y < frame.height; ++y)
                copyRow(y, slot.data() + static_cast<size_t>(y) * rowBytes);
            return Status();
        };
        return writers_.Run(copy, [this, path, shown, frame, rowBytes](krlcodec::FramePipeline::Slot& slot) {
            return WriteFrameFile(path, shown, frame,
                                  [&](int32 y) { return slot.data() + static_cast<size_t>(y) * rowBytes; });
        });
    }

    // On a worker or on the module's thread; rowAt gives row y of the frame, from 0. The file
    // is written at path and named shown in the reports.
    Status WriteFrameFile(const std::string& path, const std::string& shown, const ImageHeader& frame,
                          const std::function<const uint8_t*(int32 y)>& rowAt) {
        if (StopRequested())
            return Status::Stopped(QuoteName(shown) + ": not written");
        const ImageFileKind kind = FrameKind();
        SafeOutput out(path, kKrlhostReplacer);
        Status s = out.Create();
        PngOptions png;
        png.threads = 1;
        std::unique_ptr<RowWriter> writer = s.ok() ? MakeImageWriter(kind, out.fd(), png) : nullptr;
        if (s.ok())
            s = writer->Start(frame);
        for (int32 y = 0; y < frame.height && s.ok(); ++y)
            s = writer->WriteRow(rowAt(y));
        if (s.ok())
            s = writer->Finish();
        if (s.ok())
            s = out.Commit();
        if (!s.ok() && !out.committed())
            return s.Prefixed(QuoteName(shown) + ": ");
        KeepWritten(path, shown, s);
        return {};
    }

    // The frame writer's file, on its worker: written at path and named shown in the reports.
    Status WriteFramePieces(const std::string& path, const std::string& shown,
                            std::span<const std::span<const uint8_t>> file) {
        if (StopRequested())
            return Status::Stopped(QuoteName(shown) + ": not written");
        SafeOutput out(path, kKrlhostReplacer);
        Status s = out.Create();
        if (s.ok())
            s = krlcodec::WritePieces(out.fd(), file);
        if (s.ok())
            s = out.Commit();
        if (!s.ok() && !out.committed())
            return s.Prefixed(QuoteName(shown) + ": ");
        KeepWritten(path, shown, s);
        return {};
    }

    // A file in place, named shown in the reports; committed is its commit, which may have
    // failed only in the folder's sync: the first such failure is told once the rest is
    // written, the others go on.
    void KeepWritten(const std::string& path, const std::string& shown, const Status& committed) {
        std::lock_guard lock(writtenMutex_);
        written_.push_back(path);
        if (!committed.ok() && unsynced_.ok())
            unsynced_ = committed.Prefixed(QuoteName(shown) + ": ");
    }

    std::string input_;
    std::string folder_;
    std::string shown_;
    bool toStream_;
    bool pam_;
    krlcodec::BlockOutput stream_{1};
    int32 streamed_ = 0;
    Sequence sequence_;
    std::vector<bool> delivered_;
    std::vector<uint8_t> row_;
    std::mutex writtenMutex_;
    std::vector<std::string> written_; // by the writers, under writtenMutex_; read once they are settled
    Status unsynced_;                  // the same
    Status status_;
    // Last, these two: each waits for the frames under way before the rest goes.
    std::unique_ptr<FrameWriter> png_; // PNG files on more than one thread; else writers_
    krlcodec::FramePipeline writers_;
};


// The first file of the folder that frames would overwrite, passing over the document file
// when withDocument is false; empty when there is none.
std::string FirstFrameFileIn(const std::string& folder, bool withDocument = true) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& e : fs::directory_iterator(folder, error)) {
        const std::string name = e.path().filename().string();
        if (LooksLikeFrame(name) || (withDocument && name == kDocumentFileName))
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names.empty() ? std::string() : names.front();
}

// The folders that making folder makes, itself first: each one's entry in its parent needs a
// sync of that parent.
std::vector<fs::path> MissingFolders(const std::string& folder) {
    std::vector<fs::path> missing;
    std::error_code error;
    fs::path p = fs::path(folder);
    if (!p.has_filename())
        p = p.parent_path(); // "frames/"
    for (; !p.empty() && !fs::exists(p, error) && p != p.parent_path(); p = p.parent_path())
        missing.push_back(p);
    return missing;
}

// After the frames are all in place: the folders the command made reach the disk with their
// parents' sync. A failure leaves them all, and says so.
Status SyncMadeFolders(const std::string& folder, const std::vector<fs::path>& made) {
    for (const fs::path& one : made) {
        const fs::path parent = one.parent_path();
        if (const std::string why = SyncFolder(parent.empty() ? "." : parent.string()); !why.empty())
            return Fail(folder, "written, but its parent folder's sync failed (" + why +
                                    "): the folder may not survive a crash");
    }
    return {};
}

std::string AlreadyHolds(const std::string& name) { return "already holds " + name + "; give a new or empty folder"; }

// A new folder of frames is built beside its place under a temporary name (NewFolder) and put
// there whole at the end, never over a folder that another writer made meanwhile. Folders
// above it that are missing are made as before (and stay).
Status PrepareNewFolder(NewFolder& fresh, const std::string& folder) {
    std::error_code error;
    const fs::path parent = fs::path(folder).parent_path();
    if (!parent.empty() && !fs::is_directory(parent, error) && !fs::create_directories(parent, error))
        return Fail(folder, "cannot create the folder: " + error.message());
    if (Status s = fresh.Create(); !s.ok())
        return Fail(folder, s.text());
    return {};
}

// A folder that is there takes frames while it holds none, from one writer alone. Every folder
// of frames holds the document file, so the writer claims the folder by making that file first,
// empty, where no file has its name yet (CreateExclusiveFile): of writers at once, one alone
// gets it, and the others fail. Only then are frames looked for. The document written at the
// end replaces the claim; on a failure the claim goes last, after every frame written.
class FolderClaim {
public:
    FolderClaim() = default;
    ~FolderClaim() { Release(); }
    FolderClaim(const FolderClaim&) = delete;
    FolderClaim& operator=(const FolderClaim&) = delete;

    Status Take(const std::string& folder) {
        std::error_code error;
        if (!fs::is_directory(folder, error))
            return Fail(folder, "not a folder");
        if (const std::string name = FirstFrameFileIn(folder); !name.empty())
            return Fail(folder, AlreadyHolds(name));
        const std::string path = PathIn(folder, kDocumentFileName);
        bool taken = false;
        if (Status s = CreateExclusiveFile(path, taken); !s.ok())
            return Fail(folder, taken ? "another writer began writing frames into it meanwhile; no frames kept"
                                      : "cannot write into the folder: " + s.text());
        path_ = path;
        if (const std::string name = FirstFrameFileIn(folder, false); !name.empty()) {
            Release();
            return Fail(folder, AlreadyHolds(name));
        }
        return {};
    }
    // The frames are complete: the document file is the real one now.
    void Keep() { path_.clear(); }
    void Release() {
        std::error_code error;
        if (!path_.empty())
            fs::remove(path_, error);
        path_.clear();
    }

private:
    std::string path_;
};

// The folder as given, without the separators at its end ("frames/" is "frames").
std::string WithoutTrailingSeparators(std::string path) {
    while (path.size() > 1 && std::strchr(kPathSeparators, path.back()) != nullptr)
        path.pop_back();
    return path;
}


Status FramesCommand(const HostOptions& options, const FramesRequest& request) {
    if (request.folder == kStandardStream && StandardOutputIsTerminal())
        return Status::Failed("standard output is a terminal; frames IN - writes the frames' bytes to a pipe or a "
                              "redirected file (krlhost frames --pam clip.krl - | ffmpeg -f image2pipe -c:v pam -i - ...)");
    ModuleReading reading;
    if (Status s = FindReader(options, request.input, kEveryFrame, reading); !s.ok())
        return s;

    // Frames to a pipe cannot be taken back: what went out before a failure stays out. A new
    // folder is written whole or not at all; one that is there is claimed first.
    const bool toStream = request.folder == kStandardStream;
    const std::string folder = toStream ? request.folder : WithoutTrailingSeparators(request.folder);
    std::error_code error;
    const bool existed = toStream || fs::exists(fs::symlink_status(folder, error));
    const std::vector<fs::path> made = existed ? std::vector<fs::path>() : MissingFolders(folder);
    NewFolder fresh(folder, kKrlhostReplacer.tag);
    FolderClaim claim;
    std::string into = folder;
    if (toStream) {
        UseBinaryStandardStreams();
    } else if (!existed) {
        if (Status s = PrepareNewFolder(fresh, folder); !s.ok())
            return s;
        into = fresh.path();
    } else if (Status s = claim.Take(folder); !s.ok()) {
        return s;
    }

    // The frames written so far are removed after any failure, a refused allocation too: the
    // sink outlives the attempt, and its list of files never grows by allocating.
    std::unique_ptr<FrameFilesSink> sink;
    const std::string nothing = toStream ? "the frames written stay written" : "no frames kept";
    Status result = WithinMemory(request.input, nothing, [&] {
        CommandHost command(*reading.plugin, "krlhost: frames " + QuoteName(request.input), request.input, nothing);
        Host& host = command.host();
        host.OfferNudge(Document().nudge);
        sink = std::make_unique<FrameFilesSink>(request.input, into, request.folder, request.threads, request.pam);
        command.StopWhen([&sink] { return sink->failed(); });
        const Outcome outcome = host.Open(reading.in.handle(), *sink);
        const Status& settled = sink->Settle();
        const Status pixels = settled.text() == kOutOfMemory ? Fail(request.input, std::string(kOutOfMemory) + "; " + nothing)
                                                             : settled;
        return command.End(outcome, pixels, "", [&](int16 result) {
            return Fail(request.input, "cannot open: " + krldoc::OpenFailure(reading.end, ResultText(result)));
        });
    });
    std::vector<std::string> written;
    Status unsynced;
    if (sink) {
        sink->Settle();
        written = sink->TakeWritten();
        unsynced = sink->unsynced();
    }
    if (result.ok() && !existed && !toStream) {
        if (Status s = fresh.Commit(); !s.ok())
            result = Fail(request.folder, fresh.madeMeanwhile() ? "another writer made it meanwhile; no frames kept" : s.text());
    }
    if (!result.ok() && !toStream) {
        // A new folder goes with everything in it (fresh); in one that was there, each file
        // written goes, then the claim.
        fresh.Discard();
        for (const std::string& path : written)
            fs::remove(path, error);
        claim.Release();
        return result;
    }
    claim.Keep();
    // Every frame is in place: a file or folder that may not survive a crash is said last.
    if (!unsynced.ok())
        return unsynced;
    if (!toStream)
        return SyncMadeFolders(request.folder, made);
    return result;
}


} // namespace

// A second try on fewer threads starts the command again, which a stream cannot: frames sent
// down a pipe are out, and standard input read once is gone; those run once.
Status RunFrames(const HostOptions& options, const FramesRequest& request) {
    if (request.folder == kStandardStream)
        return WithinMemory(request.input, "the frames written stay written",
                            [&] { return FramesCommand(options, request); });
    return WithFewerThreadsOnFailure(request.threads, [&](unsigned threads) {
        FramesRequest attempt = request;
        attempt.threads = threads;
        return WithinMemory(request.input, "no frames kept", [&] { return FramesCommand(options, attempt); });
    });
}

} // namespace krlhost
