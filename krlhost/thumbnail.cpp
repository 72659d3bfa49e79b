// krlhost thumbnail. Each of the first frames has a slot in a small sheet; as its cell arrives,
// every run of its rows that falls on one line of the slot is summed and averaged into that
// line. Only the sheet (at most size x size pixels) and one line of sums are held.
#include "thumbnail.h"

#include <cstring>
#include <memory>
#include <vector>

#include "hostlib/host.h"
#include "krlhost/system/host_platform.h"
#include "host_images.h"
#include "hostlib/pixel_layout.h"
#include "base/quote.h"
#include "hostlib/results.h"
#include "hostlib/safe_output.h"
#include "document/sequence.h"
#include "sequence_input.h"

namespace krlhost {

namespace {

class ThumbnailSink final : public PixelSink {
public:
    ThumbnailSink(std::string input, int size) : input_(std::move(input)), size_(size) {}

    // The geometry comes from the document's revert data, not from the header. A false return
    // leaves the reason in status_, which RunThumbnail reports later.
    bool Begin(const ImageHeader&, const DocumentState& document) override {
        auto sequence = krldoc::SequenceFromRevert(document.revert);
        if (!sequence) {
            status_ = Fail(input_, sequence.status().text());
            return false;
        }
        s_ = *sequence;
        // The grid is 1x1, 2x1 or 2x2, so three frames show only the first two: shown is 3,
        // columns_ 2, rows_ 1, frames_ 2.
        const int32 shown = std::min<int32>(s_.numFrames, 4);
        columns_ = shown >= 2 ? 2 : 1;
        rows_ = shown >= 4 ? 2 : 1;
        frames_ = columns_ * rows_;
        const int64_t sheetWidth = int64_t{columns_} * s_.width, sheetHeight = int64_t{rows_} * s_.FrameHeight();
        width_ = sheetWidth, height_ = sheetHeight;
        // The longer side becomes size_ and the other follows in proportion. With size_ 256, two
        // 640x240 frames make a 1280x240 sheet, which shrinks to 256x48. The minimum of 1 keeps a
        // very long, thin sheet from losing its short side to integer division.
        if (sheetWidth > size_ || sheetHeight > size_) {
            if (sheetWidth >= sheetHeight)
                width_ = size_, height_ = std::max<int64_t>(1, sheetHeight * size_ / sheetWidth);
            else
                height_ = size_, width_ = std::max<int64_t>(1, sheetWidth * size_ / sheetHeight);
        }
        sheet_.assign(static_cast<size_t>(width_ * height_ * 4), 0);
        row_.resize(static_cast<size_t>(s_.width) * 4);
        return true;
    }

    void Put(const FormatRecord& rec) override {
        // Cells that come after the last one needed, or after a failure, are ignored, so the host
        // may deliver a few more before it stops.
        if (failed() || done())
            return;
        const int32 index = s_.CellIndexOf(rec.theRect);
        if (index < 0 || index >= frames_)
            return; // a gap, an empty cell or a frame not shown
        if (!LayoutUsable(rec, 4)) {
            status_ = Fail(input_, "the module's buffer layout is unusable");
            return;
        }
        Scale(index, rec);
        // Only the number of arrivals is kept, not which index came, so done() relies on each
        // shown frame arriving whole and once.
        ++arrived_;
    }

    bool failed() const { return !status_.ok(); }
    // Before Begin both counts are 0 and would compare equal; the first test keeps that from
    // counting as done.
    bool done() const { return frames_ > 0 && arrived_ == frames_; }
    const Status& status() const { return status_; }

    // The sheet's file, into out (checked, not created yet; committed by the caller), its PNG
    // compressed on threads threads (the bytes are the same for any).
    Status Write(SafeOutput& out, ImageFileKind kind, unsigned threads) const {
        out.Discard(); // a try on fewer threads starts from a new temporary
        if (Status s = out.Create(); !s.ok())
            return s;
        PngOptions png;
        png.threads = threads;
        png.level = 6; // small files; the sheet is small
        std::unique_ptr<RowWriter> writer = MakeImageWriter(kind, out.fd(), png);
        ImageHeader header;
        header.width = static_cast<int32>(width_);
        header.height = static_cast<int32>(height_);
        Status s = writer->Start(header);
        for (int64_t y = 0; y < height_ && s.ok(); ++y)
            s = writer->WriteRow(sheet_.data() + y * width_ * 4);
        if (s.ok())
            s = writer->Finish();
        return s;
    }

private:
    void Scale(int32 index, const FormatRecord& rec) {
        const int64_t column = index % columns_, row = index / columns_;
        // Neighbouring slots compute their shared edge by the same formula, so they neither
        // overlap nor leave a gap: a width of 255 splits into 0..127 and 127..255.
        const int64_t x0 = column * width_ / columns_, x1 = (column + 1) * width_ / columns_;
        const int64_t y0 = row * height_ / rows_, y1 = (row + 1) * height_ / rows_;
        const int64_t slotWidth = x1 - x0, slotHeight = y1 - y0, frameHeight = s_.FrameHeight();
        // A sheet one pixel across leaves one of two slots empty. Put still counts that frame, or
        // done() would never hold.
        if (slotWidth <= 0 || slotHeight <= 0)
            return;
        std::vector<uint32_t> toColumn(static_cast<size_t>(s_.width));
        // Maps each source column to its slot column: 640 columns into 128 send 0 to 4 to column 0
        // and 5 to column 1. As the slot is never wider than the frame, every slot column gets at
        // least one source pixel, so flush never divides by zero.
        for (int64_t x = 0; x < s_.width; ++x)
            toColumn[static_cast<size_t>(x)] = static_cast<uint32_t>(x * slotWidth / s_.width);
        std::vector<uint64_t> sums(static_cast<size_t>(slotWidth) * 4), counts(static_cast<size_t>(slotWidth));
        int64_t line = -1;
        auto flush = [&] {
            if (line < 0)
                return;
            // Adding half the count rounds to nearest: a sum of 5 over 2 pixels gives 3.
            uint8_t* out = sheet_.data() + ((y0 + line) * width_ + x0) * 4;
            for (size_t i = 0; i < counts.size(); ++i)
                for (size_t c = 0; c < 4; ++c)
                    out[i * 4 + c] = static_cast<uint8_t>((sums[i * 4 + c] + counts[i] / 2) / counts[i]);
            std::fill(sums.begin(), sums.end(), 0);
            std::fill(counts.begin(), counts.end(), 0);
        };
        const uint8_t* src = reinterpret_cast<const uint8_t*>(rec.data);
        // Run destinations are offset by the cell's left edge; subtracting it makes them start at
        // 0 in row_, which is only one frame wide.
        const size_t left = static_cast<size_t>(rec.theRect.left) * 4;
        for (int64_t y = 0; y < frameHeight; ++y) {
            // target never decreases as y grows, so a finished line is never revisited and one set
            // of sums is enough.
            const int64_t target = y * slotHeight / frameHeight;
            if (target != line) {
                flush();
                line = target;
            }
            ForEachRowRun(rec, 4, 1, static_cast<int32>(rec.theRect.top + y),
                          [&](size_t at, size_t to, size_t n) { std::memcpy(row_.data() + to - left, src + at, n); });
            for (size_t x = 0; x < toColumn.size(); ++x) {
                const size_t o = toColumn[x];
                for (size_t c = 0; c < 4; ++c)
                    sums[o * 4 + c] += row_[x * 4 + c];
                ++counts[o];
            }
        }
        // The last line has no following line to trigger its flush.
        flush();
    }

    std::string input_;
    int size_;
    Sequence s_;
    int32 columns_ = 1, rows_ = 1, frames_ = 0, arrived_ = 0;
    // 64 bits wide, so that the products for offsets and scaling are not computed in 32.
    int64_t width_ = 0, height_ = 0;
    std::vector<uint8_t> sheet_;
    std::vector<uint8_t> row_;
    Status status_;
};

Status ThumbnailCommand(const HostOptions& options, const ThumbnailRequest& request) {
    const ImageFileKind kind = ImageKindOfName(request.output) == ImageFileKind::pam ? ImageFileKind::pam
                                                                                     : ImageFileKind::png;
    if (kind == ImageFileKind::png && !kHavePng)
        return Fail(request.output, kNoPngProblem);
    // The first frame at least: a file that cannot hold it is refused before its buffer is taken.
    ModuleReading reading;
    if (Status s = FindReader(options, request.input, 1, reading); !s.ok())
        return s;
    // The sheet replaces only what any other command would replace: never the sequence itself
    // (under this or another name), never a FIFO, a device or a folder.
    SafeOutput out(request.output, kKrlhostReplacer);
    if (Status s = CheckReplacing(out, request.output, request.input, request.force); !s.ok())
        return s;

    CommandHost command(*reading.plugin, "krlhost: thumbnail " + QuoteName(request.input), request.output,
                        "nothing written");
    Host& host = command.host();
    ThumbnailSink sink(request.input, request.size);
    // Stopped once the frames shown have arrived: the rest of the file is never read, and the
    // open succeeded when they are all there.
    command.StopWhen([&sink] { return sink.failed() || sink.done(); });
    Outcome outcome = host.Open(reading.in.handle(), sink);
    outcome.result = sink.done() ? int16{resultOk} : outcome.result == resultOk ? int16{errReadFailed} : outcome.result;
    return command.End(
        outcome, sink.status(), "",
        [&](int16 result) {
            return Fail(request.input, "cannot open: " + krldoc::OpenFailure(reading.end, ResultText(result)));
        },
        &out, request.output,
        [&] {
            // The sheet is held: a compression that finds no memory on the default threads is
            // tried again on fewer, as the commands that take --threads do.
            return WithFewerThreadsOnFailure(0, [&](unsigned threads) {
                return WithinMemory(request.output, "nothing written", [&] {
                    if (Status s = sink.Write(out, kind, threads); !s.ok())
                        return Fail(request.output, s.text());
                    return Status();
                });
            });
        });
}

} // namespace

Status RunThumbnail(const HostOptions& options, const ThumbnailRequest& request) {
    return WithinMemory(request.output, "nothing written", [&] { return ThumbnailCommand(options, request); });
}

} // namespace krlhost
