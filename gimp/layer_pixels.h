// Pixels between the module and GIMP's buffers. An open puts every cell and gap that the module
// hands over into the layer it belongs to: the grid image's one layer a row of tiles at a time,
// once the row is whole, or the frame's own layer; an export gives the module the pixels it asks
// for from the visible composite, or composes the grid from the frame layers.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/background_thread.h"
#include "document/document.h"
#include "gimp_api.h"
#include "hostlib/host.h"
#include "hostlib/pixels.h"
#include "document/sequence.h"
#include "base/status.h"

namespace krlgimp {

// GEGL in the plug-in's process, before any buffer is used. libgimp gives the plug-in GIMP's own
// tile cache size (by default half the machine's memory), so every tile a buffer touched would
// stay in the plug-in until it ends: the plug-in's cache is kept to kTileCacheBytes instead, and
// tiles go on to GIMP's core as their rows are done. babl does not load its cache of conversion
// paths either, whose reading fills and frees some 350 MB at the start of every process; the
// plug-in needs no conversion for the module's own pixels, and babl finds any other path it is
// asked for.
inline constexpr uint64_t kTileCacheBytes = uint64_t{64} << 20;
void StartGegl();

// An open's pixels into a new GIMP image: one layer for the grid, or one per frame.
class LoadSink final : public krl::PixelSink {
public:
    explicit LoadSink(krldoc::Arrangement arrangement) : arrangement_(arrangement) {}
    ~LoadSink() override;
    LoadSink(const LoadSink&) = delete;
    LoadSink& operator=(const LoadSink&) = delete;

    // Takes the grid of the revert block read start left.
    bool Begin(const krl::ImageHeader& header, const krl::DocumentState& document) override;
    void Put(const FormatRecord& record) override;
    // Keeps the document as the module left it, and hands the pixels to GIMP's core.
    bool End(const krl::DocumentState& document) override;

    bool failed() const { return !status_.ok(); }
    const krl::Status& status() const { return status_; }
    // The image made, or -1. Until Release the sink deletes it when it goes.
    gint32 image() const { return image_; }
    gint32 Release();
    // Hands what has arrived so far to GIMP's core.
    void Flush();
    // The sequence the image is made of, from Begin on.
    const std::optional<krldoc::Sequence>& sequence() const { return sequence_; }
    // The document at the end of an open that ran to its end: the revert block and the nudge
    // distances the module left, and this sink's arrangement.
    const std::optional<krldoc::Document>& document() const { return document_; }
    // Frames that never arrived (layers only).
    int32_t MissingFrames() const;
    // Whether frame k (from 0) has its layer, that is whether its cell has arrived (layers
    // only: the module hands over a frame's cell whole).
    bool FrameArrived(int32_t k) const {
        return k >= 0 && static_cast<size_t>(k) < frames_.size() && frames_[static_cast<size_t>(k)].layer != -1;
    }

private:
    struct Target {
        gint32 layer = -1;
        GeglBuffer* buffer = nullptr;
        int64_t arrived = 0; // pixels handed over into it
    };
    // A row of tiles of the grid, lines top to top + tileHeight_ (fewer at the bottom), full
    // width, waiting for its pixels: it goes to the layer once they have all arrived, so that
    // each tile crosses to GIMP's core once and whole. The pixels are laid out tile after tile,
    // each tile as the layer's backend takes it (tileWidth_ pixels a line, at the right edge
    // too).
    struct TileRow {
        std::vector<uint8_t> pixels;
        int64_t arrived = 0;
    };
    Target* FrameLayer(int32_t k);
    void CopyInto(const FormatRecord& rec, GeglBuffer* buffer, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                  int32_t originX, int32_t originY);
    void Stage(const FormatRecord& rec);
    TileRow& StagedRow(size_t i);
    int32_t LinesOfRow(int32_t top) const { return std::min(tileHeight_, height_ - top); }
    // Hands the first n staged rows to the writer.
    void SendStaged(size_t n);
    // The writer's job for one row of tiles, lines top on: into the layer's buffer and flushed
    // to GIMP's core.
    void Write(int32_t top, std::vector<uint8_t>& pixels);
    // Returns once every row sent is in GIMP's core.
    void Drain();
    void Fail(const std::string& what) {
        if (status_.ok())
            status_ = krl::Status::Failed(what);
    }

    krldoc::Arrangement arrangement_;
    std::optional<krldoc::Sequence> sequence_;
    std::optional<krldoc::Document> document_;
    int32_t width_ = 0, height_ = 0;
    gint32 image_ = -1;
    Target whole_;               // the grid's one layer
    std::vector<Target> frames_; // one per frame, created as its cell arrives
    int32_t tileWidth_ = 64, tileHeight_ = 64, tileColumns_ = 0;
    size_t tileBytes_ = 0;
    GeglTileBackend* backend_ = nullptr; // the grid layer's, which takes its tiles from the writer
    // The grid's rows of tiles from stagedTop_ on; every line above it has gone to the layer.
    std::deque<TileRow> staged_;
    int32_t stagedTop_ = 0;
    // Rows on their way to GIMP's core: the writer, one job a row, takes them in turn (GIMP
    // answers each tile before the next, so while it does the module reads on), holding
    // GimpPipe() meanwhile. Guarded by mutex_; the thread starts with the first row.
    std::mutex mutex_;
    std::condition_variable changed_;         // a row left the queue
    size_t waiting_ = 0;                      // rows queued that the writer has not taken yet
    bool closing_ = false;                    // the rows still queued are dropped
    std::vector<std::vector<uint8_t>> spare_; // rows' buffers, reused
    std::vector<uint8_t> scratch_;
    krl::Status status_;
    std::optional<krl::BackgroundThread> writer_; // last: ended before anything it uses goes
};

// The image as the module is to judge it, and its pixels.
class ExportSource : public krl::PixelSource {
public:
    krl::ImageHeader Header() const override {
        krl::ImageHeader h;
        h.mode = mode_, h.depth = depth_, h.planes = planes_, h.width = width_, h.height = height_;
        return h;
    }
    int16 Planes() const { return planes_; }
    int16 Depth() const { return depth_; }
    int32 Width() const { return width_; }
    int32 Height() const { return height_; }
    void Get(FormatRecord& record) override;

    bool failed() const { return !status_.ok(); }
    const krl::Status& status() const { return status_; }

protected:
    // Mode and depth from the image, planes as given; the babl format of those.
    void Describe(gint32 image, int16 planes, int32 width, int32 height);
    // RGB with alpha, 8 bits, whatever the image holds: GEGL converts every pixel handed over.
    void DescribeRgba8(int32 width, int32 height);
    // Packed pixels of the rectangle at dst, rows stride bytes apart.
    virtual void Assemble(int32_t x, int32_t y, int32_t w, int32_t h, uint8_t* dst, size_t stride) = 0;

    int16 mode_ = 0, depth_ = 0, planes_ = 0;
    int32 width_ = 0, height_ = 0;
    const Babl* format_ = nullptr;
    size_t sampleBytes_ = 1;
    krl::Status status_;

private:
    std::vector<uint8_t> scratch_;
};

// The visible composite of an image: its one visible layer when that is the whole picture,
// else the visible layers merged in a duplicate of the image.
class CompositeSource final : public ExportSource {
public:
    ~CompositeSource() override;
    // Refused with the reason when there is nothing to export.
    krl::Status Prepare(gint32 image);

protected:
    void Assemble(int32_t x, int32_t y, int32_t w, int32_t h, uint8_t* dst, size_t stride) override;

private:
    gint32 duplicate_ = -1;
    GeglBuffer* buffer_ = nullptr;
    gint offsetX_ = 0, offsetY_ = 0;
};

// The grid composed from one layer per frame: each frame's layer in its cell, the gaps the
// module's gap value, the cells past the last frame 0.
class LayersSource final : public ExportSource {
public:
    ~LayersSource() override;
    // An image opened one layer per frame. Refused, naming the layer, when a frame's layer is
    // missing, an extra layer is there or a layer no longer has the frame's size and place. A
    // frame without alpha is handed over with alpha 255.
    krl::Status Prepare(gint32 image, const krldoc::Sequence& sequence);
    // Any image as a new sequence's frames: its top-level layers, bottom first, each placed at
    // its offsets on a transparent frame of the image's size, in RGB with alpha and 8 bits
    // whatever the image's mode and precision.
    krl::Status PrepareNew(gint32 image, const krldoc::Sequence& sequence);

protected:
    void Assemble(int32_t x, int32_t y, int32_t w, int32_t h, uint8_t* dst, size_t stride) override;

private:
    struct Frame {
        GeglBuffer* buffer = nullptr;
        gint offsetX = 0, offsetY = 0; // of the layer in its frame
    };
    krldoc::Sequence sequence_;
    std::vector<Frame> frames_;
};

// The image's top-level layers, the bottom one first.
std::vector<gint32> LayersBottomFirst(gint32 image);

} // namespace krlgimp
