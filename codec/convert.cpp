// The description of an image's pixels and the reader that converts them to 8-bit RGBA row by
// row; it holds one row of the file's own samples and nothing else.
#include "convert.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace krlcodec {

namespace {

// These three tests exclude one another, and a header may match none of them, such as mode 3 with
// one plane; CanConvertToRgba8 turns those down.
bool IsGrey(const ImageHeader& h) { return (h.mode == 0 || h.mode == 1) && (h.planes == 1 || h.planes == 2); }
bool IsRgb(const ImageHeader& h) { return h.mode == 3 && (h.planes == 3 || h.planes == 4); }
bool IsIndexed(const ImageHeader& h) { return h.mode == 2 && h.planes == 1; }
// Looks at the plane count alone, so it means something only for a header that is grey or RGB.
// Alpha is then the last plane.
bool HasAlpha(const ImageHeader& h) { return h.planes == 2 || h.planes == 4; }

// A sample of the given depth scaled to 8 bits, rounded to the nearest.
uint8_t To8(uint32_t v, int depth) {
    if (depth == 8)
        return static_cast<uint8_t>(v);
    // Adding half of max before dividing rounds to nearest. At 16 bits, 255 gives (65025 + 32767)
    // / 65535 = 1, where dropping the low byte would give 0.
    const uint32_t max = (uint32_t{1} << depth) - 1;
    return static_cast<uint8_t>((v * 255 + max / 2) / max);
}

// Owns the file's reader and presents it as 8-bit RGBA: header_ describes the output, source_ the
// samples in raw_. Whatever moves inner_ outside ReadNextRow copies its position to next_
// afterwards, even on failure, so the two readers agree on the row.
class ConvertingReader final : public RowReader {
public:
    explicit ConvertingReader(std::unique_ptr<RowReader> inner) : inner_(std::move(inner)) {
        source_ = inner_->header();
        header_ = source_;
        header_.mode = 3;
        header_.depth = 8;
        header_.planes = 4;
        raw_.resize(source_.RowBytes());
        chunks_ = inner_->privateChunks();
        colours_ = inner_->colours();
    }

    const char* formatName() const override { return inner_->formatName(); }

    Status SeekRow(int32 y) override {
        Status s = inner_->SeekRow(y);
        next_ = inner_->nextRow();
        return s;
    }

    Status CheckEnd() override {
        Status s = inner_->CheckEnd();
        next_ = inner_->nextRow();
        return s;
    }

protected:
    Status ReadNextRow(uint8_t* row) override {
        // A failed read returns before anything is written to row.
        if (Status s = inner_->ReadRow(raw_.data()); !s.ok())
            return s;
        const int32 channels = source_.planes;
        const bool wide = source_.SampleBytes() == 2;
        // Samples are interleaved: x 2, channel 1 of 3 is sample 7, at bytes 14 and 15 when wide.
        // Depths below 8 are read as one byte per sample, so inner_ must deliver them unpacked.
        auto sample = [&](int32 x, int32 c) -> uint32_t {
            const size_t at = static_cast<size_t>(x) * static_cast<size_t>(channels) + static_cast<size_t>(c);
            if (!wide)
                return raw_[at];
            uint16_t v;
            std::memcpy(&v, raw_.data() + at * 2, 2); // host order
            return v;
        };
        const int depth = source_.depth;
        const auto& key = colours_.transparent;
        for (int32 x = 0; x < source_.width; ++x) {
            uint8_t* out = row + static_cast<size_t>(x) * 4;
            if (IsIndexed(source_)) {
                const uint32_t index = sample(x, 0);
                // An index beyond the palette becomes opaque black instead of reading past its
                // end.
                static const std::array<uint8_t, 4> kOutside = {0, 0, 0, 255};
                const auto& colour = index < colours_.palette.size() ? colours_.palette[index] : kOutside;
                std::memcpy(out, colour.data(), 4);
                continue;
            }
            const int32 colourChannels = IsGrey(source_) ? 1 : 3;
            // The transparent colour is compared with the unscaled samples. At 16 bits, 256 and
            // 257 both scale to 1, so a test after scaling would make near colours transparent
            // too. Grey is tested on its one channel, and an image with alpha ignores the key.
            bool keyed = key.has_value() && !HasAlpha(source_);
            for (int32 c = 0; c < 3; ++c) {
                const uint32_t v = sample(x, IsGrey(source_) ? 0 : c);
                if (c < colourChannels)
                    keyed = keyed && v == (*key)[static_cast<size_t>(c)];
                out[c] = To8(v, depth);
            }
            out[3] = HasAlpha(source_) ? To8(sample(x, channels - 1), depth) : keyed ? 0 : 255;
        }
        return {};
    }

    Status Rewind() override {
        Status s = inner_->SeekRow(0);
        next_ = inner_->nextRow();
        return s;
    }

private:
    std::unique_ptr<RowReader> inner_;
    ImageHeader source_;
    std::vector<uint8_t> raw_;
};

} // namespace

// Builds the wording for messages, such as "16-bit RGB with one transparent colour" or "a palette
// image of 4-bit indices". A depth of 8 goes unmentioned.
std::string DescribePixels(const ImageHeader& h, const SampleColours& colours) {
    const std::string depth = h.depth == 8 ? "" : std::to_string(h.depth) + "-bit ";
    if (IsIndexed(h))
        return "a palette image" + (h.depth == 8 ? std::string() : " of " + depth + "indices");
    std::string base;
    if (IsGrey(h))
        base = "grey";
    else if (IsRgb(h))
        base = h.planes == 4 ? "RGBA" : "RGB";
    else
        return "an image of " + std::to_string(h.planes) + (h.planes == 1 ? " channel" : " channels") +
               (h.depth == 8 ? std::string() : " at " + std::to_string(h.depth) + " bits");
    if (h.planes == 2)
        base += " with alpha";
    else if (h.planes != 4)
        base += colours.transparent ? " with one transparent colour" : " without alpha";
    return depth + base;
}

// Accepts depths 1 to 8 and 16. A palette image also needs a palette that is not empty and indices
// of at most 8 bits.
bool CanConvertToRgba8(const ImageHeader& h, const SampleColours& colours) {
    if (h.depth < 1 || h.depth > 16 || (h.depth > 8 && h.depth != 16))
        return false;
    if (IsIndexed(h))
        return !colours.palette.empty() && h.depth <= 8;
    return IsGrey(h) || IsRgb(h);
}

// Rounds v to the nearest sample the file's depth can hold and back, giving the value as it would
// look after conversion. At 4 bits, 128 becomes sample 8 and returns as 136; at 8 and 16 bits v
// comes back unchanged.
uint8_t ThroughSamples(const ImageHeader& h, uint8_t v) {
    if (IsIndexed(h) || h.depth < 1 || h.depth > 16)
        return v;
    const uint32_t max = (uint32_t{1} << h.depth) - 1;
    return To8((uint32_t{v} * max + 127) / 255, h.depth);
}

// A single transparent colour does not count here; a palette counts once one of its entries is not
// fully opaque.
bool KeepsAlpha(const ImageHeader& h, const SampleColours& colours) {
    if (IsIndexed(h))
        return std::any_of(colours.palette.begin(), colours.palette.end(), [](const auto& c) { return c[3] != 255; });
    return HasAlpha(h);
}

// Expects a header that CanConvertToRgba8 accepts. The steps are listed in order: 4-bit grey gives
// "4-bit samples scaled to 8 bits, grey replicated into red, green and blue, alpha 255 added".
Converted ConvertToRgba8(std::unique_ptr<RowReader> reader) {
    const ImageHeader& h = reader->header();
    std::string how;
    auto add = [&how](const std::string& step) { how += (how.empty() ? "" : ", ") + step; };
    if (h.depth == 16)
        add("16 to 8 bits by rounding");
    else if (h.depth < 8 && !IsIndexed(h))
        add(std::to_string(h.depth) + "-bit samples scaled to 8 bits");
    if (IsIndexed(h))
        add("palette expanded");
    if (IsGrey(h))
        add("grey replicated into red, green and blue");
    if (!IsIndexed(h) && !HasAlpha(h))
        add(reader->colours().transparent ? "alpha 255, 0 on the transparent colour" : "alpha 255 added");
    Converted converted;
    // The description is built before the reader is moved into the wrapper, because it still calls
    // reader->colours().
    converted.what = DescribePixels(h, reader->colours()) + " to " + kDocumentPixels + " (" + how + ")";
    converted.reader = std::make_unique<ConvertingReader>(std::move(reader));
    return converted;
}

// A file that is already 8-bit RGBA passes through with its own reader and gapValue unchanged. Any
// other is wrapped by ConvertToRgba8 if convert is set and the format allows it, and is otherwise
// refused with a description of its pixels.
Expected<Rgba8Picture> OpenRgba8Picture(const std::string& path, unsigned threads,
                                        std::span<const std::string_view> chunks, bool convert,
                                        std::string_view convertOption, uint8_t gapValue) {
    if (ImageKindOfName(path) == ImageFileKind::png && !kHavePng)
        return Status::Failed(kNoPngProblem);
    auto opened = OpenImageReader(path, threads, chunks);
    if (!opened)
        return opened.status();
    Rgba8Picture picture;
    picture.gapLooks = gapValue;
    if (!(*opened)->header().IsRgba8()) {
        const RowReader& file = **opened;
        // Worked out even when convert is off, so that the message names the option only where it
        // would help.
        const bool convertible = CanConvertToRgba8(file.header(), file.colours());
        if (!convert || !convertible)
            return Status::Failed(std::string("the ") + file.formatName() + " is " +
                                  DescribePixels(file.header(), file.colours()) + "; the document is " +
                                  kDocumentPixels +
                                  (convertible ? " (" + std::string(convertOption) + " converts it on the way in)" : ""));
        // Both gap fields come from the file's own header and colours, so they are set before the
        // reader is handed over and its header replaced by the RGBA one.
        picture.gapLooks = ThroughSamples(file.header(), gapValue);
        picture.gapAlpha = KeepsAlpha(file.header(), file.colours());
        Converted converted = ConvertToRgba8(std::move(*opened));
        *opened = std::move(converted.reader);
        picture.converted = converted.what;
    }
    picture.reader = std::move(*opened);
    return picture;
}

} // namespace krlcodec
