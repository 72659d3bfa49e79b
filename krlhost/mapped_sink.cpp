// The PAM's rows in place in the file, through its mapping.
#include "mapped_sink.h"

#include <cstring>
#include <string>

#include "codec/image_file.h"
#include "hostlib/pixel_layout.h"

namespace krlhost {

bool MappedPamSink::Begin(const ImageHeader& header, const DocumentState& document) {
    // What the band refuses it refuses itself, in its words.
    if (fd_ >= 0 && header.IsRgba8() && header.width >= 1 && header.height >= 1)
        out_ = MappedOutput::Open(fd_, krlcodec::PamFileBytes(header), helpers_);
    if (!out_)
        return band_.Begin(header, document);
    header_ = header;
    const std::string head = krlcodec::PamHead(header);
    head_ = static_cast<int64_t>(head.size());
    status_ = out_->Make(0, head_);
    if (status_.ok())
        std::memcpy(out_->at(), head.data(), head.size());
    return status_.ok();
}

void MappedPamSink::Put(const FormatRecord& rec) {
    if (!out_) {
        band_.Put(rec);
        return;
    }
    if (failed())
        return;
    const Rect& r = rec.theRect;
    if (!RectInside(r, header_.width, header_.height) || !LayoutUsable(rec, header_.planes)) {
        status_ = Status::Failed("the module delivered pixels outside the image it described, at " + RectText(r));
        return;
    }
    if (r.bottom <= r.top || r.right <= r.left)
        return;
    if (r.top < nextRow_) {
        status_ = Status::Failed("the module delivered pixels for rows already written, at " + RectText(r));
        return;
    }
    const int64_t rowBytes = static_cast<int64_t>(header_.RowBytes());
    status_ = out_->Make(head_ + r.top * rowBytes, head_ + r.bottom * rowBytes);
    if (!status_.ok())
        return;
    // The file's bytes start as zero: a pixel or plane no record delivers stays black and
    // transparent, as the band clears it.
    const uint8_t* src = reinterpret_cast<const uint8_t*>(rec.data);
    for (int32 y = r.top; y < r.bottom; ++y) {
        uint8_t* dst = out_->at() + head_ + y * rowBytes;
        ForEachRowRun(rec, header_.planes, header_.SampleBytes(), y,
                      [&](size_t at, size_t to, size_t n) { std::memcpy(dst + to, src + at, n); });
        Row& row = rows_[y];
        AddRun(row.covered, r.left, r.right);
        row.coveredPixels = 0;
        for (const auto& run : row.covered)
            row.coveredPixels += run.second - run.first;
    }
    // Complete rows from the top are done with, as the band writes them out.
    const int32 before = nextRow_;
    for (auto it = rows_.begin(); it != rows_.end() && it->first == nextRow_ && it->second.coveredPixels >= header_.width;
         it = rows_.erase(it))
        ++nextRow_;
    if (nextRow_ != before)
        out_->Done(head_ + nextRow_ * rowBytes);
}

bool MappedPamSink::End(const DocumentState& document) {
    if (!out_)
        return band_.End(document);
    if (failed())
        return false;
    // Rows covered in part or not at all are zero where nothing came, as the file already is.
    rows_.clear();
    nextRow_ = header_.height;
    out_->Finish();
    return true;
}

} // namespace krlhost
