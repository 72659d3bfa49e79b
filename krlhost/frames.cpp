// krlhost frames and join. The module hands over whole cells, each in its buffer at once, so a
// frame file is written straight from the module's buffer row by row; a save asks for one
// frame's cell at a time, which is read from its file straight into the module's buffer.
#include "frames.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <vector>

#include "document.h"
#include "host.h"
#include "host_platform.h"
#include "host_images.h"
#include "pixel_layout.h"
#include "results.h"
#include "safe_output.h"
#include "sequence.h"
#include "sequence_input.h"

namespace krl {

namespace fs = std::filesystem;

namespace {

// The kind of frame file this build writes.
ImageFileKind FrameKind() { return kHavePng ? ImageFileKind::png : ImageFileKind::pam; }
const char* ExtensionOf(ImageFileKind kind) { return kind == ImageFileKind::png ? ".png" : ".pam"; }

std::string PathIn(const std::string& folder, const std::string& name) { return (fs::path(folder) / name).string(); }

std::string SizeText(int64_t width, int64_t height) { return std::to_string(width) + " x " + std::to_string(height); }

// Frame names in a folder of frames: "frame-" and the number from 1, zero-padded to the
// digits of the frame count (at least 4), then the extension.
std::string FrameStem(int32 index, int32 numFrames) {
    const std::string number = std::to_string(int64_t{index} + 1);
    const size_t digits = std::max<size_t>(4, std::to_string(numFrames).size());
    return "frame-" + std::string(digits > number.size() ? digits - number.size() : 0, '0') + number;
}

ImageHeader FrameHeader(const Sequence& s) {
    ImageHeader h;
    h.width = s.width;
    h.height = static_cast<int32>(s.FrameHeight());
    return h;
}

// The open's cells into one file each. Gaps and empty cells carry nothing of the sequence and
// are passed over.
class FrameFilesSink final : public PixelSink {
public:
    // input names the sequence in the reports of what the module did wrong.
    FrameFilesSink(std::string input, std::string folder, unsigned threads)
        : input_(std::move(input)), folder_(std::move(folder)), threads_(threads) {}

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
        status_ = WriteFrame(index, rec);
    }

    bool End(const DocumentState& document) override {
        if (failed())
            return false;
        for (size_t i = 0; i < delivered_.size(); ++i)
            if (!delivered_[i]) {
                status_ = Fail(input_, "the module never delivered frame " + std::to_string(i + 1));
                return false;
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
        if (!status_.ok()) {
            status_ = status_.Prefixed(path + ": ");
            return false;
        }
        written_.push_back(path);
        return true;
    }

    bool failed() const { return !status_.ok(); }
    const Status& status() const { return status_; }
    const std::vector<std::string>& written() const { return written_; }

private:
    Status WriteFrame(int32 index, const FormatRecord& rec) {
        const ImageFileKind kind = FrameKind();
        const std::string path = PathIn(folder_, FrameStem(index, sequence_.numFrames) + ExtensionOf(kind));
        SafeOutput out(path, kKrlhostReplacer);
        Status s = out.Create();
        PngOptions png;
        png.threads = threads_;
        std::unique_ptr<RowWriter> writer = s.ok() ? MakeImageWriter(kind, out.fd(), png) : nullptr;
        if (s.ok())
            s = writer->Start(FrameHeader(sequence_));
        const uint8_t* src = reinterpret_cast<const uint8_t*>(rec.data);
        const size_t left = static_cast<size_t>(rec.theRect.left) * 4;
        for (int32 y = rec.theRect.top; y < rec.theRect.bottom && s.ok(); ++y) {
            ForEachRowRun(rec, 4, 1, y, [&](size_t at, size_t to, size_t n) { std::memcpy(row_.data() + to - left, src + at, n); });
            s = writer->WriteRow(row_.data());
        }
        if (s.ok())
            s = writer->Finish();
        if (s.ok())
            s = out.Commit();
        if (!s.ok())
            return s.Prefixed(path + ": ");
        written_.push_back(path);
        return {};
    }

    std::string input_;
    std::string folder_;
    unsigned threads_;
    Sequence sequence_;
    std::vector<bool> delivered_;
    std::vector<uint8_t> row_;
    std::vector<std::string> written_;
    Status status_;
};

// A name that frames writes: "frame-" and digits.
bool LooksLikeFrame(const std::string& name) { return name.rfind("frame-", 0) == 0; }

// The first file of the folder that frames would overwrite; empty when there is none.
std::string FirstFrameFileIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& e : fs::directory_iterator(folder, error)) {
        const std::string name = e.path().filename().string();
        if (LooksLikeFrame(name) || name == kDocumentFileName)
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names.empty() ? std::string() : names.front();
}

// One frame file's pixels into the module's buffer.
Status ReadFrameInto(const std::string& path, const Sequence& s, unsigned threads, FormatRecord& rec) {
    auto opened = OpenImageReader(path, threads);
    if (!opened)
        return opened.status();
    RowReader& reader = **opened;
    const ImageHeader& h = reader.header();
    if (!h.IsRgba8() || h.width != s.width || h.height != s.FrameHeight())
        return Status::Failed("it changed while the sequence was being saved");
    std::vector<uint8_t> row(h.RowBytes());
    uint8_t* dst = reinterpret_cast<uint8_t*>(rec.data);
    const size_t left = static_cast<size_t>(rec.theRect.left) * 4;
    for (int32 y = rec.theRect.top; y < rec.theRect.bottom; ++y) {
        if (Status st = reader.ReadRow(row.data()); !st.ok())
            return st;
        ForEachRowRun(rec, 4, 1, y, [&](size_t at, size_t from, size_t n) { std::memcpy(dst + at, row.data() + from - left, n); });
    }
    return reader.CheckEnd();
}

// The save's cells from the frame files, one file per cell asked for.
class FrameFilesSource final : public PixelSource {
public:
    FrameFilesSource(const Sequence& s, std::vector<std::string> files, unsigned threads, const BufferStore& buffers)
        : sequence_(s), files_(std::move(files)), threads_(threads), buffers_(buffers) {}

    ImageHeader Header() const override { return sequence_.Image(); }

    void Get(FormatRecord& rec) override {
        if (failed())
            return;
        const int32 index = sequence_.CellIndexOf(rec.theRect);
        if (index < 0 || index >= sequence_.numFrames || !LayoutUsable(rec, 4)) {
            status_ = Status::Failed("the module asked for pixels that are not one frame");
            return;
        }
        if (BufferExtent(rec, 1) > buffers_.SizeAt(rec.data)) {
            status_ = Status::Failed("the module asked for more pixels than its buffer holds");
            return;
        }
        const std::string& path = files_[static_cast<size_t>(index)];
        if (Status s = ReadFrameInto(path, sequence_, threads_, rec); !s.ok())
            status_ = s.Prefixed(path + ": ");
    }

    bool failed() const { return !status_.ok(); }
    const Status& status() const { return status_; }

private:
    Sequence sequence_;
    std::vector<std::string> files_;
    unsigned threads_;
    const BufferStore& buffers_;
    Status status_;
};

Expected<Document> ReadDocumentFile(const std::string& path) {
    if (Status s = RefuseUnlessRegularFile(path); !s.ok())
        return s;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return Status::Failed("missing; it is written by krlhost frames and join needs it");
    std::vector<uint8_t> bytes(krldoc::kDocumentChunkBytes + 1);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(in.gcount()));
    auto doc = krldoc::DecodeDocumentChunk(bytes);
    if (!doc)
        return Status::Failed("not a document file: " + doc.status().text());
    return doc;
}

// The frame files of the folder for the sequence, in order; refused with the name of the
// first frame that is missing, extra, doubled, resized or not an image.
Expected<std::vector<std::string>> FindFrames(const std::string& folder, const Sequence& s) {
    std::map<std::string, int32> expected;
    for (int32 i = 0; i < s.numFrames; ++i)
        expected.emplace(FrameStem(i, s.numFrames), i);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());

    const std::string range = " (" + FrameStem(0, s.numFrames) + " to " +
                              FrameStem(s.numFrames - 1, s.numFrames) + ")";
    std::vector<std::string> files(static_cast<size_t>(s.numFrames));
    for (const std::string& name : names) {
        if (!LooksLikeFrame(name))
            continue;
        const size_t dot = name.find_last_of('.');
        const auto it = expected.find(name.substr(0, dot));
        if (it == expected.end() || !ImageKindOfName(name))
            return Status::Failed(PathIn(folder, name) + ": an extra frame; the sequence has " +
                                  std::to_string(s.numFrames) + " frames" + range);
        std::string& file = files[static_cast<size_t>(it->second)];
        if (!file.empty())
            return Status::Failed(PathIn(folder, name) + ": a second file for frame " + std::to_string(it->second + 1) +
                                  " beside " + file);
        file = PathIn(folder, name);
    }
    const ImageHeader frame = FrameHeader(s);
    for (int32 i = 0; i < s.numFrames; ++i) {
        const std::string& file = files[static_cast<size_t>(i)];
        if (file.empty())
            return Status::Failed(PathIn(folder, FrameStem(i, s.numFrames) + ExtensionOf(FrameKind())) +
                                  ": missing; the sequence has " + std::to_string(s.numFrames) + " frames" + range);
        auto reader = OpenImageReader(file);
        if (!reader)
            return Status::Failed(file + ": " + reader.status().text());
        const ImageHeader& h = (*reader)->header();
        if (h.width != frame.width || h.height != frame.height)
            return Status::Failed(file + ": " + SizeText(h.width, h.height) + " pixels; every frame of the sequence is " +
                                  SizeText(frame.width, frame.height));
        if (!h.IsRgba8())
            return Status::Failed(file + ": not an RGBA image of 8 bits a channel, as the frames of the sequence are");
    }
    return files;
}

} // namespace

namespace {

Status FramesCommand(const HostOptions& options, const FramesRequest& request) {
    const Catalog catalog = LoadCatalog(options);
    const PluginEntry* plugin = nullptr;
    ModuleInput in;
    if (Status s = FindReaderAndOpen(catalog, request.input, plugin, in); !s.ok())
        return s;
    if (Status s = CheckFramesFit(*plugin, request.input, kEveryFrame); !s.ok())
        return s;

    std::error_code error;
    const bool existed = fs::exists(request.folder, error);
    if (existed) {
        if (!fs::is_directory(request.folder, error))
            return Fail(request.folder, "not a folder");
        if (const std::string name = FirstFrameFileIn(request.folder); !name.empty())
            return Fail(request.folder, "already holds " + name + "; give a new or empty folder");
    } else if (!fs::create_directories(request.folder, error)) {
        return Fail(request.folder, "cannot create the folder: " + error.message());
    }

    Status result;
    std::vector<std::string> written;
    {
        CommandHost command(*plugin, "krlhost: frames " + request.input);
        Host& host = command.host();
        const Document initial;
        host.hostProc().nudge[0] = initial.nudge[0];
        host.hostProc().nudge[1] = initial.nudge[1];
        FrameFilesSink sink(request.input, request.folder, request.threads);
        command.StopWhen([&sink] { return sink.failed(); });
        const Outcome outcome = host.Open(in.handle(), sink);
        written = sink.written();
        if (StopRequested())
            result = Status::Stopped(request.input + ": stopped by " + StopCause() + "; no frames kept");
        else if (!sink.status().ok())
            result = Status::Failed(sink.status().text());
        else if (outcome.result != resultOk)
            result = Fail(request.input, "cannot open: " + OpenRefusal(*plugin, request.input, outcome.result));
    }
    if (!result.ok()) {
        for (const std::string& path : written)
            fs::remove(path, error);
        if (!existed)
            fs::remove(request.folder, error);
    }
    return result;
}

Status JoinCommand(const HostOptions& options, const JoinRequest& request) {
    const Catalog catalog = LoadCatalog(options);
    const PluginEntry* plugin = catalog.ForFile(request.output, true);
    if (plugin == nullptr)
        return Fail(request.output, NoModule(catalog, request.output, true));
    std::error_code error;
    if (!fs::is_directory(request.folder, error))
        return Fail(request.folder, "not a folder");
    const std::string documentPath = PathIn(request.folder, kDocumentFileName);
    auto doc = ReadDocumentFile(documentPath);
    if (!doc)
        return Fail(documentPath, doc.status().text());
    auto sequence = krldoc::SequenceFromRevert(doc->revert);
    if (!sequence) {
        const std::string why = krldoc::RevertRefusalReason(doc->revert);
        return Fail(documentPath, why.empty() ? sequence.status().text()
                                              : "the format module refuses its document information: " + why);
    }
    auto frames = FindFrames(request.folder, *sequence);
    if (!frames)
        return frames.status();

    SafeOutput out(request.output, kKrlhostReplacer);
    if (Status s = out.Create(); !s.ok())
        return Fail(request.output, s.text());
    CommandHost command(*plugin, "krlhost: join " + request.output);
    Host& host = command.host();
    host.AdoptRevert(doc->revert);
    host.hostProc().nudge[0] = doc->nudge[0];
    host.hostProc().nudge[1] = doc->nudge[1];
    FrameFilesSource source(*sequence, std::move(*frames), request.threads, host.buffers());
    command.StopWhen([&source] { return source.failed(); });
    const Outcome outcome = host.Save(out.moduleHandle(), source);
    if (StopRequested())
        return Status::Stopped(request.output + ": stopped by " + StopCause() + "; nothing saved");
    if (!source.status().ok())
        return Status::Failed(source.status().text());
    if (outcome.result == resultCanceled) {
        const std::string why = krldoc::RevertRefusalReason(doc->revert);
        return Fail(request.output, "not saved: the format module refused the frames' document information" +
                                        (why.empty() ? std::string() : ": " + why));
    }
    if (outcome.result != resultOk)
        return Fail(request.output, "not saved: " + ResultText(outcome.result));
    if (Status s = out.Commit(); !s.ok())
        return Fail(request.output, s.text());
    return {};
}

} // namespace

Status RunFrames(const HostOptions& options, const FramesRequest& request) {
    return WithFewerThreadsOnFailure(request.threads, [&](unsigned threads) {
        FramesRequest attempt = request;
        attempt.threads = threads;
        return FramesCommand(options, attempt);
    });
}

Status RunJoin(const HostOptions& options, const JoinRequest& request) {
    return WithFewerThreadsOnFailure(request.threads, [&](unsigned threads) {
        JoinRequest attempt = request;
        attempt.threads = threads;
        return JoinCommand(options, attempt);
    });
}

} // namespace krl
