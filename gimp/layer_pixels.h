// Pixels between the module and GIMP's buffers. An open writes every cell and gap that the
// module hands over straight into the layer it belongs to (the grid image's one layer, or the
// frame's own layer); an export gives the module the pixels it asks for from the visible
// composite, or composes the grid from the frame layers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "parasite.h"
#include "gimp_api.h"
#include "grid.h"
#include "host.h"
#include "pixels.h" // the host library's

namespace krlgimp {

class LoadSink final : public krl::PixelSink {
public:
    LoadSink(krl::Host& host, Arrangement arrangement) : host_(host), arrangement_(arrangement) {}
    ~LoadSink() override;
    LoadSink(const LoadSink&) = delete;
    LoadSink& operator=(const LoadSink&) = delete;

    bool Begin(const krl::ImageHeader& header, const krl::DocumentState& document) override;
    void Put(const FormatRecord& record) override;
    bool End(const krl::DocumentState& document) override;

    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }
    // The image made, or -1. Until Release the sink deletes it when it goes.
    gint32 image() const { return image_; }
    gint32 Release();
    const std::optional<Grid>& grid() const { return grid_; }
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
    };
    Target* FrameLayer(int32_t k);
    void CopyInto(const FormatRecord& rec, GeglBuffer* buffer, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                  int32_t originX, int32_t originY);
    void Fail(const std::string& what) {
        if (error_.empty())
            error_ = what;
    }

    krl::Host& host_;
    Arrangement arrangement_;
    std::optional<Grid> grid_;
    int32_t width_ = 0, height_ = 0;
    gint32 image_ = -1;
    Target whole_;               // the grid's one layer
    std::vector<Target> frames_; // one per frame, created as its cell arrives
    std::vector<uint8_t> scratch_;
    std::string error_;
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

    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }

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
    std::string error_;

private:
    std::vector<uint8_t> scratch_;
};

// The visible composite of an image: its one visible layer when that is the whole picture,
// else the visible layers merged in a duplicate of the image.
class CompositeSource final : public ExportSource {
public:
    ~CompositeSource() override;
    // False with the reason in *error when there is nothing to export.
    bool Prepare(gint32 image, std::string* error);

protected:
    void Assemble(int32_t x, int32_t y, int32_t w, int32_t h, uint8_t* dst, size_t stride) override;

private:
    gint32 duplicate_ = -1;
    GeglBuffer* buffer_ = nullptr;
    gint offsetX_ = 0, offsetY_ = 0;
};

// The grid composed from one layer per frame: each frame's layer in its cell, the gaps 191,
// the cells past the last frame 0.
class LayersSource final : public ExportSource {
public:
    ~LayersSource() override;
    // An image opened one layer per frame. False with the reason in *error when a frame's
    // layer is missing, an extra layer is there or a layer no longer has the frame's size and
    // place. A frame without alpha is handed over with alpha 255.
    bool Prepare(gint32 image, const Grid& grid, std::string* error);
    // Any image as a new sequence of grid's frames: its top-level layers, bottom first, each
    // placed at its offsets on a transparent frame of the image's size, in RGB with alpha and
    // 8 bits whatever the image's mode and precision.
    bool PrepareNew(gint32 image, const Grid& grid, std::string* error);

protected:
    void Assemble(int32_t x, int32_t y, int32_t w, int32_t h, uint8_t* dst, size_t stride) override;

private:
    struct Frame {
        GeglBuffer* buffer = nullptr;
        gint offsetX = 0, offsetY = 0; // of the layer in its frame
    };
    Grid grid_;
    std::vector<Frame> frames_;
};

// The image's top-level layers, the bottom one first.
std::vector<gint32> LayersBottomFirst(gint32 image);

} // namespace krlgimp
