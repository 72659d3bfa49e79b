// Fixtures shared by the open tests: a Kinorelle file on disk, a sink that records every
// delivery of an open, the module's state read back from the host's slot, and a model of the
// call sequence that an open of a given trailer must make.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/kinorelle.h"
#include "tests/support/test_support.h"
#include "tests/support/trailer_record.h"

namespace krlopen {

// Bytes written to a file in a temporary folder, open for reading.
class FileOnDisk {
public:
    explicit FileOnDisk(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {
        const std::string path = dir_.File("open.krl");
        if (!krlgen::WriteFile(path, bytes_))
            throw std::runtime_error("cannot write " + path);
        fd_ = krltest::OpenRead(path);
    }
    int fd() const { return fd_.get(); }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    krltest::TempDir dir_;
    std::vector<uint8_t> bytes_;
    krltest::Fd fd_;
};

// One hand-over of an open: what the record described and the bytes it pointed at.
struct Delivery {
    Rect rect;
    int32 rowBytes;
    std::vector<uint8_t> bytes; // (bottom - top) rows of rowBytes, when recorded
};

// Stores the image like the host does and keeps every delivery.
class RecordingSink final : public krl::PixelSink {
public:
    explicit RecordingSink(bool keepBytes = true) : image_sink_(image), keepBytes_(keepBytes) {}
    bool Begin(const krl::ImageHeader& header, const krl::DocumentState& document) override {
        [[maybe_unused]] const int16 mode = header.mode, depth = header.depth, planes = header.planes;
        [[maybe_unused]] const int32 width = header.width, height = header.height;
        return image_sink_.Begin(header, document);
    }
    void Put(const FormatRecord& record) override {
        Delivery d{record.theRect, record.rowBytes, {}};
        if (keepBytes_) {
            const auto* p = reinterpret_cast<const uint8_t*>(record.data);
            d.bytes.assign(p, p + static_cast<size_t>(record.theRect.bottom - record.theRect.top) * record.rowBytes);
        }
        deliveries.push_back(std::move(d));
        image_sink_.Put(record);
    }
    int OutOfImageRects() const { return image_sink_.OutOfImageRects(); }

    krl::Image image;
    std::vector<Delivery> deliveries;

private:
    krl::ImageSink image_sink_;
    bool keepBytes_;
};

// The module's state in the host's slot (our own record, so a test may look into it).
inline const GlobalData& StateOf(krl::RecordingHost& host) { return *reinterpret_cast<const GlobalData*>(*host.stateSlot()); }

// The revert block of the host's record as a trailer record.
inline TKinoRelle RevertOf(const krl::RecordingHost& host) { return krltest::RecordFromBlock(host.RevertBytes()); }

// By value: the host's record is packed, so its fields are copied out, never bound.
inline bool SameRect(Rect a, Rect b) {
    return a.top == b.top && a.left == b.left && a.bottom == b.bottom && a.right == b.right;
}

inline Rect MakeRect(int top, int left, int bottom, int right) {
    return Rect{static_cast<int16>(top), static_cast<int16>(left), static_cast<int16>(bottom), static_cast<int16>(right)};
}

inline std::string Show(const Rect& r) {
    return std::to_string(r.top) + "," + std::to_string(r.left) + "," + std::to_string(r.bottom) + "," +
           std::to_string(r.right);
}

// One read continue call as a correct open makes it.
struct ExpectedCall {
    enum Kind { cell, gap, last } kind;
    Rect rect;        // handed over (for the last call: the last cell, unchanged)
    int32 rowBytes;   // after the call
    int32 frame;      // cell calls: the grid index, also the progress done - 1
};

// The read continue calls for a trailer, one for each rectangle of the reference reading (cells
// row by row, a gap before every cell but the first of its row), then the closing call.
inline std::vector<ExpectedCall> ExpectedCalls(const krlgen::Trailer& t) {
    const krlref::Reading ref = krlref::Read(t);
    std::vector<ExpectedCall> calls;
    for (int64_t n = 0; n < ref.Pieces(); ++n) {
        const krlref::Piece p = ref.PieceAt(n);
        const Rect rect = MakeRect(p.top, p.left, p.bottom, p.right);
        if (p.gap)
            calls.push_back({ExpectedCall::gap, rect, 40, -1});
        else
            calls.push_back({ExpectedCall::cell, rect, t.width * 4, p.frame});
    }
    const ExpectedCall lastCell = calls.back();
    calls.push_back({ExpectedCall::last, lastCell.rect, lastCell.rowBytes, -1});
    return calls;
}

} // namespace krlopen
