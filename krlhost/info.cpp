// krlhost info. Only the module's read start is run (read_start.h), so nothing but the trailer
// is read; the fields come from the revert block the module filled and the image it described.
// Only a refusal is explained from the file's own end, as file_end.h has it.
#include "info.h"

#include <cstdio>
#include <new>

#include "host_images.h"
#include "krlhost/system/host_platform.h"
#include "base/quote.h"
#include "hostlib/read_start.h"
#include "hostlib/results.h"
#include "document/file_end.h"
#include "document/sequence.h"
#include "standard_streams.h"

namespace krlhost {

namespace {

// What info says of one file.
struct Facts {
    std::string file;
    // While this is false, the sequence, the image and both frame figures keep their defaults, and
    // PrintText and JsonObject stop after the reason. Examine sets it last of the checks, so a
    // true value means the sequence was decoded as well.
    bool accepted = false;
    std::string reason; // why there is nothing more to say, when not accepted
    Sequence sequence;
    ImageHeader image;
    int64_t fileBytes = 0;
    int64_t framesPresent = 0; // whole frames stored before the trailer record
    int64_t openFailsAt = 0;   // the first frame (from 1) an open cannot read; 0 when it reads all
};

Facts Examine(const Catalog& catalog, const std::string& path, const PluginEntry* reader = nullptr) {
    Facts f;
    f.file = path;
    if (Status s = RefuseUnlessRegularFile(path); !s.ok()) {
        f.reason = s.text();
        return f;
    }
    const PluginEntry* plugin = reader != nullptr ? reader : catalog.ForFile(path, false);
    if (plugin == nullptr) {
        f.reason = NoModule(catalog, path, false);
        return f;
    }
    ModuleInput in;
    if (Status s = in.Open(path); !s.ok()) {
        f.reason = s.text();
        return f;
    }
    // The length and the trailer record, read once on the descriptor the module is handed.
    const Expected<krldoc::FileEnd> end = krldoc::ReadFileEnd(in.fd());
    if (!end) {
        f.reason = end.status().text();
        return f;
    }
    f.fileBytes = end->bytes;

    const ReadStart start = RunReadStart(plugin->module->entry(), in.handle(), PrepareBoxes);
    if (!start.accepted) {
        f.reason = std::string(krldoc::kModuleRefusesIt) + krldoc::OpenFailure(end, ResultText(start.outcome.result));
        return f;
    }
    auto sequence = krldoc::SequenceFromRevert(start.revert);
    if (!sequence) {
        f.reason = "the format module opens it, but " + sequence.status().text();
        return f;
    }
    f.accepted = true;
    f.sequence = *sequence;
    f.image = start.image;
    const Sequence& s = f.sequence;
    const int64_t stored = f.fileBytes - static_cast<int64_t>(krldoc::kTrailerRecordBytes); // all before the record
    f.framesPresent = std::min<int64_t>(s.numFrames, stored / s.FrameBytes());
    // The module reads frame k (from 0) at k * frame bytes and needs all of them.
    if (f.fileBytes / s.FrameBytes() < s.numFrames)
        f.openFailsAt = f.fileBytes / s.FrameBytes() + 1;
    return f;
}

// Standard input has no name to pick a module by: the first module that reads files judges it,
// as it would a file of its own extension.
Facts ExamineStandardInput(const Catalog& catalog) {
    Facts f;
    const PluginEntry* reader = catalog.FirstReader();
    StandardInputFile input;
    if (reader == nullptr) {
        f.reason = catalog.FirstUnloadable() != nullptr ? NoModule(catalog, "", false)
                                                        : "no format module reads files (plug-in folder: " + catalog.folder() + ")";
    } else if (Status s = input.Take(); !s.ok()) {
        f.reason = s.text();
    } else {
        f = Examine(catalog, input.path(), reader);
    }
    f.file = "standard input";
    return f;
}

std::string Count(int64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Needs framesPerSec above 0, which both callers test first. The cast keeps the fraction: 10
// frames at 24 a second give 0.417, where integer division would give 0.
std::string Seconds(const Sequence& s) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(s.numFrames) / s.framesPerSec);
    return text;
}

// The input options that tell ffmpeg what krlhost frames FILE - writes: raw RGBA frames of
// every stored line, at the sequence's rate (ffmpeg's own default when it has none).
std::string FfmpegInput(const Sequence& s) {
    // Raw video carries no header, so the size must count every stored line; with the visible
    // height alone, each later frame would start at the wrong byte.
    std::string text = "-f rawvideo -pix_fmt rgba -s " + std::to_string(s.width) + "x" + std::to_string(s.FrameHeight());
    if (s.framesPerSec > 0)
        text += " -r " + std::to_string(s.framesPerSec);
    return text;
}

// And for krlhost frames --pam FILE -: PAM images, which carry their size, at the same rate.
std::string FfmpegPamInput(const Sequence& s) {
    std::string text = "-f image2pipe -c:v pam";
    if (s.framesPerSec > 0)
        text += " -framerate " + std::to_string(s.framesPerSec);
    return text;
}

// The file's length against its trailer, in words.
std::string LengthText(const Facts& f) {
    const Sequence& s = f.sequence;
    const int64_t expected = s.ExpectedFileBytes();
    std::string text = Count(f.fileBytes, "byte", "bytes");
    const std::string layout = Count(s.numFrames, "frame", "frames") + " of " + std::to_string(s.FrameBytes()) +
                               " bytes and a trailer block of " + std::to_string(s.TrailerBlockBytes());
    if (f.fileBytes == expected)
        return text + ", as its trailer says (" + layout + ")";
    if (f.fileBytes > expected)
        return text + ", " + std::to_string(f.fileBytes - expected) + " more than its trailer says (" +
               std::to_string(expected) + ": " + layout + "); the extra bytes lie before the trailer and a save drops them";
    text += ", " + std::to_string(expected - f.fileBytes) + " fewer than its trailer says (" + std::to_string(expected) +
            ": " + layout + ")";
    // Here the shortage lies wholly in the zero run, so no pixel is lost.
    if (f.framesPresent == s.numFrames)
        return text + "; every frame is there, the zero run before the trailer is short, and a save writes it whole";
    // With 5 frames declared and 3 present this says frames 4 to 5 are missing; with 4 present,
    // only frame 5.
    const int64_t first = f.framesPresent + 1;
    text += first == s.numFrames ? "; frame " + std::to_string(first) + " is missing"
                                 : "; frames " + std::to_string(first) + " to " + std::to_string(s.numFrames) + " are missing";
    // The failing frame can come after the first missing one: with the sizes used in Examine, a
    // file of 4200 bytes lacks frames 4 and 5, but the open fails only at 5, as frame 4 is filled
    // up from the trailer.
    if (f.openFailsAt > 0)
        return text + ", and an open fails at frame " + std::to_string(f.openFailsAt);
    return text + ", and an open shows the trailer's bytes in their place";
}

// A file described on standard output; one that is refused has its one line on standard
// error alone (InfoCommand), as every refusal of krlhost has, and nothing here.
void PrintText(const Facts& f) {
    if (!f.accepted)
        return;
    const Sequence& s = f.sequence;
    const int64_t cells = int64_t{s.rows} * s.columns;
    std::printf("%s\n", QuoteName(f.file).c_str());
    if (s.leading == 0)
        std::printf("  frames:     %d of %d x %d pixels, no extra lines\n", s.numFrames, s.width, s.height);
    else
        std::printf("  frames:     %d of %d x %d pixels and %s (%d x %lld stored)\n", s.numFrames, s.width, s.height,
                    Count(s.leading, "extra line", "extra lines").c_str(), s.width,
                    static_cast<long long>(s.FrameHeight()));
    if (s.framesPerSec > 0)
        std::printf("  frame rate: %d a second; %s play %s s\n", s.framesPerSec,
                    Count(s.numFrames, "frame", "frames").c_str(), Seconds(s).c_str());
    else
        std::printf("  frame rate: %d (none given)\n", s.framesPerSec);
    std::printf("  duration:   %d (as stored; the format does not give its unit)\n", s.duration);
    std::printf("  ffmpeg:     %s (the input options for krlhost frames FILE -)\n", FfmpegInput(s).c_str());
    std::printf("              %s (for krlhost frames --pam FILE -)\n", FfmpegPamInput(s).c_str());
    std::printf("  grid:       %s, %s", Count(s.rows, "row", "rows").c_str(), Count(s.columns, "column", "columns").c_str());
    if (cells > s.numFrames)
        std::printf(" (%s at the end)", Count(cells - s.numFrames, "empty cell", "empty cells").c_str());
    std::printf("\n  opens to:   %d x %d pixels, RGBA 8 bits a channel\n", f.image.width, f.image.height);
    std::printf("  file:       %s\n", LengthText(f).c_str());
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        // Where char is signed, a byte of 0x80 or more would be negative and pass the control
        // character test below. Such bytes are copied unchanged, so UTF-8 text stays as it is.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string JsonObject(const Facts& f) {
    std::string out = "{\"file\": " + JsonString(f.file) + ", \"accepted\": " + (f.accepted ? "true" : "false");
    if (!f.accepted)
        return out + ", \"reason\": " + JsonString(f.reason) + "}";
    const Sequence& s = f.sequence;
    auto field = [&out](const char* name, int64_t v) { out += ", \"" + std::string(name) + "\": " + std::to_string(v); };
    field("frames", s.numFrames);
    field("width", s.width);
    field("height", s.height);
    field("extraLines", s.leading);
    field("linesPerFrame", s.FrameHeight());
    field("framesPerSecond", s.framesPerSec);
    out += ", \"seconds\": " + (s.framesPerSec > 0 ? Seconds(s) : std::string("null"));
    field("duration", s.duration);
    out += ", \"ffmpeg\": " + JsonString(FfmpegInput(s));
    out += ", \"ffmpegPam\": " + JsonString(FfmpegPamInput(s));
    field("rows", s.rows);
    field("columns", s.columns);
    field("emptyCells", int64_t{s.rows} * s.columns - s.numFrames);
    field("imageWidth", f.image.width);
    field("imageHeight", f.image.height);
    field("fileBytes", f.fileBytes);
    field("expectedBytes", s.ExpectedFileBytes());
    field("framesPresent", f.framesPresent);
    field("missingFrames", s.numFrames - f.framesPresent);
    field("extraBytes", std::max<int64_t>(0, f.fileBytes - s.ExpectedFileBytes()));
    out += ", \"openFailsAtFrame\": " + (f.openFailsAt > 0 ? std::to_string(f.openFailsAt) : std::string("null"));
    return out + "}";
}

} // namespace

namespace {

Status InfoCommand(const HostOptions& options, const InfoRequest& request) {
    // A file on standard input comes from a pipe or a redirection; on a terminal nobody types it.
    for (const std::string& file : request.files)
        if (file == kStandardStream && StandardInputIsTerminal())
            return Status::Failed("standard input is a terminal; info - reads a Kinorelle file from a pipe or a "
                                  "redirected file (krlhost info - < clip.krl)");
    const Catalog catalog = LoadCatalog(options);
    std::vector<Facts> all;
    Status last;
    for (const std::string& file : request.files) {
        Facts facts;
        try {
            facts = file == kStandardStream ? ExamineStandardInput(catalog) : Examine(catalog, file);
        } catch (const std::bad_alloc&) {
            facts = Facts();
            facts.file = file == kStandardStream ? "standard input" : file;
            facts.reason = "not enough memory to describe it";
        }
        all.push_back(std::move(facts));
        const Facts& f = all.back();
        if (!request.json)
            PrintText(f);
        // A file whose trailer the module accepts fails all the same when an open would.
        const std::string failure = !f.accepted      ? f.reason
                                    : f.openFailsAt > 0 ? "an open fails at frame " + std::to_string(f.openFailsAt) +
                                                              ": the file is too short to hold it"
                                                        : std::string();
        if (!failure.empty()) {
            if (!last.ok()) // every failing file gets its line; Finish prints the last one
                std::fprintf(stderr, "krlhost: %s\n", OneLine(last.text()).c_str());
            last = Fail(f.file, failure);
        }
    }
    if (request.json) {
        std::printf("[\n");
        for (size_t i = 0; i < all.size(); ++i)
            std::printf("  %s%s\n", JsonObject(all[i]).c_str(), i + 1 < all.size() ? "," : "");
        std::printf("]\n");
    }
    std::fflush(stdout);
    return last;
}

} // namespace

Status RunInfo(const HostOptions& options, const InfoRequest& request) {
    return WithinMemory(request.files.front(), "not described", [&] { return InfoCommand(options, request); });
}

} // namespace krlhost
