// Rows held between the module's cells and an image file.
#include "streaming.h"

#include <algorithm>
#include <cstring>

#include "host_images.h"
#include "hostlib/pixel_layout.h"

namespace krlhost {

namespace {

Document DocumentOf(const DocumentState& state) {
    Document doc;
    doc.revert.assign(state.revert.begin(), state.revert.end());
    doc.nudge = state.nudge;
    return doc;
}

} // namespace

std::string RectText(const Rect& r) {
    std::string text = "(";
    text += std::to_string(r.left) + "," + std::to_string(r.top) + ")-(" + std::to_string(r.right) + "," +
            std::to_string(r.bottom) + ")";
    return text;
}

void AddRun(std::vector<std::pair<int32, int32>>& runs, int32 left, int32 right) {
    if (runs.empty() || left > runs.back().second) {
        runs.emplace_back(left, right); // left to right, the order cells arrive in
        return;
    }
    if (left == runs.back().second) {
        runs.back().second = std::max(runs.back().second, right);
        return;
    }
    runs.emplace_back(left, right);
    std::sort(runs.begin(), runs.end());
    std::vector<std::pair<int32, int32>> merged;
    for (const auto& run : runs) {
        if (!merged.empty() && run.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, run.second);
        else
            merged.push_back(run);
    }
    runs = std::move(merged);
}

// ---- BandSink ----

bool BandSink::Begin(const ImageHeader& header, const DocumentState& document) {
    header_ = header;
    if (!header_.IsRgba8()) {
        status_ = Status::Failed("the module describes a mode " + std::to_string(header.mode) + " image of " +
                                 std::to_string(header.planes) + " channels at " + std::to_string(header.depth) +
                                 " bits; only RGBA images of 8 bits are written");
        return false;
    }
    if (header.width < 1 || header.height < 1) {
        status_ = Status::Failed("the module describes an empty image");
        return false;
    }
    if (described_)
        described_(header_);
    const std::vector<uint8_t> chunk = EncodeDocumentChunk(DocumentOf(document));
    const ChunkToWrite chunks[] = {{kDocumentChunkName, chunk}};
    status_ = writer_.Start(header_, chunks);
    return status_.ok();
}

BandSink::Rows::iterator BandSink::RowAt(Rows::iterator at, int32 y) {
    if (at != rows_.end() && at->first == y)
        return at;
    // A reused buffer keeps the bytes of the row it held: what the module does not cover is
    // cleared only when the row is written incomplete (ClearUncovered), so a row the module
    // fills whole is never filled twice.
    Row row;
    if (spare_.empty())
        writer_.TakeBackRows(spare_); // the buffers it took and is done with
    if (!spare_.empty()) {
        row.bytes = std::move(spare_.back());
        spare_.pop_back();
    } else {
        row.bytes.assign(header_.RowBytes(), 0);
    }
    const auto placed = rows_.emplace_hint(at, y, std::move(row));
    held_ = (rows_.size() + spare_.size()) * header_.RowBytes();
    peakHeld_ = std::max(peakHeld_, held_);
    return placed;
}

void BandSink::Cover(Row& row, int32 left, int32 right) {
    auto& runs = row.covered;
    AddRun(runs, left, right);
    row.coveredPixels = 0;
    if (runs.size() == 1)
        row.coveredPixels = runs[0].second - runs[0].first;
    else
        for (const auto& run : runs)
            row.coveredPixels += run.second - run.first;
}

void BandSink::Put(const FormatRecord& rec) {
    if (failed())
        return;
    const Rect& r = rec.theRect;
    if (!RectInside(r, header_.width, header_.height) || !LayoutUsable(rec, header_.planes)) {
        status_ = Status::Failed("the module delivered pixels outside the image it described, at " + RectText(r));
        return;
    }
    if (r.top < nextRow_ && r.bottom > r.top && r.right > r.left) {
        status_ = Status::Failed("the module delivered pixels for rows already written, at " + RectText(r));
        return;
    }
    const uint8_t* src = reinterpret_cast<const uint8_t*>(rec.data);
    // A record of some of the planes leaves the others as they were: zero where nothing came
    // before, as in a cleared row.
    const bool somePlanes = rec.loPlane != 0 || rec.hiPlane != header_.planes - 1;
    // The rows of a cell lie one after the other in the map: each found from the one above.
    auto at = rows_.lower_bound(r.top);
    for (int32 y = r.top; y < r.bottom && r.right > r.left; ++y, ++at) {
        at = RowAt(at, y);
        Row& row = at->second;
        uint8_t* dst = row.bytes.data();
        if (somePlanes)
            ClearUncovered(row, r.left, r.right);
        ForEachRowRun(rec, header_.planes, header_.SampleBytes(), y,
                      [&](size_t at, size_t to, size_t n) { std::memcpy(dst + to, src + at, n); });
        Cover(row, r.left, r.right);
    }
    status_ = FlushCompleteRows();
}

void BandSink::ClearUncovered(Row& row, int32 from, int32 to) const {
    // What the module never delivered stays black and transparent, as in an in-memory image.
    const size_t pixelBytes = header_.RowBytes() / static_cast<size_t>(header_.width);
    const auto clear = [&](int32 left, int32 right) {
        left = std::max(left, from);
        right = std::min(right, to);
        if (left < right)
            std::memset(row.bytes.data() + static_cast<size_t>(left) * pixelBytes, 0,
                        static_cast<size_t>(right - left) * pixelBytes);
    };
    int32 x = 0;
    for (const auto& [left, right] : row.covered) {
        clear(x, left);
        x = right;
    }
    clear(x, header_.width);
}

Status BandSink::FlushCompleteRows() {
    // The rows complete from nextRow_ on go to the writer together, their buffers handed over:
    // it keeps those it reads later (giving them back through TakeBackRows) and leaves the rest.
    size_t n = 0;
    for (auto it = rows_.find(nextRow_); it != rows_.end() && it->first == nextRow_ + static_cast<int32>(n) &&
                                         it->second.coveredPixels >= header_.width;
         ++it)
        ++n;
    if (n == 0)
        return {};
    if (!bandSaid_) {
        // The first rows to go out together are a band: the writer may size its memory by it.
        writer_.ExpectBand(static_cast<int32>(n));
        bandSaid_ = true;
    }
    handed_.resize(n);
    for (size_t i = 0; i < n; ++i) {
        auto it = rows_.find(nextRow_);
        handed_[i] = std::move(it->second.bytes);
        rows_.erase(it);
        ++nextRow_;
    }
    const Status s = writer_.WriteRowBuffers(handed_);
    for (std::vector<uint8_t>& bytes : handed_)
        if (!bytes.empty())
            spare_.push_back(std::move(bytes));
    handed_.clear();
    held_ = (rows_.size() + spare_.size()) * header_.RowBytes();
    return s;
}

bool BandSink::End(const DocumentState& document) {
    if (failed())
        return false;
    // What is left: rows the module covered in part (cleared where it did not) and rows it never
    // touched (one row of zeros for all of them), in one hand-over.
    ready_.clear();
    for (int32 y = nextRow_; y < header_.height; ++y) {
        auto it = rows_.find(y);
        if (it == rows_.end()) {
            if (zeros_.empty())
                zeros_.assign(header_.RowBytes(), 0);
            ready_.push_back(zeros_.data());
        } else {
            ClearUncovered(it->second, 0, header_.width);
            ready_.push_back(it->second.bytes.data());
        }
    }
    if (!ready_.empty()) {
        status_ = writer_.WriteRows(ready_);
        if (!status_.ok())
            return false;
    }
    rows_.clear();
    nextRow_ = header_.height;
    // The nudge distances are known only once the open has ended; the chunk keeps its length,
    // so the writer rewrites it in place.
    const std::vector<uint8_t> chunk = EncodeDocumentChunk(DocumentOf(document));
    const ChunkToWrite rewrite{kDocumentChunkName, chunk};
    status_ = writer_.Finish(&rewrite);
    return status_.ok();
}

// ---- BandSource ----

void BandSource::CountUnstoredPaint(uint8_t gapValue, bool withAlpha) {
    counting_ = reader_.header().IsRgba8();
    gapValue_ = gapValue;
    compared_ = withAlpha ? 4 : 3;
}

void BandSource::CountRow(const uint8_t* row, const Runs& covered) {
    const int32 width = reader_.header().width;
    // A pixel as one word, the bytes left out of the comparison masked away.
    uint8_t bytes[4];
    std::memset(bytes, gapValue_, 4);
    uint32_t gap = 0, mask = 0;
    std::memcpy(&gap, bytes, 4);
    std::memset(bytes, 0xFF, 4);
    std::memset(bytes + compared_, 0, 4 - compared_);
    std::memcpy(&mask, bytes, 4);
    gap &= mask;
    size_t nextCovered = 0, nextColumn = 0;
    for (int32 x = 0; x < width;) {
        while (nextCovered < covered.size() && covered[nextCovered].second <= x)
            ++nextCovered;
        if (nextCovered < covered.size() && covered[nextCovered].first <= x) {
            x = covered[nextCovered].second;
            continue;
        }
        while (nextColumn < columns_.size() && columns_[nextColumn].second <= x)
            ++nextColumn;
        const bool inColumn = nextColumn < columns_.size() && columns_[nextColumn].first <= x;
        // The stretch from x that no request covered and that lies wholly in a column or a gap.
        int32 end = width;
        if (nextCovered < covered.size())
            end = std::min(end, covered[nextCovered].first);
        if (nextColumn < columns_.size())
            end = std::min(end, inColumn ? columns_[nextColumn].second : columns_[nextColumn].first);
        const uint32_t unpainted = inColumn ? 0 : gap;
        int64_t painted = 0;
        for (const uint8_t* p = row + static_cast<size_t>(x) * 4; x < end; ++x, p += 4) {
            uint32_t pixel;
            std::memcpy(&pixel, p, 4);
            painted += (pixel & mask) != unpainted;
        }
        (inColumn ? paint_.inEmptyCells : paint_.inGaps) += painted;
    }
}

void BandSource::Evict(size_t n) {
    const size_t rowBytes = reader_.header().RowBytes();
    for (size_t i = 0; i < n && counting_; ++i)
        CountRow(window_.data() + i * rowBytes, windowCovered_[i]);
    const size_t kept = windowRows_ - n;
    if (kept > 0)
        std::memmove(window_.data(), window_.data() + n * rowBytes, kept * rowBytes);
    windowRows_ = kept;
    windowCovered_.erase(windowCovered_.begin(), windowCovered_.begin() + static_cast<std::ptrdiff_t>(n));
}

Status BandSource::ReadAndCount(int32 until) {
    // Through the window's buffer, which holds no rows while this runs: in pieces of its size,
    // or of a few megabytes before the first window.
    const size_t rowBytes = reader_.header().RowBytes();
    const int32 piece = static_cast<int32>(
        std::max<size_t>(1, (window_.empty() ? kPassOverBytes : window_.size()) / rowBytes));
    while (reader_.nextRow() < until) {
        const int32 n = std::min(piece, until - reader_.nextRow());
        if (window_.size() < static_cast<size_t>(n) * rowBytes)
            window_.resize(static_cast<size_t>(n) * rowBytes);
        if (Status s = reader_.ReadRows(window_.data(), n); !s.ok())
            return s;
        for (int32 i = 0; i < n; ++i)
            CountRow(window_.data() + static_cast<size_t>(i) * rowBytes, {});
    }
    peakHeld_ = std::max(peakHeld_, window_.size());
    return {};
}

void BandSource::WaitAhead() {
    if (aheadThread_)
        aheadThread_->Wait();
}

void BandSource::StartAhead(int32 rows) {
    if (!readAhead_ || aheadRows_ > 0) // rows read ahead not yet taken: the reader is not ours
        return;
    const size_t rowBytes = reader_.header().RowBytes();
    const int32 n = std::min(rows, reader_.header().height - reader_.nextRow());
    if (n <= 0)
        return;
    try {
        if (ahead_.size() < static_cast<size_t>(n) * rowBytes)
            ahead_.resize(static_cast<size_t>(n) * rowBytes);
        if (!aheadThread_)
            aheadThread_.emplace();
        if (!aheadThread_->started())
            return;
        aheadStatus_ = Status();
        aheadThrew_ = nullptr;
        aheadThread_->Post([this, n] {
            try {
                aheadStatus_ = reader_.ReadRows(ahead_.data(), n);
            } catch (...) {
                aheadThrew_ = std::current_exception();
            }
        });
        aheadRows_ = n;
    } catch (const std::exception&) {
        // No memory or no thread for it: the rows are read when asked for, as without.
    }
}

bool BandSource::TakeAhead(int32 top) {
    WaitAhead();
    if (aheadRows_ == 0)
        return true;
    const int32 rows = aheadRows_;
    aheadRows_ = 0;
    const int32 windowEnd = windowTop_ + static_cast<int32>(windowRows_);
    // Going back above the window, the rows read ahead were never needed: the reader goes
    // back whatever befell it there.
    if (top < windowTop_)
        return true;
    if (aheadThrew_)
        std::rethrow_exception(std::exchange(aheadThrew_, nullptr));
    if (!aheadStatus_.ok()) {
        status_ = std::move(aheadStatus_);
        return false;
    }
    const size_t rowBytes = reader_.header().RowBytes();
    if (top == windowEnd) {
        // The next band, as the module asks in turn: the buffers change places.
        Evict(windowRows_);
        window_.swap(ahead_);
        windowTop_ = top;
        windowRows_ = static_cast<size_t>(rows);
        windowCovered_.assign(windowRows_, {});
        return true;
    }
    const size_t total = windowRows_ + static_cast<size_t>(rows);
    if (window_.size() < total * rowBytes)
        window_.resize(total * rowBytes);
    std::memcpy(window_.data() + windowRows_ * rowBytes, ahead_.data(), static_cast<size_t>(rows) * rowBytes);
    windowRows_ = total;
    windowCovered_.resize(total);
    return true;
}

bool BandSource::Hold(int32 top, int32 bottom) {
    if (top < windowTop_ || bottom > windowTop_ + static_cast<int32>(windowRows_)) {
        if (!TakeAhead(top))
            return false;
    }
    const int32 windowEnd = windowTop_ + static_cast<int32>(windowRows_);
    if (top < windowTop_ || top >= windowEnd) {
        if (top < reader_.nextRow()) {
            ++rewinds_;
            exact_ = false; // rows already counted come round again
        }
        Evict(windowRows_);
        windowTop_ = top;
        if (counting_ && top >= reader_.nextRow())
            status_ = ReadAndCount(top); // rows passed over are never asked for: counted on the way
        else
            status_ = reader_.SeekRow(top);
        if (!status_.ok())
            return false;
    } else if (top > windowTop_) {
        Evict(static_cast<size_t>(top - windowTop_));
        windowTop_ = top;
    }
    // The rows still missing, in one read into the window's buffer after the rows it keeps.
    const int32 missing = bottom - (windowTop_ + static_cast<int32>(windowRows_));
    if (missing > 0) {
        const size_t rowBytes = reader_.header().RowBytes();
        const size_t rows = windowRows_ + static_cast<size_t>(missing);
        if (window_.size() < rows * rowBytes)
            window_.resize(rows * rowBytes);
        status_ = reader_.ReadRows(window_.data() + windowRows_ * rowBytes, missing);
        if (!status_.ok())
            return false;
        windowRows_ = rows;
        windowCovered_.resize(rows);
    }
    // A request that reaches the window's end is followed by one below it, most likely as
    // tall: the reader stands right there.
    if (bottom == windowTop_ + static_cast<int32>(windowRows_))
        StartAhead(bottom - top);
    peakHeld_ = std::max(peakHeld_, window_.size() + ahead_.size());
    return true;
}

void BandSource::Get(FormatRecord& rec) {
    if (failed())
        return;
    const ImageHeader& h = reader_.header();
    const Rect& r = rec.theRect;
    if (!RectInside(r, h.width, h.height) || !LayoutUsable(rec, h.planes)) {
        status_ = Status::Failed("the module asked for pixels outside the image, at " + RectText(r));
        return;
    }
    if (r.right <= r.left || r.bottom <= r.top)
        return;
    if (buffers_ != nullptr && BufferExtent(rec, h.SampleBytes()) > buffers_->SizeAt(rec.data)) {
        status_ = Status::Failed("the module asked for more pixels than its buffer holds, at " + RectText(r));
        return;
    }
    if (!Hold(r.top, r.bottom))
        return;
    uint8_t* dst = reinterpret_cast<uint8_t*>(rec.data);
    for (int32 y = r.top; y < r.bottom; ++y) {
        const size_t i = static_cast<size_t>(y - windowTop_);
        const uint8_t* src = window_.data() + i * h.RowBytes();
        ForEachRowRun(rec, h.planes, h.SampleBytes(), y,
                      [&](size_t at, size_t from, size_t n) { std::memcpy(dst + at, src + from, n); });
        AddRun(windowCovered_[i], r.left, r.right);
    }
    AddRun(columns_, r.left, r.right);
}

Status BandSource::Finish() {
    if (status_.ok() && !TakeAhead(windowTop_))
        return status_;
    if (!status_.ok() || !counting_)
        return status_;
    Evict(windowRows_);
    windowTop_ = reader_.nextRow();
    status_ = ReadAndCount(reader_.header().height);
    return status_;
}

} // namespace krlhost
