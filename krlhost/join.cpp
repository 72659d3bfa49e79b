// krlhost join of a folder that frames wrote, and what every form of join shares: the pictures
// that become frames, read a few frames ahead of the save on the workers, and the save that
// asks for the frames one cell at a time. A save asks for the cells in frame order, so join
// decodes the frames after the one asked for on the workers meanwhile and copies each from its
// slot into the module's buffer when its turn comes; a cell asked for out of that order is read
// from its file straight into the module's buffer.
#include "join.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "frame_folder.h"
#include "codec/frame_pipeline.h"
#include "codec/thread_pool.h"
#include "hostlib/pages_ahead.h"
#include "hostlib/pixel_layout.h"
#include "base/quote.h"
#include "hostlib/results.h"

namespace krlhost {

namespace fs = std::filesystem;

namespace {

// The reasons it returns carry no path; JoinEdited puts the document file's name in front of them
// through Fail.
Expected<Document> ReadDocumentFile(const std::string& path) {
    if (Status s = RefuseUnlessRegularFile(path); !s.ok())
        return s;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return Status::Failed("missing; it is written by krlhost frames and join needs it");
    // One byte more than a chunk, so that a file that is too long reaches the decoder as too long,
    // not cut to a prefix of the right size. However large the file, no more than this is read.
    std::vector<uint8_t> bytes(krldoc::kDocumentChunkBytes + 1);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A file shorter than the buffer sets the stream's fail bit, which is expected here: gcount
    // tells how many bytes came, and an empty file leaves an empty vector for the decoder to
    // judge.
    bytes.resize(static_cast<size_t>(in.gcount()));
    auto doc = krldoc::DecodeDocumentChunk(bytes);
    if (!doc)
        return Status::Failed("not a document file: " + doc.status().text());
    return doc;
}

// The frame files of the folder for the sequence, in order; refused with the name of the
// first frame that is missing, extra, doubled, resized or not an image.
Expected<std::vector<std::string>> FindFrames(const std::string& folder, const Sequence& s, bool convert) {
    // Each stem the sequence allows, with its frame index from 0. Whatever is found here is
    // therefore a valid index into files below.
    std::map<std::string, int32> expected;
    for (int32 i = 0; i < s.numFrames; ++i)
        expected.emplace(FrameStem(i, s.numFrames), i);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    // A directory is listed in no particular order; sorted, the same folder names the same file in
    // a refusal on every run.
    std::sort(names.begin(), names.end());

    const std::string range = " (" + FrameStem(0, s.numFrames) + " to " +
                              FrameStem(s.numFrames - 1, s.numFrames) + ")";
    std::vector<std::string> files(static_cast<size_t>(s.numFrames));
    for (const std::string& name : names) {
        // Files that do not look like frames are passed over, not refused, so other things may lie
        // in the folder.
        if (!LooksLikeFrame(name))
            continue;
        // Without a dot the position is npos, and substr then takes the whole name as the stem.
        const size_t dot = name.find_last_of('.');
        const auto it = expected.find(name.substr(0, dot));
        if (it == expected.end() || !ImageKindOfName(name))
            return Status::Failed(QuoteName(PathIn(folder, name)) + ": an extra frame; the sequence has " +
                                  std::to_string(s.numFrames) + " frames" + range);
        // An empty entry means that no file has claimed the frame yet. Two files with one stem and
        // different image extensions meet here, and the second in sorted order is the one refused.
        std::string& file = files[static_cast<size_t>(it->second)];
        if (!file.empty())
            return Status::Failed(QuoteName(PathIn(folder, name)) + ": a second file for frame " + std::to_string(it->second + 1) +
                                  " beside " + file);
        file = PathIn(folder, name);
    }
    const ImageHeader frame = FrameHeader(s);
    // A second pass, in frame order, so the first missing frame is the one named; extra and
    // doubled files have been refused before it. Sizes and pixels are checked now, so that a wrong
    // picture stops the join before the output is created.
    for (int32 i = 0; i < s.numFrames; ++i) {
        const std::string& file = files[static_cast<size_t>(i)];
        if (file.empty())
            return Status::Failed(QuoteName(PathIn(folder, FrameStem(i, s.numFrames) + FrameExtension())) +
                                  ": missing; the sequence has " + std::to_string(s.numFrames) + " frames" + range);
        // Only the header is read: one thread, and no rows decoded.
        auto reader = OpenImageReader(file, 1);
        if (!reader)
            return Status::Failed(QuoteName(file) + ": " + reader.status().text());
        const ImageHeader& h = (*reader)->header();
        if (h.width != frame.width || h.height != frame.height)
            return Status::Failed(QuoteName(file) + ": " + SizeText(h.width, h.height) + " pixels; every frame of the sequence is " +
                                  SizeText(frame.width, frame.height));
        if (!h.IsRgba8()) {
            // Worked out even without --convert, so the message offers the option only for pixels
            // it can convert. With --convert, a picture that cannot be converted is still refused.
            const bool convertible = CanConvertToRgba8(h, (*reader)->colours());
            if (!convert || !convertible)
                return Status::Failed(QuoteName(file) + ": the " + (*reader)->formatName() + " is " +
                                      DescribePixels(h, (*reader)->colours()) + "; every frame of the sequence is " +
                                      kDocumentPixels +
                                      (convertible ? " (--convert converts it on the way in)" : ""));
        }
    }
    return files;
}

// The sequence of a folder that frames wrote, edited or not, saved back.
Status JoinEdited(const HostOptions& options, const std::string& folder, const JoinRequest& request) {
    // The writer, the document and each frame's header are checked before PrepareJoinOutput, so a
    // folder refused for one of them leaves no temporary file behind.
    const Catalog catalog = LoadCatalog(options);
    const PluginEntry* plugin = nullptr;
    if (Status s = FindWriter(catalog, request.output, plugin); !s.ok())
        return s;
    const std::string documentPath = PathIn(folder, kDocumentFileName);
    // Any --fps is refused, even one equal to the stored rate: the rate of an edited sequence
    // comes from its document file alone.
    if (request.framesPerSec)
        return Fail(documentPath, "gives the frame rate of the sequence; --fps is for a new one (a folder of "
                                  "pictures without a document file)");
    auto doc = ReadDocumentFile(documentPath);
    if (!doc)
        return Fail(documentPath, doc.status().text());
    auto sequence = krldoc::SequenceFromRevert(doc->revert);
    if (!sequence) {
        // The reason the module would refuse the block is preferred; when there is none to give,
        // the text of the failed reading stands in for it.
        const std::string why = krldoc::RevertRefusalReason(doc->revert);
        return Fail(documentPath, why.empty() ? sequence.status().text()
                                              : "the format module refuses its document information: " + why);
    }
    auto frames = FindFrames(folder, *sequence, request.convert);
    if (!frames)
        return frames.status();

    SafeOutput out(request.output, kKrlhostReplacer);
    if (Status s = PrepareJoinOutput(out, request); !s.ok())
        return s;
    // The vector must stay alive until SaveFrames returns, because FramesAhead keeps a reference
    // to it and its workers read the paths from there.
    const std::vector<std::string>& files = *frames;
    const Sequence& s = *sequence;
    return SaveFrames(*plugin, out, request.output, *doc, s, ReadFramesAhead(files, s, request.convert, request.threads),
                      request.threads);
}

// The save's cells, each fetched by its frame index.
class CellSource final : public PixelSource {
public:
    // The frame reader and the buffer store are held by reference, so both must outlive the save;
    // the sequence is copied.
    CellSource(const Sequence& s, const FrameReader& readFrame, const BufferStore& buffers)
        : sequence_(s), readFrame_(readFrame), buffers_(buffers) {}

    ImageHeader Header() const override { return sequence_.Image(); }

    // Returns nothing, so a failure is kept in status_ and seen through failed(), which SaveFrames
    // hands to StopWhen. The first failure stays: later calls return at once and cannot overwrite
    // it or touch the buffer.
    void Get(FormatRecord& rec) override {
        if (failed())
            return;
        // A grid can have more cells than frames: with 10 frames in 3 rows of 4, indexes 10 and 11
        // have no picture behind them and are refused like a rectangle that is no cell.
        const int32 index = sequence_.CellIndexOf(rec.theRect);
        if (index < 0 || index >= sequence_.numFrames || !LayoutUsable(rec, 4)) {
            status_ = Status::Failed("the module asked for pixels that are not one frame");
            return;
        }
        // Must come before readFrame_: the copies in ReadPictureInto and CopyInto write where the
        // record's layout says and do not compare it with the size of the buffer.
        if (BufferExtent(rec, 1) > buffers_.SizeAt(rec.data)) {
            status_ = Status::Failed("the module asked for more pixels than its buffer holds");
            return;
        }
        status_ = readFrame_(index, rec);
    }

    bool failed() const { return !status_.ok(); }
    const Status& status() const { return status_; }

private:
    Sequence sequence_;
    const FrameReader& readFrame_;
    const BufferStore& buffers_;
    Status status_;
};


} // namespace

// The target is checked first, so a refused one gets no temporary file. Both failures are reported
// under the output's name.
Status PrepareJoinOutput(SafeOutput& out, const JoinRequest& request) {
    if (Status s = out.CheckTarget(request.force); !s.ok())
        return Fail(request.output, s.text());
    if (Status s = out.Create(); !s.ok())
        return Fail(request.output, s.text());
    return {};
}

Status SaveFrames(const PluginEntry& plugin, SafeOutput& out, const std::string& output, const Document& doc,
                  const Sequence& sequence, const FrameReader& readFrame, unsigned threads) {
    CommandHost command(plugin, "krlhost: join " + QuoteName(output), output, "nothing saved", &doc);
    Host& host = command.host();
    // The source needs the host's own buffer store, to look up the size of the buffer the module
    // passes in each request.
    CellSource source(sequence, readFrame, host.buffers());
    command.StopWhen([&source] { return source.failed(); });
    // Sized for the complete file, trailer included, as the sequence implies it. Finish, in the
    // last function given to End, brings back a failure of this work under the output's name.
    PagesAhead pages(out.fd(), sequence.ExpectedFileBytes(), PagesAheadHelpers(threads));
    const Outcome outcome = host.Save(out.moduleHandle(), source);
    return command.End(
        outcome, source.status(), "",
        [&](int16 result) {
            // A cancel that arrives here is put down to the document information, with the detail
            // when RevertRefusalReason has one; other results are worded by ResultText.
            if (result != resultCanceled)
                return Fail(output, "not saved: " + ResultText(result));
            const std::string why = krldoc::RevertRefusalReason(doc.revert);
            return Fail(output, "not saved: the format module refused the frames' document information" +
                                    (why.empty() ? std::string() : ": " + why));
        },
        &out, output,
        [&] {
            if (Status s = pages.Finish(); !s.ok())
                return Fail(output, s.text());
            return Status();
        });
}

Expected<std::unique_ptr<RowReader>> OpenFramePicture(const std::string& path, bool convert, bool* converted,
                                                       unsigned threads) {
    // Cleared before anything can fail, so the caller finds false after a refusal too.
    if (converted != nullptr)
        *converted = false;
    auto opened = OpenImageReader(path, threads);
    if (!opened)
        return opened.status();
    if ((*opened)->header().IsRgba8())
        return opened;
    // Refers to the reader inside opened, so it may be used only until the move into
    // ConvertToRgba8 below.
    const RowReader& file = **opened;
    const bool convertible = CanConvertToRgba8(file.header(), file.colours());
    if (!convert || !convertible)
        return Status::Failed(std::string("the ") + file.formatName() + " is " + DescribePixels(file.header(), file.colours()) +
                              "; the frames are " + kDocumentPixels +
                              (convertible ? " (--convert converts it on the way in)" : ""));
    if (converted != nullptr)
        *converted = true;
    return std::move(ConvertToRgba8(std::move(*opened)).reader);
}

Status ReadPictureInto(const std::string& path, const Sequence& s, bool convert, FormatRecord& rec, unsigned threads) {
    auto opened = OpenFramePicture(path, convert, nullptr, threads);
    if (!opened)
        return opened.status();
    RowReader& reader = **opened;
    const ImageHeader& h = reader.header();
    // FindFrames has checked the size of a folder's frames before the save began. Another size now
    // would make the row copies below run past the row or leave part of the cell unfilled.
    if (h.width != s.width || h.height != s.FrameHeight())
        return Status::Failed("it changed while the sequence was being saved");
    std::vector<uint8_t> row(h.RowBytes());
    uint8_t* dst = reinterpret_cast<uint8_t*>(rec.data);
    // The runs count bytes from the left edge of the whole grid image, while row starts at the
    // cell's own edge. For a cell starting at column 100, left is 400, and a run from byte 408 is
    // copied from byte 8 of the row.
    const size_t left = static_cast<size_t>(rec.theRect.left) * 4;
    for (int32 y = rec.theRect.top; y < rec.theRect.bottom; ++y) {
        if (Status st = reader.ReadRow(row.data()); !st.ok())
            return st;
        ForEachRowRun(rec, 4, 1, y, [&](size_t at, size_t from, size_t n) { std::memcpy(dst + at, row.data() + from - left, n); });
    }
    // The end of the file still decides the result: rows already copied into the buffer do not
    // make a success.
    return reader.CheckEnd();
}


namespace {

// The frames read ahead of the save; see ReadFramesAhead.
class FramesAhead {
public:
    FramesAhead(const std::vector<std::string>& files, const Sequence& s, bool convert, unsigned threads)
        : files_(files), sequence_(s), convert_(convert), threads_(threads), readers_(ReadersFor(threads)) {}

    // Keeps up to depth frames under way from the one asked for. With 10 frames and a depth of 4,
    // frame 0 starts 0 to 3, frame 1 starts only 4, frame 6 starts 9, and the frames after it
    // start nothing.
    Status Get(int32 index, FormatRecord& rec) {
        // A request out of order leaves next_ and started_ alone, so the read-ahead goes on where
        // it was. A frame asked for again also comes this way, its slot having been taken already.
        if (readers_.depth() <= 1 || index != next_)
            return ReadDirectly(index, rec);
        const int64_t depth = readers_.depth();
        while (started_ < std::min<int64_t>(sequence_.numFrames, int64_t{index} + depth)) {
            const int32 k = static_cast<int32>(started_);
            if (Status s = readers_.Start(k, [this, k](krlcodec::FramePipeline::Slot& slot) { return Decode(k, slot); });
                !s.ok())
                return s.Prefixed(QuoteName(files_[static_cast<size_t>(k)]) + ": ");
            ++started_;
        }
        // Advanced before the take, so a frame whose take fails is not taken from the pipeline a
        // second time.
        ++next_;
        return readers_.Take(index, [&](krlcodec::FramePipeline::Slot& slot) { return CopyInto(slot, rec); });
    }

private:
    // The save's own thread, which copies each frame into the module's buffer and waits for
    // the module's write of it, is one of the threads: the decoders take the others. Each
    // decoder holds a frame and its compressed bytes, so one fewer is a frame less in memory;
    // on 15 cores the save took as long with 14 as with 15. On two cores both decode.
    static unsigned ReadersFor(unsigned threads) {
        // So 8 threads give 7 readers, while 2 and 1 stay as they are.
        const unsigned n = threads == 0 ? krlcodec::ThreadPool::DefaultThreads() : threads;
        return n > 2 ? n - 1 : n;
    }

    // Only this one picture is being read for the request, so it gets the command's full thread
    // count, where Decode gives each picture one.
    Status ReadDirectly(int32 index, FormatRecord& rec) const {
        const std::string& path = files_[static_cast<size_t>(index)];
        if (Status read = ReadPictureInto(path, sequence_, convert_, rec, threads_); !read.ok())
            return read.Prefixed(QuoteName(path) + ": ");
        return {};
    }

    // On a worker, on its thread alone: the frame's rows one after the other.
    Status Decode(int32 index, krlcodec::FramePipeline::Slot& slot) const {
        const std::string& path = files_[static_cast<size_t>(index)];
        // Wrapped in a function so that each way of failing gets the file's name in one place.
        auto read = [&]() -> Status {
            // Checked before the file is opened, so after a stop the frames still waiting for a
            // worker cost no reading.
            if (StopRequested())
                return Status::Stopped("not read");
            auto opened = OpenFramePicture(path, convert_, nullptr, 1);
            if (!opened)
                return opened.status();
            RowReader& reader = **opened;
            const ImageHeader& h = reader.header();
            if (h.width != sequence_.width || h.height != sequence_.FrameHeight())
                return Status::Failed("it changed while the sequence was being saved");
            const size_t rowBytes = h.RowBytes();
            // Rows are packed without gaps: a frame of 100 x 50 takes 50 rows of 400 bytes, 20000
            // in all. CopyInto finds them by the same row size, so the two must agree.
            slot.resize(rowBytes * static_cast<size_t>(h.height));
            for (int32 y = 0; y < h.height; ++y)
                if (Status st = reader.ReadRow(slot.data() + static_cast<size_t>(y) * rowBytes); !st.ok())
                    return st;
            return reader.CheckEnd();
        };
        if (Status s = read(); !s.ok())
            return s.Prefixed(QuoteName(path) + ": ");
        return {};
    }

    Status CopyInto(const krlcodec::FramePipeline::Slot& slot, FormatRecord& rec) const {
        const size_t rowBytes = static_cast<size_t>(sequence_.width) * 4;
        uint8_t* dst = reinterpret_cast<uint8_t*>(rec.data);
        const size_t left = static_cast<size_t>(rec.theRect.left) * 4;
        for (int32 y = rec.theRect.top; y < rec.theRect.bottom; ++y) {
            // The slot's rows count from the top of the frame, the record's from the top of the
            // grid: in a cell with top 50, y 53 is row 3 of the slot.
            const uint8_t* row = slot.data() + static_cast<size_t>(y - rec.theRect.top) * rowBytes;
            ForEachRowRun(rec, 4, 1, y, [&](size_t at, size_t from, size_t n) { std::memcpy(dst + at, row + from - left, n); });
        }
        return {};
    }

    const std::vector<std::string>& files_;
    Sequence sequence_;
    bool convert_;
    unsigned threads_;
    int64_t next_ = 0;    // the frame that comes next in order
    int64_t started_ = 0; // frames before it are under way or taken
    krlcodec::FramePipeline readers_; // last: it waits for the frames under way before the rest goes
};


} // namespace

FrameReader ReadFramesAhead(const std::vector<std::string>& files, const Sequence& s, bool convert, unsigned threads) {
    // Shared because a std::function must be copyable and the pipeline is not to be duplicated:
    // copies of the returned function use the same slots and the same place in the order. The
    // caller's files must outlive them all.
    auto ahead = std::make_shared<FramesAhead>(files, s, convert, threads);
    return [ahead](int32 index, FormatRecord& rec) { return ahead->Get(index, rec); };
}

namespace {

Status JoinCommand(const HostOptions& options, const JoinRequest& request) {
    // Comes first, because the input of a stream may be "-", which the folder checks below would
    // refuse.
    if (request.raw || request.pam)
        return JoinStream(options, request);
    if (request.inputs.size() > 1)
        return JoinPictures(options, request.inputs, request);
    const std::string& folder = request.inputs.front();
    std::error_code error;
    // The form with an error code does not throw. A path whose status cannot be read is not a
    // directory either, so it ends in the refusal below.
    const fs::file_status status = fs::status(folder, error);
    if (status.type() == fs::file_type::not_found)
        return Fail(folder, "no such folder");
    if (!fs::is_directory(status))
        return Fail(folder, fs::is_regular_file(status)
                                ? "a file, not a folder; a new sequence of pictures takes two or more, then OUT"
                                : "not a folder");
    // The document file alone decides the form: with it the folder is an edited sequence and its
    // frames must match; without it the pictures make a new one.
    if (fs::exists(PathIn(folder, kDocumentFileName), error))
        return JoinEdited(options, folder, request);
    const std::vector<std::string> pictures = PicturesIn(folder);
    if (pictures.empty())
        return Fail(folder, std::string("holds no pictures (") + (kHavePng ? ".png or .pam" : ".pam") + " files) and no " +
                                kDocumentFileName);
    return JoinPictures(options, pictures, request);
}


} // namespace

Status RunJoin(const HostOptions& options, const JoinRequest& request) {
    // A stream is run once, outside the attempts with fewer threads, since standard input that has
    // been consumed cannot be read again.
    if (request.raw || request.pam)
        return WithinMemory(request.output, "nothing saved", [&] { return JoinCommand(options, request); });
    return WithFewerThreadsOnFailure(request.threads, [&](unsigned threads) {
        // Each attempt works on its own copy of the request, with only the thread count changed.
        // WithinMemory sits inside the attempt, so its status is what WithFewerThreadsOnFailure
        // gets to judge.
        JoinRequest attempt = request;
        attempt.threads = threads;
        return WithinMemory(request.output, "nothing saved", [&] { return JoinCommand(options, attempt); });
    });
}


} // namespace krlhost
