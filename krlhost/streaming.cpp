// Rows held between the module's cells and an image file.
#include "streaming.h"

#include <algorithm>
#include <cstring>

#include "pixel_layout.h"

namespace krl {

namespace {

std::string RectText(const Rect& r) {
    return "(" + std::to_string(r.left) + "," + std::to_string(r.top) + ")-(" + std::to_string(r.right) + "," +
           std::to_string(r.bottom) + ")";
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
    if (runs.empty() || left >= runs.back().second) {
        // Left to right, the order cells arrive in: extend or append.
        if (!runs.empty() && left == runs.back().second)
            runs.back().second = right;
        else
            runs.emplace_back(left, right);
    } else {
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

bool BandSource::Hold(int32 top, int32 bottom) {
    const int32 windowEnd = windowTop_ + static_cast<int32>(window_.size());
    if (top < windowTop_ || top >= windowEnd) {
        if (top < reader_.nextRow())
            ++rewinds_;
        window_.clear();
        windowTop_ = top;
        status_ = reader_.SeekRow(top);
        if (!status_.ok())
            return false;
    } else if (top > windowTop_) {
        window_.erase(window_.begin(), window_.begin() + (top - windowTop_));
        windowTop_ = top;
    }
    while (windowTop_ + static_cast<int32>(window_.size()) < bottom) {
        std::vector<uint8_t> row(reader_.header().RowBytes());
        status_ = reader_.ReadRow(row.data());
        if (!status_.ok())
            return false;
        window_.push_back(std::move(row));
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
        const uint8_t* src = window_[static_cast<size_t>(y - windowTop_)].data();
        ForEachRowRun(rec, h.planes, h.SampleBytes(), y,
                      [&](size_t at, size_t from, size_t n) { std::memcpy(dst + at, src + from, n); });
    }
}

} // namespace krl
