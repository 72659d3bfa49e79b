// PAM streams: the header of each image is read line by line from the block, every field
// checked before its pixels are asked for; sizes are computed in 64 bits and never allocate.
#include "pam_stream.h"

#include <algorithm>
#include <cstring>

namespace krlcodec {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A field's value: 1 to 10 decimal digits, at most 2147483647; else nothing.
std::optional<int64_t> NumberOf(const std::string& v) {
    // The ten-digit limit keeps the sum below at 9999999999 at most, far inside 64 bits. Signs
    // fail as non-digits, and leading zeros count towards the ten: 0000000004 gives 4.
    if (v.empty() || v.size() > 10 || v.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    int64_t n = 0;
    for (char c : v)
        n = n * 10 + (c - '0');
    // 2147483648 has ten digits and passes the first check, so it is turned away here.
    return n <= 0x7fffffff ? std::optional<int64_t>(n) : std::nullopt;
}

// Printable for a message: at most 40 characters, others as '?'.
std::string Shown(const std::string& s) {
    std::string out;
    // Bytes above 0x7e fail this test whether char is signed (negative, below 0x20) or unsigned. A
    // two-byte UTF-8 letter becomes two question marks.
    for (char c : s.substr(0, 40))
        out += c >= 0x20 && c < 0x7f ? c : '?';
    return s.size() > 40 ? out + "..." : out;
}

} // namespace

// At least one byte of block is needed, since with an empty one Fill would take every read for the
// end of the stream.
PamStreamReader::PamStreamReader(ByteSource source, size_t blockBytes)
    : source_(std::move(source)), block_(std::max<size_t>(blockBytes, 1)) {}

Status PamStreamReader::Refused(const std::string& why) const {
    return Status::Failed("frame " + std::to_string(images_) + ": " + why);
}

// Unread bytes are those from at_ up to end_. The source is called only when none are left, so a
// refill never overwrites bytes still to be parsed or handed out.
Expected<bool> PamStreamReader::Fill() {
    if (at_ < end_)
        return true;
    auto got = source_(block_);
    if (!got)
        return got.status();
    at_ = 0;
    end_ = std::min(*got, block_.size());
    return end_ > 0;
}

Expected<std::optional<PamImageSize>> PamStreamReader::NextHeader() {
    // The stream still stands at the pixels of the last image here, and parsing on would take them
    // for header text.
    if (pending_)
        return Status::Failed("frame " + std::to_string(images_) + ": its pixels were not read");
    auto header = ParseHeader();
    // Two tests: a failure has no value, and a regular end has a value that is empty. Only a real
    // size makes ReadPixels possible.
    if (header && *header)
        pending_ = **header;
    return header;
}

Expected<std::optional<PamImageSize>> PamStreamReader::ParseHeader() {
    // The stream may end only here, before the first byte of an image; once a byte has come, an
    // end is refused.
    auto more = Fill();
    if (!more)
        return more.status();
    if (!*more)
        return std::optional<PamImageSize>();
    // Counted before parsing, so that a refusal of the first header already says frame 1.
    ++images_;
    // The header's lines, each up to its newline; the first must be the magic number.
    size_t taken = 0;
    std::string line;
    // A line may straddle blocks: "WIDTH 19" at the end of one and "20" at the start of the next
    // are joined by the append. The newline is consumed but not stored.
    auto nextLine = [&]() -> Expected<bool> {
        line.clear();
        for (;;) {
            auto have = Fill();
            if (!have)
                return have.status();
            if (!*have)
                return false;
            const uint8_t* from = block_.data() + at_;
            const size_t n = end_ - at_;
            const void* nl = std::memchr(from, '\n', n);
            const size_t upTo = nl != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(nl) - from) + 1 : n;
            // Checked before the append, over all lines together and newlines included, so input
            // without a newline cannot grow the line past the limit.
            if (taken + upTo > kPamStreamMaxHeaderBytes)
                return Status::Failed("header longer than " + std::to_string(kPamStreamMaxHeaderBytes) + " bytes");
            line.append(reinterpret_cast<const char*>(from), nl != nullptr ? upTo - 1 : upTo);
            taken += upTo;
            at_ += upTo;
            if (nl != nullptr)
                return true;
        }
    };
    auto got = nextLine();
    if (!got)
        return Refused(got.status().text());
    if (!*got || line != "P7")
        return Refused(*got && images_ == 1 ? "not a PAM image (a stream of PAM images starts with P7)"
                                            : "not a PAM image where one should start");
    std::optional<int64_t> width, height, depth, maxval;
    std::optional<std::string> tupleType;
    for (;;) {
        got = nextLine();
        if (!got)
            return Refused(got.status().text());
        if (!*got)
            return Refused("the stream ends inside its header");
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        // The newline is already consumed, so at_ stands at the first pixel byte.
        if (line == "ENDHDR")
            break;
        size_t k = 0;
        while (k < line.size() && !IsBlank(line[k]))
            ++k;
        const std::string key = line.substr(0, k);
        while (k < line.size() && IsBlank(line[k]))
            ++k;
        std::string value = line.substr(k);
        while (!value.empty() && IsBlank(value.back()))
            value.pop_back();
        if (key == "TUPLTYPE") {
            if (tupleType)
                return Refused("two TUPLTYPE lines");
            tupleType = value;
            continue;
        }
        // One pointer lets the four numeric fields share the duplicate and range checks.
        std::optional<int64_t>* field = key == "WIDTH" ? &width : key == "HEIGHT" ? &height : key == "DEPTH" ? &depth
                                        : key == "MAXVAL"                           ? &maxval
                                                                                    : nullptr;
        if (field == nullptr)
            return Refused("unknown PAM header line \"" + Shown(line) + "\"");
        if (*field)
            return Refused("two " + key + " lines");
        *field = NumberOf(value);
        if (!*field)
            return Refused("damaged PAM header line \"" + Shown(line) + "\"");
    }
    if (!width || !height || !depth || !maxval)
        return Refused(std::string("its header has no ") + (!width ? "WIDTH" : !height ? "HEIGHT" : !depth ? "DEPTH" : "MAXVAL") +
                       " line");
    // NumberOf accepts 0, so empty images are caught here.
    if (*width < 1 || *height < 1)
        return Refused("an image of " + std::to_string(*width) + " x " + std::to_string(*height) + " pixels");
    if (*depth != 4 || *maxval != 255 || (tupleType && *tupleType != "RGB_ALPHA"))
        return Refused("DEPTH " + std::to_string(*depth) + ", MAXVAL " + std::to_string(*maxval) +
                       (tupleType ? ", TUPLTYPE " + Shown(*tupleType) : std::string()) +
                       "; frames are 8-bit RGBA (DEPTH 4, MAXVAL 255, TUPLTYPE RGB_ALPHA), as ffmpeg's -pix_fmt rgba writes them");
    PamImageSize size;
    size.width = static_cast<int32>(*width);
    size.height = static_cast<int32>(*height);
    return std::optional<PamImageSize>(size);
}

Status PamStreamReader::ReadPixels(const std::function<Status(std::span<const uint8_t>)>& put) {
    if (!pending_)
        return Status::Failed("no PAM header was read before the pixels");
    const uint64_t total = static_cast<uint64_t>(pending_->PixelBytes());
    // Cleared before reading, so a second call is refused, even after a failure, and cannot take
    // the next image's bytes.
    pending_.reset();
    uint64_t done = 0;
    while (done < total) {
        auto have = Fill();
        if (!have)
            return Refused(have.status().text());
        if (!*have)
            return Refused("the stream ends inside its pixels (" + std::to_string(done) + " of its " + std::to_string(total) +
                           " bytes)");
        // The block may already hold the next image: with 16 bytes due and 50 unread, 16 are
        // handed over and 34 stay for the next header.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(end_ - at_, total - done));
        // The span points into the block, which the next Fill overwrites, so put must copy what it
        // keeps. Its error goes back unchanged, without the frame number.
        if (Status s = put(std::span<const uint8_t>(block_.data() + at_, n)); !s.ok())
            return s;
        at_ += n;
        done += n;
    }
    return {};
}

} // namespace krlcodec
