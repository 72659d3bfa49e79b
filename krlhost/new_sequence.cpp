// krlhost join of a new sequence: the document of a sequence no file holds yet is made by the
// document library exactly as the module's read start would leave it after reading such a
// file, and the module's own save writes the file, asking for the frames one by one.
//
// Pictures are checked before anything is written (each opened for its header: readable, the
// first one's size, 8-bit RGBA or converted), then read again as the save asks, a few frames
// ahead of it on the workers.
// Raw frames from standard input are another matter: the trailer the module writes last holds
// the frame count, which is known only at the end of the input, and the module writes the
// frames before it. So the input is first spooled to a scratch file beside the output (on the
// same file system, gone however the process ends) in blocks of a few megabytes; the count is
// then known and the save reads each frame back from the spool. Memory stays one frame (the
// module's buffer) and a block, whatever the length; the disk holds the frames twice until the
// save is done.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include "join.h"
#include "base/file_io.h"
#include "host_images.h"
#include "krlhost/system/host_platform.h"
#include "codec/pam_stream.h"
#include "hostlib/pixel_layout.h"
#include "progress.h"
#include "base/quote.h"
#include "standard_streams.h"

namespace krlhost {

namespace fs = std::filesystem;

namespace {

// The new sequence's document and the sequence it describes.
Status NewSequence(int32 width, int32 height, int32 numFrames, int32 framesPerSec, Document& doc, Sequence& sequence) {
    auto made = krldoc::NewSequenceDocument(width, height, numFrames, framesPerSec);
    if (!made)
        return made.status();
    auto described = krldoc::SequenceFromRevert(made->revert);
    if (!described)
        return described.status();
    doc = std::move(*made);
    sequence = *described;
    return {};
}

std::string Plural(int64_t n, const char* one, const char* many) { return std::to_string(n) + " " + (n == 1 ? one : many); }

// The rows of a frame of the spool, from offset on, into the module's buffer for rec's cell.
Status ReadSpooledFrame(int fd, uint64_t offset, const Sequence& s, std::vector<uint8_t>& row, FormatRecord& rec) {
    const size_t rowBytes = static_cast<size_t>(s.width) * 4;
    row.resize(rowBytes);
    uint8_t* dst = reinterpret_cast<uint8_t*>(rec.data);
    const size_t left = static_cast<size_t>(rec.theRect.left) * 4;
    for (int32 y = rec.theRect.top; y < rec.theRect.bottom; ++y) {
        if (!ReadAt(fd, offset + static_cast<uint64_t>(y - rec.theRect.top) * rowBytes, row))
            return Status::Failed("the spool file cannot be read back");
        ForEachRowRun(rec, 4, 1, y, [&](size_t at, size_t from, size_t n) { std::memcpy(dst + at, row.data() + from - left, n); });
    }
    return {};
}

// The most frames that fits takes (fits(1) holds): more frames only widen the grid, so the
// answer is where fits turns false.
int32 MostFrames(const std::function<Status(int32 n)>& fits) {
    int32 low = 1, high = INT32_MAX; // fits(low) holds; above high nothing is asked
    while (low < high) {
        const int32 mid = low + (high - low) / 2 + 1;
        if (fits(mid).ok())
            low = mid;
        else
            high = mid - 1;
    }
    return low;
}

// Where the frames are spooled and counted: each piece goes to the spool as it comes, and the
// frames are counted as they complete, so input past what a sequence holds is refused before
// it fills the disk (fits says whether n frames fit, with the reason when not; most is the
// most it takes, named in the refusal and on the progress line).
class Spooler {
public:
    Spooler(int spool, int64_t frameBytes, int32 most, std::function<Status(int32 n)> fits, const std::string& output)
        : spool_(spool), frameBytes_(static_cast<uint64_t>(frameBytes)), most_(most), fits_(std::move(fits)),
          bar_("krlhost: join " + QuoteName(output) + ": reading frames, at most " + std::to_string(most)) {}

    Status Put(std::span<const uint8_t> bytes) {
        if (StopRequested())
            return Status::Stopped("stopped by " + StopCause() + "; nothing written");
        if (Status s = WriteAt(spool_, total_, bytes); !s.ok())
            return Status::Failed("cannot be spooled: " + s.text());
        total_ += bytes.size();
        const uint64_t frames = total_ / frameBytes_;
        if (frames > static_cast<uint64_t>(whole_)) {
            if (frames > static_cast<uint64_t>(INT32_MAX))
                return Status::Failed("more frames than a sequence holds");
            if (Status s = fits_(static_cast<int32>(frames)); !s.ok())
                return Status::Failed(std::to_string(frames) + " frames are more than the " + std::to_string(most_) +
                                      " a sequence of these frames holds: " + s.text());
            whole_ = static_cast<int32>(frames);
            bar_.Update(whole_, most_);
        }
        return {};
    }

    uint64_t total() const { return total_; }
    int32 whole() const { return whole_; }

private:
    int spool_;
    uint64_t frameBytes_;
    int32 most_;
    std::function<Status(int32 n)> fits_;
    ProgressBar bar_;
    uint64_t total_ = 0;
    int32 whole_ = 0;
};

// Raw frames from standard input into the spool, in blocks, until its end: the number of
// whole frames, refused when it ends inside a frame.
Expected<int32> SpoolRawFrames(Spooler& spooler, int64_t frameBytes) {
    constexpr size_t kBlockBytes = size_t{4} << 20;
    std::vector<uint8_t> block(kBlockBytes);
    for (;;) {
        auto got = ReadStandardInput(block);
        if (!got)
            return Status::Failed("cannot be read: " + got.status().text());
        if (StopRequested())
            return Status::Stopped("standard input: stopped by " + StopCause() + "; nothing written");
        if (*got == 0)
            break;
        if (Status s = spooler.Put(std::span<const uint8_t>(block.data(), *got)); !s.ok())
            return s;
    }
    const uint64_t rest = spooler.total() % static_cast<uint64_t>(frameBytes);
    if (rest != 0)
        return Status::Failed("ends inside frame " + std::to_string(int64_t{spooler.whole()} + 1) + " (" +
                              std::to_string(rest) + " of its " + std::to_string(frameBytes) + " bytes); nothing written");
    if (spooler.whole() == 0)
        return Status::Failed("holds no frames; nothing written");
    return spooler.whole();
}

// The rest of a PAM stream whose first header gave first: each image's header of first's
// size, its pixels into the spool.
Expected<int32> SpoolPamFrames(Spooler& spooler, krlcodec::PamStreamReader& stream, const krlcodec::PamImageSize& first) {
    auto put = [&](std::span<const uint8_t> bytes) { return spooler.Put(bytes); };
    // A refusal of the stream says that nothing was written; a stop says so itself.
    auto nothing = [](const Status& s) {
        return s.code() == StatusCode::stopped ? s : Status::Failed(s.text() + "; nothing written");
    };
    if (Status s = stream.ReadPixels(put); !s.ok())
        return nothing(s);
    for (;;) {
        auto next = stream.NextHeader();
        if (!next)
            return nothing(next.status());
        if (!*next)
            return spooler.whole();
        if (!(**next == first))
            return Status::Failed("frame " + std::to_string(stream.images()) + " is " + SizeText((*next)->width, (*next)->height) +
                                  " pixels; every frame of the sequence is " + SizeText(first.width, first.height) +
                                  ", as frame 1 is; nothing written");
        if (Status s = stream.ReadPixels(put); !s.ok())
            return nothing(s);
    }
}

// The note for a rate that was rounded to the whole one a file holds; none for one kept.
void SayRateKept(const JoinRequest& request) {
    if (!request.framesPerSecGiven.empty())
        std::fprintf(stderr, "krlhost: %s: %s frames a second kept as %d, the nearest a Kinorelle file holds\n",
                     QuoteName(request.output).c_str(), request.framesPerSecGiven.c_str(),
                     static_cast<int>(request.framesPerSec.value_or(kDefaultFramesPerSec)));
}

} // namespace

bool NaturalLess(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            size_t ia = i, jb = j;
            while (ia < a.size() && a[ia] == '0')
                ++ia;
            while (jb < b.size() && b[jb] == '0')
                ++jb;
            size_t ea = ia, eb = jb;
            while (ea < a.size() && digit(a[ea]))
                ++ea;
            while (eb < b.size() && digit(b[eb]))
                ++eb;
            // More significant digits: a larger number; as many: the first digit that differs.
            if (ea - ia != eb - jb)
                return ea - ia < eb - jb;
            if (const int c = a.compare(ia, ea - ia, b, jb, eb - jb); c != 0)
                return c < 0;
            // The same value: fewer leading zeros first, so the order stays total.
            if (ia - i != jb - j)
                return ia - i < jb - j;
            i = ea;
            j = eb;
            continue;
        }
        if (a[i] != b[j])
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    return a.size() - i < b.size() - j;
}

std::vector<std::string> PicturesIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& e : fs::directory_iterator(folder, error)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name[0] == '.' || !ImageKindOfName(name) || e.is_directory(error))
            continue;
        names.push_back(name);
    }
    std::sort(names.begin(), names.end(), NaturalLess);
    std::vector<std::string> paths;
    for (const std::string& name : names)
        paths.push_back((fs::path(folder) / name).string());
    return paths;
}

Status JoinPictures(const HostOptions& options, const std::vector<std::string>& pictures, const JoinRequest& request) {
    const Catalog catalog = LoadCatalog(options);
    const PluginEntry* plugin = nullptr;
    if (Status s = FindWriter(catalog, request.output, plugin); !s.ok())
        return s;

    // Every picture before anything is written: readable, of the first one's size, RGBA.
    ImageHeader frame;
    int64_t converted = 0;
    for (const std::string& path : pictures) {
        std::error_code error;
        if (fs::is_directory(path, error))
            return Fail(path, "a folder, not a picture; a folder of pictures is given alone, before OUT");
        bool wasConverted = false;
        // Only the header is read: one thread, and no rows decoded.
        auto reader = OpenFramePicture(path, request.convert, &wasConverted, 1);
        if (!reader)
            return Fail(path, reader.status().text());
        const ImageHeader& h = (*reader)->header();
        if (&path == &pictures.front())
            frame = h;
        else if (h.width != frame.width || h.height != frame.height)
            return Fail(path, SizeText(h.width, h.height) + " pixels; every frame of the sequence is " +
                                  SizeText(frame.width, frame.height) + ", as " + pictures.front() + " is");
        converted += wasConverted ? 1 : 0;
    }
    if (pictures.size() > static_cast<size_t>(INT32_MAX))
        return Fail(request.output, "too many pictures for one sequence");

    Document doc;
    Sequence sequence;
    const int32 rate = request.framesPerSec.value_or(kDefaultFramesPerSec);
    if (Status s = NewSequence(frame.width, frame.height, static_cast<int32>(pictures.size()), rate, doc, sequence);
        !s.ok())
        return Fail(request.output, "cannot make a sequence of these pictures: " + s.text());

    SafeOutput out(request.output, kKrlhostReplacer);
    if (Status s = PrepareJoinOutput(out, request); !s.ok())
        return s;
    const Status saved = SaveFrames(*plugin, out, request.output, doc, sequence,
                                    ReadFramesAhead(pictures, sequence, request.convert, request.threads), request.threads);
    if (saved.ok())
        SayRateKept(request);
    if (saved.ok() && converted > 0)
        std::fprintf(stderr, "krlhost: %s: %s to %s on the way in\n", QuoteName(request.output).c_str(),
                     (converted == 1 ? std::string("1 picture converted")
                                     : std::to_string(converted) + " pictures converted")
                         .c_str(),
                     kDocumentPixels);
    return saved;
}

Status JoinStream(const HostOptions& options, const JoinRequest& request) {
    const bool pam = !request.raw;
    const std::string& input = request.inputs.front();
    const bool fromStandardInput = input == kStandardStream;
    const std::string shown = fromStandardInput ? "standard input" : input;
    // Frames come from a pipe or a file; on a terminal nobody types them.
    if (fromStandardInput && StandardInputIsTerminal())
        return Status::Failed(pam ? "standard input is a terminal; join - reads a stream of PAM images from a pipe or a "
                                    "file (ffmpeg -i IN -f image2pipe -c:v pam -pix_fmt rgba - | krlhost join - OUT.krl)"
                                  : "standard input is a terminal; join --raw reads raw RGBA frames from a pipe or a "
                                    "file (ffmpeg -i IN -f rawvideo -pix_fmt rgba - | krlhost join --raw WxH - OUT.krl)");
    const Catalog catalog = LoadCatalog(options);
    const PluginEntry* plugin = nullptr;
    if (Status s = FindWriter(catalog, request.output, plugin); !s.ok())
        return s;
    UseBinaryStandardStreams();

    // A PAM stream gives the frame size in its first header; raw frames have it from --raw.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(nullptr, std::fclose);
    if (!fromStandardInput) {
        file.reset(std::fopen(input.c_str(), "rb"));
        if (!file)
            return Fail(input, "cannot be read: " + ErrnoText());
    }
    krlcodec::PamStreamReader stream([&](std::span<uint8_t> bytes) -> Expected<size_t> {
        if (!file)
            return ReadStandardInput(bytes);
        const size_t n = std::fread(bytes.data(), 1, bytes.size(), file.get());
        if (n == 0 && std::ferror(file.get()))
            return Status::Failed("cannot be read: " + ErrnoText());
        return n;
    }, size_t{4} << 20);
    RawFrameSize size;
    krlcodec::PamImageSize first;
    if (pam) {
        auto header = stream.NextHeader();
        if (StopRequested())
            return Status::Stopped(QuoteName(shown) + ": stopped by " + StopCause() + "; nothing written");
        if (!header)
            return Fail(shown, header.status().text() + "; nothing written");
        if (!*header)
            return Fail(shown, "holds no frames; nothing written");
        first = **header;
        size = RawFrameSize{first.width, first.height};
    } else {
        size = *request.raw;
    }
    const int32 rate = request.framesPerSec.value_or(kDefaultFramesPerSec);
    auto fits = [&](int32 n) {
        Document doc;
        Sequence sequence;
        return NewSequence(size.width, size.height, n, rate, doc, sequence);
    };
    // Frames that could make no sequence are refused before the frames are read.
    if (Status s = fits(1); !s.ok())
        return Fail(request.output, "cannot make a sequence of " + SizeText(size.width, size.height) + " frames: " + s.text());
    const fs::path folder = fs::path(request.output).parent_path();
    ScratchFile spool;
    if (Status s = spool.Create(folder.empty() ? "." : folder.string()); !s.ok())
        return Fail(request.output, s.text());
    const int64_t frameBytes = int64_t{size.width} * size.height * 4;
    Expected<int32> count = 0;
    {
        Spooler spooler(spool.fd(), frameBytes, MostFrames(fits), fits, request.output);
        count = pam ? SpoolPamFrames(spooler, stream, first) : SpoolRawFrames(spooler, frameBytes);
    }
    if (!count) {
        if (count.status().code() != StatusCode::stopped)
            return Fail(shown, count.status().text());
        const std::string& text = count.status().text();
        return text.rfind("standard input", 0) == 0 ? count.status() : Status::Stopped(QuoteName(shown) + ": " + text);
    }

    Document doc;
    Sequence sequence;
    if (Status s = NewSequence(size.width, size.height, *count, rate, doc, sequence); !s.ok())
        return Fail(request.output, "cannot make a sequence of " + Plural(*count, "frame", "frames") + ": " + s.text());
    SafeOutput out(request.output, kKrlhostReplacer);
    if (Status s = PrepareJoinOutput(out, request); !s.ok())
        return s;
    std::vector<uint8_t> row;
    const Status saved = SaveFrames(*plugin, out, request.output, doc, sequence, [&](int32 index, FormatRecord& rec) {
        return ReadSpooledFrame(spool.fd(), static_cast<uint64_t>(index) * static_cast<uint64_t>(frameBytes), sequence,
                                row, rec)
            .Prefixed(QuoteName(request.output) + ": ");
    }, request.threads);
    if (saved.ok())
        SayRateKept(request);
    return saved;
}

} // namespace krlhost
