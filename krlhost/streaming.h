// Pixels between the module and an image file without holding the whole image. The Kinorelle
// module hands cells over grid row by grid row and asks for them in the same order, so rows
// are written as soon as every pixel of them has arrived, and read only when first asked for
// (or, read ahead, while the module works through the band above them).
// Any other order still works: rows simply stay in memory longer (open), or the file is read
// again from the top (save).
#pragma once

#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/background_thread.h"
#include "host_images.h"
#include "hostlib/pixels.h"
#include "base/status.h"
#include "hostlib/stores.h"

namespace krlhost {

// A rectangle as the sinks' and sources' messages give it: "(left,top)-(right,bottom)".
std::string RectText(const Rect& r);
// Adds [left, right) to disjoint sorted runs, merging what touches.
void AddRun(std::vector<std::pair<int32, int32>>& runs, int32 left, int32 right);

// An open's pixels into a RowWriter. Rows are kept only from the first pixel that lands in
// them until the row is complete and every row above it has been written; their buffers go to
// the writer, which may keep them for a while (WriteRowBuffers) and gives them back to gather
// later rows in.
class BandSink final : public PixelSink {
public:
    // The writer records the document with the image: as it stands when the image is
    // described, and once more as the open leaves it.
    explicit BandSink(RowWriter& writer) : writer_(writer) {}

    bool Begin(const ImageHeader& header, const DocumentState& document) override;
    // Called with the image as the module describes it, before anything goes to the writer.
    void OnBegin(std::function<void(const ImageHeader&)> described) { described_ = std::move(described); }
    void Put(const FormatRecord& record) override;
    bool End(const DocumentState& document) override;

    // Fails once anything went wrong; the host should stop the operation.
    bool failed() const { return !status_.ok(); }
    const Status& status() const { return status_; }
    // The most bytes of rows held at once, not counting the buffers the writer keeps.
    size_t peakHeldBytes() const { return peakHeld_; }

private:
    struct Row {
        std::vector<uint8_t> bytes;
        std::vector<std::pair<int32, int32>> covered; // disjoint [left, right) runs, sorted
        int32 coveredPixels = 0;
    };
    using Rows = std::map<int32, Row>;
    // Row y's entry, at (the first entry not before y) or placed just before it.
    Rows::iterator RowAt(Rows::iterator at, int32 y);
    void Cover(Row& row, int32 left, int32 right);
    Status FlushCompleteRows();
    // Zeroes the pixels of [from, to) that no record has covered yet.
    void ClearUncovered(Row& row, int32 from, int32 to) const;

    RowWriter& writer_;
    std::function<void(const ImageHeader&)> described_;
    ImageHeader header_;
    Rows rows_;
    std::vector<std::vector<uint8_t>> spare_; // released row buffers, reused
    std::vector<const uint8_t*> ready_;       // the rows handed to the writer at once (End)
    std::vector<std::vector<uint8_t>> handed_; // the complete rows' buffers handed to the writer at once
    std::vector<uint8_t> zeros_;              // a row the module never touched
    int32 nextRow_ = 0;                      // first row not yet written
    bool bandSaid_ = false;                  // the writer was told the band's height
    size_t held_ = 0, peakHeld_ = 0;
    Status status_;
};

// A save's pixels from a RowReader, holding only the rows of the rectangle last asked for (and,
// read ahead, the band after them).
// It can also count the paint a save leaves behind: pixels no request covered that differ from
// what an open delivers there, gapValue in every byte of a column gap (x outside every column a
// request covered), zero in an empty cell (inside a column, never asked for).
class BandSource final : public PixelSource {
public:
    // buffers, when given, is where the module's buffer came from: every rectangle is checked
    // against the buffer's size before a byte is written into it.
    BandSource(RowReader& reader, const BufferStore* buffers) : reader_(reader), buffers_(buffers) {}
    ~BandSource() { WaitAhead(); }
    BandSource(const BandSource&) = delete;
    BandSource& operator=(const BandSource&) = delete;

    // From here on, once the module moves to a new band, the rows after it (as many as it
    // has) are read on a BackgroundThread while the module takes its cells from this one:
    // the file's decode overlaps the module's writes, for one band more of memory. The rows,
    // the paint counted, the failures and their messages are those of reading in turn.
    void ReadAhead() { readAhead_ = true; }

    ImageHeader Header() const override { return reader_.header(); }
    void Get(FormatRecord& record) override;

    bool failed() const { return !status_.ok(); }
    const Status& status() const { return status_; }
    size_t peakHeldBytes() const { return peakHeld_; }
    int rewinds() const { return rewinds_; }

    // Counts the paint left behind, for an 8-bit RGBA image, from the first request on; alpha
    // is compared only with withAlpha (an image converted from a file without alpha has 255
    // there, whatever the original held).
    void CountUnstoredPaint(uint8_t gapValue, bool withAlpha = true);
    // After the module's last request: reads the rows it never reached, counting them too.
    Status Finish();
    struct UnstoredPaint {
        int64_t inGaps = 0, inEmptyCells = 0;
    };
    const UnstoredPaint& unstoredPaint() const { return paint_; }
    // Whether unstoredPaint() is the whole count: every row was counted once, after the last
    // request that covered it, which holds when the module asks from top to bottom (a module
    // that goes back up makes the count partial, and it is not reported).
    bool paintCounted() const { return counting_ && exact_; }

private:
    using Runs = std::vector<std::pair<int32, int32>>; // disjoint [left, right) runs, sorted
    bool Hold(int32 top, int32 bottom);
    // Drops the first n rows of the window, counting them.
    void Evict(size_t n);
    // Reads and counts the rows from the reader's next one up to until, none of them asked for.
    Status ReadAndCount(int32 until);
    static constexpr size_t kPassOverBytes = size_t{4} << 20;
    void CountRow(const uint8_t* row, const Runs& covered);
    // The read ahead: started after a band is read, joined before the reader is used again.
    void StartAhead(int32 rows);
    void WaitAhead();
    // The rows read ahead for a request from top on: the next window as it is when top is
    // where they start, else after the window's rows, as if read with them. False on the
    // read's failure when the request needs those rows.
    bool TakeAhead(int32 top);

    RowReader& reader_;
    const BufferStore* buffers_;
    // Rows windowTop_ .. windowTop_ + windowRows_ - 1, one after the other at the start of a
    // buffer that keeps the size of the largest window, and is read into a band at a time.
    std::vector<uint8_t> window_;
    size_t windowRows_ = 0;
    std::vector<Runs> windowCovered_; // what requests covered of each window row
    Runs columns_;                             // the x runs any request covered
    bool counting_ = false, exact_ = true;
    uint8_t gapValue_ = 0;
    size_t compared_ = 4; // bytes of a pixel compared: 3 leaves alpha out
    UnstoredPaint paint_;
    int32 windowTop_ = 0;
    size_t peakHeld_ = 0;
    int rewinds_ = 0;
    Status status_;
    // Rows windowTop_ + windowRows_ on, aheadRows_ of them, read (or being read, while
    // aheadThread_ works) into ahead_ by the thread alone; the reader is its until the wait.
    bool readAhead_ = false;
    std::vector<uint8_t> ahead_;
    int32 aheadRows_ = 0;
    Status aheadStatus_;
    std::exception_ptr aheadThrew_; // rethrown where the read would have thrown
    std::optional<BackgroundThread> aheadThread_; // made with the first read ahead
};

} // namespace krlhost
