// Rows held between the module's cells and an image file.
#include "streaming.h"

#include <algorithm>
#include <cstring>

#include "pixel_layout.h"

namespace krl {

namespace {

std::string RectText(const Rect& r) {
    std::string text = "(";
    text += std::to_string(r.left) + "," + std::to_string(r.top) + ")-(" + std::to_string(r.right) + "," +
            std::to_string(r.bottom) + ")";
    return text;
}

// Adds [left, right) to disjoint sorted runs, merging what touches.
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

} // namespace

// ---- BandSink ----

bool BandSink::Begin(const ImageHeader& header) {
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
    const Document doc = document_();
    status_ = writer_.Start(header_, &doc);
    return status_.ok();
}

BandSink::Row& BandSink::RowAt(int32 y) {
    auto it = rows_.find(y);
    if (it != rows_.end())
        return it->second;
    Row row;
    if (!spare_.empty()) {
        row.bytes = std::move(spare_.back());
        spare_.pop_back();
        std::fill(row.bytes.begin(), row.bytes.end(), 0);
    } else {
        row.bytes.assign(header_.RowBytes(), 0);
    }
    Row& placed = rows_.emplace(y, std::move(row)).first->second;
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
    for (int32 y = r.top; y < r.bottom && r.right > r.left; ++y) {
        Row& row = RowAt(y);
        uint8_t* dst = row.bytes.data();
        ForEachRowRun(rec, header_.planes, header_.SampleBytes(), y,
                      [&](size_t at, size_t to, size_t n) { std::memcpy(dst + to, src + at, n); });
        Cover(row, r.left, r.right);
    }
    status_ = FlushCompleteRows();
}

Status BandSink::WriteRow(Row* row) {
    if (row != nullptr)
        return writer_.WriteRow(row->bytes.data());
    // A row the module never touched stays black and transparent, as in an in-memory image.
    std::vector<uint8_t> zeros(header_.RowBytes(), 0);
    return writer_.WriteRow(zeros.data());
}

Status BandSink::FlushCompleteRows() {
    if (!bandSaid_) {
        // The first rows to go out together are a band: the writer may size its memory by it.
        int32 ready = 0;
        for (auto it = rows_.find(nextRow_); it != rows_.end() && it->first == nextRow_ + ready &&
                                             it->second.coveredPixels >= header_.width;
             ++it)
            ++ready;
        if (ready > 0) {
            writer_.ExpectBand(ready);
            bandSaid_ = true;
        }
    }
    for (;;) {
        auto it = rows_.find(nextRow_);
        if (it == rows_.end() || it->second.coveredPixels < header_.width)
            return {};
        if (Status s = WriteRow(&it->second); !s.ok())
            return s;
        spare_.push_back(std::move(it->second.bytes));
        rows_.erase(it);
        ++nextRow_;
    }
}

bool BandSink::End() {
    if (failed())
        return false;
    for (; nextRow_ < header_.height; ++nextRow_) {
        auto it = rows_.find(nextRow_);
        status_ = WriteRow(it == rows_.end() ? nullptr : &it->second);
        if (!status_.ok())
            return false;
        if (it != rows_.end())
            rows_.erase(it);
    }
    const Document doc = document_();
    status_ = writer_.Finish(&doc);
    return status_.ok();
}

// ---- BandSource ----

void BandSource::CountUnstoredPaint(uint8_t gapValue) {
    counting_ = reader_.header().IsRgba8();
    gapValue_ = gapValue;
}

void BandSource::CountRow(const uint8_t* row, const Runs& covered) {
    const int32 width = reader_.header().width;
    uint8_t gap[4];
    std::memset(gap, gapValue_, 4);
    static const uint8_t kEmpty[4] = {0, 0, 0, 0};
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
        if (std::memcmp(row + static_cast<size_t>(x) * 4, inColumn ? kEmpty : gap, 4) != 0)
            ++(inColumn ? paint_.inEmptyCells : paint_.inGaps);
        ++x;
    }
}

void BandSource::Evict(size_t n) {
    for (size_t i = 0; i < n && counting_; ++i)
        CountRow(window_[i].data(), windowCovered_[i]);
    window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(n));
    windowCovered_.erase(windowCovered_.begin(), windowCovered_.begin() + static_cast<std::ptrdiff_t>(n));
}

bool BandSource::Hold(int32 top, int32 bottom) {
    const int32 windowEnd = windowTop_ + static_cast<int32>(window_.size());
    if (top < windowTop_ || top >= windowEnd) {
        if (top < reader_.nextRow()) {
            ++rewinds_;
            exact_ = false; // rows already counted come round again
        }
        Evict(window_.size());
        windowTop_ = top;
        if (counting_ && top >= reader_.nextRow()) {
            // Rows passed over are never asked for: counted on the way.
            std::vector<uint8_t> row(reader_.header().RowBytes());
            while (status_.ok() && reader_.nextRow() < top)
                if (status_ = reader_.ReadRow(row.data()); status_.ok())
                    CountRow(row.data(), {});
        } else {
            status_ = reader_.SeekRow(top);
        }
        if (!status_.ok())
            return false;
    } else if (top > windowTop_) {
        Evict(static_cast<size_t>(top - windowTop_));
        windowTop_ = top;
    }
    while (windowTop_ + static_cast<int32>(window_.size()) < bottom) {
        std::vector<uint8_t> row(reader_.header().RowBytes());
        status_ = reader_.ReadRow(row.data());
        if (!status_.ok())
            return false;
        window_.push_back(std::move(row));
        windowCovered_.emplace_back();
    }
    peakHeld_ = std::max(peakHeld_, window_.size() * reader_.header().RowBytes());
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
        const uint8_t* src = window_[i].data();
        ForEachRowRun(rec, h.planes, h.SampleBytes(), y,
                      [&](size_t at, size_t from, size_t n) { std::memcpy(dst + at, src + from, n); });
        AddRun(windowCovered_[i], r.left, r.right);
    }
    AddRun(columns_, r.left, r.right);
}

Status BandSource::Finish() {
    if (!status_.ok() || !counting_)
        return status_;
    Evict(window_.size());
    windowTop_ = reader_.nextRow();
    std::vector<uint8_t> row(reader_.header().RowBytes());
    while (status_.ok() && reader_.nextRow() < reader_.header().height)
        if (status_ = reader_.ReadRow(row.data()); status_.ok())
            CountRow(row.data(), {});
    return status_;
}

} // namespace krl
