/*
 * Moves pixels between GIMP's layers and the rectangles a module reads or writes through a
 * FormatRecord. For loading, LoadSink::Begin makes the image, Put takes rectangles as they come,
 * and End or Release flushes what is left; a grid image is gathered in rows of tiles that a writer
 * hands on, while frames with their own layers are written directly. For exporting, Prepare or
 * PrepareNew opens the buffers and describes the picture, after which ExportSource::Get checks
 * each request and has Assemble fill it. mutex_ guards what the loader shares with its writer.
 */
#include "layer_pixels.h"

#include <algorithm>
#include <cstring>

#include "frame_names.h"
#include "i18n.h"
#include "hostlib/pixel_layout.h"
#include "plugin.h"

namespace krlgimp {

namespace {

// Gamma-coded RGBA with 8 bits a channel, 4 bytes a pixel. It matches the image Begin makes
// (GIMP_PRECISION_U8_GAMMA with RGBA layers), and the sizes written as * 4 in the loading code
// depend on it.
const Babl* ModuleFormat() { return babl_format("R'G'B'A u8"); }

// The module's buffer holds whole pixels of all four planes, packed as GEGL packs them.
bool Packed(const FormatRecord& rec, int16 planes, int32 sampleBytes) {
    // For 16-bit gray with alpha (2 planes, 2 bytes each) this wants colBytes 4 and planeBytes 2;
    // a buffer that holds each plane apart has a smaller colBytes and fails. rowBytes is not
    // tested, as callers use it as the stride.
    return rec.loPlane == 0 && rec.hiPlane == planes - 1 && rec.colBytes == planes * sampleBytes &&
           rec.planeBytes == sampleBytes;
}

int16 BaseChannels(gint32 image) { return gimp_image_base_type(image) == GIMP_RGB ? 3 : 1; }

std::vector<gint32> TopLayers(gint32 image) {
    gint n = 0;
    gint* ids = gimp_image_get_layers(image, &n);
    std::vector<gint32> out(ids, ids + std::max(n, 0));
    g_free(ids);
    return out;
}

// Calls f(k, cell) for every frame whose grid cell the rectangle [left, right) x [top, bottom)
// touches, row by row, until f returns false. The cells are where the module places them.
template <typename F>
void ForEachCell(const krldoc::Sequence& s, int32_t left, int32_t top, int32_t right, int32_t bottom, F f) {
    const int32_t pitchX = s.width + s.vskip, pitchY = static_cast<int32_t>(s.FrameHeight());
    if (right <= left || bottom <= top || pitchX < 1 || pitchY < 1)
        return;
    // The column range is found by pitch, gap included, so f may be given a cell the rectangle
    // misses: with width 100 and vskip 10, pixels 105 to 114 give columns 0 and 1 although 105
    // lies in the gap after column 0. Callers must therefore test whether their overlap is empty.
    for (int32_t row = top / pitchY; row <= (bottom - 1) / pitchY && row < s.rows; ++row)
        for (int32_t col = left / pitchX; col <= (right - 1) / pitchX && col < s.columns; ++col) {
            const int32_t k = row * s.columns + col;
            if (k < s.numFrames && !f(k, s.CellOf(k)))
                return;
        }
}

std::string NameOf(gint32 item) {
    gchar* name = gimp_item_get_name(item);
    std::string out = name != nullptr ? name : "";
    g_free(name);
    return out;
}

// Past this many bytes of rows waiting for pixels, the oldest go to the layer as they are.
constexpr size_t kMaxStagedBytes = size_t{128} << 20;
// Rows done and waiting for GIMP's core, at most.
constexpr size_t kMaxOutgoingBytes = size_t{16} << 20;

// The pixels of the rectangle [x0, x1) x [y0, y1) in rec, as RGBA at dst, rows stride bytes
// apart: all four planes where the module's buffer holds them packed, else the planes it gives,
// the others left as they are.
void CopyPlanes(const FormatRecord& rec, int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint8_t* dst, size_t stride) {
    const auto* src = reinterpret_cast<const uint8_t*>(rec.data);
    const size_t rowBytes = static_cast<size_t>(rec.rowBytes);
    // The rectangle must lie inside rec.theRect, since dy and dx are counted from its corner.
    // Plane loPlane comes first in each source pixel: a record with loPlane and hiPlane both 3
    // changes only byte 3, alpha, of each pixel at dst.
    const size_t dy = static_cast<size_t>(y0 - rec.theRect.top), dx = static_cast<size_t>(x0 - rec.theRect.left);
    const auto w = static_cast<size_t>(x1 - x0);
    if (Packed(rec, 4, 1)) {
        for (int32_t y = y0; y < y1; ++y)
            std::memcpy(dst + static_cast<size_t>(y - y0) * stride, src + (dy + static_cast<size_t>(y - y0)) * rowBytes + dx * 4,
                        w * 4);
        return;
    }
    const size_t colBytes = static_cast<size_t>(rec.colBytes), planeBytes = static_cast<size_t>(rec.planeBytes);
    for (int32_t y = 0; y < y1 - y0; ++y)
        for (size_t x = 0; x < w; ++x)
            for (int16 p = rec.loPlane; p <= rec.hiPlane; ++p)
                dst[static_cast<size_t>(y) * stride + x * 4 + static_cast<size_t>(p)] =
                    src[(dy + static_cast<size_t>(y)) * rowBytes + (dx + x) * colBytes +
                        static_cast<size_t>(p - rec.loPlane) * planeBytes];
}

} // namespace

void StartGegl() {
    // Before babl starts, which gegl_init does; the cache after, which libgimp has set.
    g_setenv("BABL_INHIBIT_CACHE", "1", TRUE);
    gegl_init(nullptr, nullptr);
    // g_object_set takes its values as variable arguments, so the size must be passed at the
    // property's full 64 bits; a plain int would be misread.
    g_object_set(gegl_config(), "tile-cache-size", static_cast<guint64>(kTileCacheBytes), nullptr);
}

// ---- LoadSink ----

LoadSink::~LoadSink() {
    if (writer_) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            closing_ = true; // the rows still queued are dropped
        }
        // The writer goes before the backend and the buffer, which its jobs use. mutex_ has been
        // let go by now because each queued job takes it on its way out.
        writer_.reset();
    }
    if (backend_ != nullptr)
        g_object_unref(backend_);
    if (whole_.buffer != nullptr)
        g_object_unref(whole_.buffer);
    for (Target& t : frames_)
        if (t.buffer != nullptr)
            g_object_unref(t.buffer);
    // Still set when Release was not called, so an abandoned or failed load leaves no image behind
    // in GIMP.
    if (image_ != -1)
        gimp_image_delete(image_);
}

gint32 LoadSink::Release() {
    Flush();
    const gint32 image = image_;
    image_ = -1;
    return image;
}

bool LoadSink::Begin(const krl::ImageHeader& header, const krl::DocumentState& document) {
    if (!header.IsRgba8()) {
        Fail(Printf(_("the module describes an image of mode %d, %d bits and %d channels, which this plug-in does "
                      "not take"),
                    header.mode, header.depth, header.planes));
        return false;
    }
    krl::Expected<krldoc::Sequence> sequence = krldoc::SequenceFromRevert(document.revert);
    if (!sequence) {
        Fail(sequence.status().text());
        return false;
    }
    sequence_ = *sequence;
    const krldoc::Sequence& s = *sequence_;
    const int32 width = header.width, height = header.height;
    // ForEachCell places frames by the sequence while Put checks rectangles against width_ and
    // height_; the two sizes must agree or pixels would land in the wrong cells.
    if (width != s.ImageWidth() || height != s.ImageHeight()) {
        Fail(Printf(_("the module describes an image of %d x %d pixels for a grid of %d x %d"), width, height,
                    static_cast<int>(s.ImageWidth()), static_cast<int>(s.ImageHeight())));
        return false;
    }
    width_ = width;
    height_ = height;
    const bool layers = arrangement_ == krldoc::Arrangement::layers;
    image_ = gimp_image_new_with_precision(layers ? s.width : width, layers ? static_cast<gint>(s.FrameHeight()) : height,
                                           GIMP_RGB, GIMP_PRECISION_U8_GAMMA);
    if (image_ == -1) {
        Fail(Printf(_("GIMP cannot make an image of %d x %d pixels"), width, height));
        return false;
    }
    if (layers) {
        // Only empty slots here: FrameLayer makes a layer when the first pixels of its frame
        // arrive, so frames never sent have none and are what MissingFrames counts.
        frames_.resize(static_cast<size_t>(s.numFrames));
        return true;
    }
    whole_.layer = gimp_layer_new(image_, "Background", width, height, GIMP_RGBA_IMAGE, 100.0, GIMP_LAYER_MODE_NORMAL);
    if (whole_.layer == -1 || !gimp_image_insert_layer(image_, whole_.layer, 0, 0)) {
        Fail(_("GIMP cannot make the image's layer"));
        return false;
    }
    whole_.buffer = gimp_drawable_get_buffer(whole_.layer);
    // The rows go straight to the backend behind the buffer (libgimp's, which hands each tile
    // to GIMP's core): nothing of them passes through the plug-in's cache.
    g_object_get(whole_.buffer, "backend", &backend_, nullptr);
    if (backend_ != nullptr) {
        tileWidth_ = gegl_tile_backend_get_tile_width(backend_);
        tileHeight_ = gegl_tile_backend_get_tile_height(backend_);
    } else {
        tileWidth_ = static_cast<int32_t>(gimp_tile_width());
        tileHeight_ = static_cast<int32_t>(gimp_tile_height());
    }
    tileWidth_ = std::max<int32_t>(1, tileWidth_);
    tileHeight_ = std::max<int32_t>(1, tileHeight_);
    // Rounded up, so a narrower last column still gets a whole tile: width 1000 with tiles of 64 x
    // 64 gives (1000 + 63) / 64 = 16 columns, and a row of them takes 16 * 64 * 64 * 4 = 262144
    // bytes.
    tileColumns_ = (width + tileWidth_ - 1) / tileWidth_;
    tileBytes_ = static_cast<size_t>(tileWidth_) * static_cast<size_t>(tileHeight_) * 4;
    // A backend whose tiles are not of that size gets the rows through the buffer instead.
    if (backend_ != nullptr && static_cast<size_t>(gegl_tile_backend_get_tile_size(backend_)) != tileBytes_) {
        // g_object_get gave a reference of its own, which must be dropped here; that of a backend
        // that is kept is dropped in the destructor.
        g_object_unref(backend_);
        backend_ = nullptr;
    }
    return true;
}

LoadSink::Target* LoadSink::FrameLayer(int32_t k) {
    Target& t = frames_[static_cast<size_t>(k)];
    if (t.buffer != nullptr)
        return &t;
    const std::string name = FrameName(k, sequence_->framesPerSec);
    t.layer = gimp_layer_new(image_, name.c_str(), sequence_->width, static_cast<gint>(sequence_->FrameHeight()),
                             GIMP_RGBA_IMAGE, 100.0, GIMP_LAYER_MODE_NORMAL);
    // Bottom layer first: above every earlier frame, below every later one already there.
    gint position = 0;
    // Position 0 is the top of GIMP's stack, so the new layer goes below as many layers as there
    // are later frames present. With frames 0 and 2 there, frame 1 gets position 1 and the stack
    // reads 2, 1, 0 from the top.
    for (size_t j = static_cast<size_t>(k) + 1; j < frames_.size(); ++j)
        position += frames_[j].layer != -1 ? 1 : 0;
    if (t.layer == -1 || !gimp_image_insert_layer(image_, t.layer, 0, position)) {
        Fail(Printf(_("GIMP cannot make the layer '%s'"), name.c_str()));
        return nullptr;
    }
    t.buffer = gimp_drawable_get_buffer(t.layer);
    return &t;
}

void LoadSink::CopyInto(const FormatRecord& rec, GeglBuffer* buffer, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                        int32_t originX, int32_t originY) {
    const int32_t w = x1 - x0, h = y1 - y0;
    // The corners are in the coordinates of the whole picture and the origin is that of the
    // target: x0 = 115 in a cell starting at 110 writes to column 5 of the frame's layer.
    const GeglRectangle at{x0 - originX, y0 - originY, w, h};
    if (Packed(rec, 4, 1)) {
        const auto* src = reinterpret_cast<const uint8_t*>(rec.data);
        const size_t rowBytes = static_cast<size_t>(rec.rowBytes);
        const size_t dy = static_cast<size_t>(y0 - rec.theRect.top), dx = static_cast<size_t>(x0 - rec.theRect.left);
        gegl_buffer_set(buffer, &at, 0, ModuleFormat(), src + dy * rowBytes + dx * 4, static_cast<gint>(rowBytes));
        return;
    }
    // Planes spread out, or only some of them: into what the layer holds already.
    scratch_.assign(static_cast<size_t>(w) * static_cast<size_t>(h) * 4, 0);
    // Read, change, write back: planes that rec does not carry have to keep their values, for
    // instance the colours when alpha comes by itself.
    gegl_buffer_get(buffer, &at, 1.0, ModuleFormat(), scratch_.data(), w * 4, GEGL_ABYSS_NONE);
    CopyPlanes(rec, x0, y0, x1, y1, scratch_.data(), static_cast<size_t>(w) * 4);
    gegl_buffer_set(buffer, &at, 0, ModuleFormat(), scratch_.data(), w * 4);
}

LoadSink::TileRow& LoadSink::StagedRow(size_t i) {
    // Makes every row up to i, so rows the module skipped exist too and staged_[i] starts i tile
    // rows below stagedTop_. A vector from spare_ already has the capacity, which saves allocating
    // a row's bytes again.
    while (staged_.size() <= i) {
        const size_t bytes = static_cast<size_t>(tileColumns_) * tileBytes_;
        TileRow row;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!spare_.empty()) {
                row.pixels = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        row.pixels.assign(bytes, 0); // what a new layer holds where no pixel arrives
        staged_.push_back(std::move(row));
    }
    return staged_[i];
}

void LoadSink::SendStaged(size_t n) {
    if (n == 0)
        return;
    if (!writer_)
        writer_.emplace();
    const size_t rowBytes = static_cast<size_t>(tileColumns_) * tileBytes_;
    for (size_t i = 0; i < n; ++i) {
        {
            // Rows wait for the writer up to kMaxOutgoingBytes; the module waits beyond.
            std::unique_lock<std::mutex> lock(mutex_);
            // waiting_ counts the rows posted that Write has not begun. With none waiting the test
            // passes whatever a row's size, so a row larger than the limit cannot block for ever;
            // with rows of 1 MiB, at most 16 wait.
            changed_.wait(lock, [&] { return waiting_ * rowBytes < kMaxOutgoingBytes; });
            ++waiting_;
        }
        // One job a row, the row's pixels moved into it (sent on this thread where the system
        // gave no other).
        writer_->Post([this, top = stagedTop_, pixels = std::move(staged_.front().pixels)]() mutable {
            Write(top, pixels);
        });
        // The job captured its top by value, so moving stagedTop_ on does not disturb it. This
        // step and the pop belong together: staged_.front() has to stand for the row that starts
        // at line stagedTop_.
        stagedTop_ += LinesOfRow(stagedTop_);
        staged_.pop_front();
    }
}

void LoadSink::Write(int32_t top, std::vector<uint8_t>& pixels) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Taken off the count before writing, and also when closing, so that a SendStaged waiting
        // for room wakes either way.
        --waiting_;
        changed_.notify_all();
        if (closing_)
            return;
    }
    {
        const std::lock_guard<std::mutex> pipe(GimpPipe());
        const gint tileRow = top / tileHeight_;
        for (int32_t c = 0; c < tileColumns_; ++c) {
            uint8_t* data = pixels.data() + static_cast<size_t>(c) * tileBytes_;
            if (backend_ != nullptr) {
                // The tile borrows the row's bytes; the backend copies them on to GIMP.
                GeglTile* tile = gegl_tile_new_bare();
                gegl_tile_set_data_full(tile, data, static_cast<gint>(tileBytes_), nullptr, nullptr);
                gegl_tile_source_command(GEGL_TILE_SOURCE(backend_), GEGL_TILE_SET, c, tileRow, 0, tile);
                gegl_tile_unref(tile);
            } else {
                // The last tile may reach past the image: with width 1000 and tiles of 64, column
                // 15 starts at 960 and is cut to 40 pixels, while the stride stays a whole tile's
                // 256 bytes.
                const GeglRectangle at{c * tileWidth_, top, std::min(tileWidth_, width_ - c * tileWidth_),
                                       LinesOfRow(top)};
                gegl_buffer_set(whole_.buffer, &at, 0, ModuleFormat(), data, tileWidth_ * 4);
            }
        }
        if (backend_ == nullptr)
            gegl_buffer_flush(whole_.buffer);
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    if (spare_.size() < 2)
        spare_.push_back(std::move(pixels));
}

void LoadSink::Drain() {
    if (writer_)
        writer_->Wait();
}

void LoadSink::Stage(const FormatRecord& rec) {
    const Rect& r = rec.theRect;
    // Lines whose row already went to the layer (a module that goes back up): straight into it,
    // after the rows on their way.
    if (r.top < stagedTop_) {
        // A queued job writes whole tiles from older bytes; if it ran after this copy it would
        // undo it, so the queue is emptied first.
        Drain();
        const std::lock_guard<std::mutex> pipe(GimpPipe());
        CopyInto(rec, whole_.buffer, r.left, r.top, r.right, std::min<int32_t>(r.bottom, stagedTop_), 0, 0);
    }
    const size_t tileLine = static_cast<size_t>(tileWidth_) * 4;
    for (int32_t y = std::max<int32_t>(r.top, stagedTop_); y < r.bottom;) {
        const auto i = static_cast<size_t>((y - stagedTop_) / tileHeight_);
        TileRow& row = StagedRow(i);
        const int32_t top = stagedTop_ + static_cast<int32_t>(i) * tileHeight_;
        const int32_t end = std::min<int32_t>(r.bottom, top + LinesOfRow(top));
        for (int32_t c = r.left / tileWidth_; c * tileWidth_ < r.right; ++c) {
            const int32_t x0 = std::max<int32_t>(r.left, c * tileWidth_);
            const int32_t x1 = std::min<int32_t>(r.right, (c + 1) * tileWidth_);
            CopyPlanes(rec, x0, y, x1, end,
                       row.pixels.data() + static_cast<size_t>(c) * tileBytes_ + static_cast<size_t>(y - top) * tileLine +
                           static_cast<size_t>(x0 - c * tileWidth_) * 4,
                       tileLine);
        }
        // Counts area, not distinct pixels: a rectangle sent twice, or one plane at a time, can
        // fill the count early. The row then leaves as it is, and later pixels for it take the
        // direct path at the top.
        row.arrived += int64_t{end - y} * (r.right - r.left);
        y = end;
    }
    // The rows whose pixels have all arrived, from the top; past kMaxStagedBytes the oldest
    // ones as they are (what arrives for them later goes straight into the layer).
    size_t n = 0;
    // Rows leave strictly from the top, since a single line, stagedTop_, marks what has gone; a
    // full row below an unfinished one waits.
    while (n < staged_.size() && staged_[n].arrived >= int64_t{width_} * LinesOfRow(stagedTop_ + static_cast<int32_t>(n) * tileHeight_))
        ++n;
    const size_t fullRow = static_cast<size_t>(tileColumns_) * tileBytes_;
    // With 130 unfinished rows of 1 MiB, n rises to 2 and 128 MiB stay staged.
    while (n < staged_.size() && (staged_.size() - n) * fullRow > kMaxStagedBytes)
        ++n;
    SendStaged(n);
}

void LoadSink::Put(const FormatRecord& rec) {
    if (failed() || image_ == -1)
        return;
    const Rect& r = rec.theRect;
    // The pointer arithmetic in Stage, CopyInto and CopyPlanes relies on this check, as none of
    // them tests bounds itself.
    if (!krl::RectInside(r, width_, height_) || !krl::LayoutUsable(rec, 4)) {
        Fail(_("the module handed over pixels outside the image"));
        return;
    }
    if (r.right == r.left || r.bottom == r.top)
        return;
    if (arrangement_ == krldoc::Arrangement::grid) {
        Stage(rec);
        return;
    }
    // Every frame cell the rectangle touches; gaps and cells past the last frame are left out.
    ForEachCell(*sequence_, r.left, r.top, r.right, r.bottom, [&](int32_t k, const Rect& cell) {
        const int32_t x0 = std::max<int32_t>(r.left, cell.left), x1 = std::min<int32_t>(r.right, cell.right);
        const int32_t y0 = std::max<int32_t>(r.top, cell.top), y1 = std::min<int32_t>(r.bottom, cell.bottom);
        if (x0 >= x1 || y0 >= y1)
            return true;
        Target* t = FrameLayer(k);
        if (t == nullptr)
            return false;
        CopyInto(rec, t->buffer, x0, y0, x1, y1, cell.left, cell.top);
        // A frame whose pixels have all arrived goes on to GIMP's core.
        t->arrived += int64_t{x1 - x0} * (y1 - y0);
        if (t->arrived >= int64_t{cell.right - cell.left} * (cell.bottom - cell.top))
            gegl_buffer_flush(t->buffer);
        return true;
    });
}

bool LoadSink::End(const krl::DocumentState& document) {
    Flush();
    if (document.revert.size() != krldoc::kRevertBytes) {
        Fail(Printf(_("the module kept %zu bytes of document information, not %zu"), document.revert.size(),
                    krldoc::kRevertBytes));
        return false;
    }
    krldoc::Document doc;
    doc.revert.assign(document.revert.begin(), document.revert.end());
    doc.nudge = document.nudge;
    doc.arrangement = arrangement_;
    document_ = std::move(doc);
    return !failed();
}

void LoadSink::Flush() {
    if (whole_.buffer != nullptr) {
        // Sends unfinished rows too; their missing pixels are the zeros StagedRow put there. Drain
        // has to come before gegl_buffer_flush so that no job is still using the buffer. A second
        // call finds staged_ empty and sends nothing, so Release may follow End.
        SendStaged(staged_.size());
        Drain();
    }
    if (whole_.buffer != nullptr)
        gegl_buffer_flush(whole_.buffer);
    for (Target& t : frames_)
        if (t.buffer != nullptr)
            gegl_buffer_flush(t.buffer);
}

int32_t LoadSink::MissingFrames() const {
    return static_cast<int32_t>(std::count_if(frames_.begin(), frames_.end(), [](const Target& t) { return t.layer == -1; }));
}

// ---- ExportSource ----

void ExportSource::DescribeRgba8(int32 width, int32 height) {
    mode_ = 3, depth_ = 8, planes_ = 4;
    width_ = width;
    height_ = height;
    sampleBytes_ = 1;
    format_ = ModuleFormat();
}

void ExportSource::Describe(gint32 image, int16 planes, int32 width, int32 height) {
    switch (gimp_image_base_type(image)) {
    case GIMP_RGB: mode_ = 3; break;
    case GIMP_GRAY: mode_ = 1; break;
    default: mode_ = 2; break;
    }
    const char* type = nullptr;
    switch (gimp_image_get_precision(image)) {
    case GIMP_PRECISION_U8_LINEAR:
    case GIMP_PRECISION_U8_GAMMA: depth_ = 8, type = "u8"; break;
    case GIMP_PRECISION_U16_LINEAR:
    case GIMP_PRECISION_U16_GAMMA: depth_ = 16, type = "u16"; break;
    case GIMP_PRECISION_HALF_LINEAR:
    // Half floats count as 16 bits but get no type, so no format is chosen and Get refuses them,
    // as it does depths 32 and 64.
    case GIMP_PRECISION_HALF_GAMMA: depth_ = 16; break;
    case GIMP_PRECISION_DOUBLE_LINEAR:
    case GIMP_PRECISION_DOUBLE_GAMMA: depth_ = 64; break;
    default: depth_ = 32; break;
    }
    planes_ = planes;
    width_ = width;
    height_ = height;
    sampleBytes_ = static_cast<size_t>(depth_ / 8);
    // Pixels only for the kinds a module of this host could take; the module refuses the
    // others before it asks for any.
    const bool alpha = planes == (mode_ == 3 ? 4 : 2);
    // Three planes of RGB or one of gray, each with or without alpha. RGB of 16 bits with 4 planes
    // gives "R'G'B'A u16", gray of 8 bits with 1 plane "Y' u8"; for linear images GEGL converts to
    // these gamma-coded values on reading.
    if (type != nullptr && mode_ != 2 && (alpha || planes == (mode_ == 3 ? 3 : 1))) {
        const std::string name = std::string(mode_ == 3 ? "R'G'B'" : "Y'") + (alpha ? "A " : " ") + type;
        format_ = babl_format(name.c_str());
    }
}

void ExportSource::Get(FormatRecord& rec) {
    if (failed())
        return;
    const Rect& r = rec.theRect;
    if (format_ == nullptr) {
        status_ = krl::Status::Failed(_("the image's pixels cannot be handed to the module in this mode and precision"));
        return;
    }
    if (!krl::RectInside(r, width_, height_) || !krl::LayoutUsable(rec, planes_)) {
        status_ = krl::Status::Failed(_("the module asked for pixels outside the image"));
        return;
    }
    const int32_t w = r.right - r.left, h = r.bottom - r.top;
    if (w == 0 || h == 0)
        return;
    auto* dst = reinterpret_cast<uint8_t*>(rec.data);
    const size_t pixelBytes = static_cast<size_t>(planes_) * sampleBytes_;
    // A packed record is filled in place with its own stride; otherwise the picture is built in
    // scratch_ and its planes are dealt out. Green alone from 16-bit RGBA (p = 1, loPlane = 1) is
    // read at byte 2 of each 8-byte pixel and written at byte 0 of its place in rec.
    if (Packed(rec, planes_, static_cast<int32>(sampleBytes_))) {
        Assemble(r.left, r.top, w, h, dst, static_cast<size_t>(rec.rowBytes));
        return;
    }
    scratch_.assign(static_cast<size_t>(w) * static_cast<size_t>(h) * pixelBytes, 0);
    Assemble(r.left, r.top, w, h, scratch_.data(), static_cast<size_t>(w) * pixelBytes);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (int16 p = rec.loPlane; p <= rec.hiPlane; ++p)
                std::memcpy(dst + static_cast<size_t>(y) * static_cast<size_t>(rec.rowBytes) +
                                static_cast<size_t>(x) * static_cast<size_t>(rec.colBytes) +
                                static_cast<size_t>(p - rec.loPlane) * static_cast<size_t>(rec.planeBytes),
                            scratch_.data() + (static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) * pixelBytes +
                                static_cast<size_t>(p) * sampleBytes_,
                            sampleBytes_);
}

// ---- CompositeSource ----

CompositeSource::~CompositeSource() {
    // After a merge the buffer belongs to a layer of the duplicate, so it is let go before that
    // image is deleted.
    if (buffer_ != nullptr)
        g_object_unref(buffer_);
    if (duplicate_ != -1)
        gimp_image_delete(duplicate_);
}

krl::Status CompositeSource::Prepare(gint32 image) {
    const gint width = gimp_image_width(image), height = gimp_image_height(image);
    std::vector<gint32> visible;
    for (gint32 layer : TopLayers(image))
        if (gimp_item_get_visible(layer))
            visible.push_back(layer);
    if (visible.empty()) {
        return krl::Status::Failed(_("no layer is visible, so there is nothing to export"));
    }
    gint32 drawable = -1;
    if (visible.size() == 1) {
        const gint32 v = visible.front();
        gint ox = 0, oy = 0;
        gimp_drawable_offsets(v, &ox, &oy);
        const GimpLayerMode mode = gimp_layer_get_mode(v);
        // The shortcut is taken only where merging would change nothing: no group, mask, reduced
        // opacity or other mode, and a layer covering exactly the image. Anything else goes
        // through the merge.
        if (!gimp_item_is_group(v) && gimp_layer_get_mask(v) == -1 && gimp_layer_get_opacity(v) >= 100.0 &&
            (mode == GIMP_LAYER_MODE_NORMAL || mode == GIMP_LAYER_MODE_NORMAL_LEGACY) && ox == 0 && oy == 0 &&
            gimp_drawable_width(v) == width && gimp_drawable_height(v) == height)
            drawable = v; // the layer is the picture: its own pixels, alpha or not
    }
    if (drawable == -1) {
        // GIMP's own merge, in a copy: layers, modes, opacities, masks and groups as shown.
        duplicate_ = gimp_image_duplicate(image);
        if (duplicate_ == -1) {
            return krl::Status::Failed(_("GIMP cannot copy the image to merge its layers"));
        }
        if (visible.size() == 1) {
            // A merge needs two layers: one of nothing under the only visible one.
            const GimpImageType type = gimp_image_base_type(duplicate_) == GIMP_RGB    ? GIMP_RGBA_IMAGE
                                       : gimp_image_base_type(duplicate_) == GIMP_GRAY ? GIMP_GRAYA_IMAGE
                                                                                       : GIMP_INDEXEDA_IMAGE;
            const gint32 clear = gimp_layer_new(duplicate_, "-", width, height, type, 100.0, GIMP_LAYER_MODE_NORMAL);
            // n, the count of top-level layers, is the position below them all. The new layer has
            // an alpha type so that its transparent fill adds nothing to the picture, and that
            // type follows the image's base type, which GIMP requires.
            gint n = 0;
            g_free(gimp_image_get_layers(duplicate_, &n));
            if (clear == -1 || !gimp_image_insert_layer(duplicate_, clear, 0, n) ||
                !gimp_drawable_fill(clear, GIMP_FILL_TRANSPARENT)) {
                return krl::Status::Failed(_("GIMP cannot merge the image's layers"));
            }
        }
        drawable = gimp_image_merge_visible_layers(duplicate_, GIMP_CLIP_TO_IMAGE);
        if (drawable == -1) {
            return krl::Status::Failed(_("GIMP cannot merge the image's visible layers"));
        }
    }
    gimp_drawable_offsets(drawable, &offsetX_, &offsetY_);
    Describe(image, static_cast<int16>(BaseChannels(image) + (gimp_drawable_has_alpha(drawable) ? 1 : 0)), width, height);
    buffer_ = gimp_drawable_get_buffer(drawable);
    return {};
}

void CompositeSource::Assemble(int32_t x, int32_t y, int32_t w, int32_t h, uint8_t* dst, size_t stride) {
    // From picture to buffer coordinates: with offsetX_ 4, column 10 is read at 6. Where the
    // buffer has no pixels, GEGL_ABYSS_NONE gives zeros.
    const GeglRectangle at{x - offsetX_, y - offsetY_, w, h};
    gegl_buffer_get(buffer_, &at, 1.0, format_, dst, static_cast<gint>(stride), GEGL_ABYSS_NONE);
}

// ---- LayersSource ----

LayersSource::~LayersSource() {
    for (const Frame& f : frames_)
        if (f.buffer != nullptr)
            g_object_unref(f.buffer);
}

std::vector<gint32> LayersBottomFirst(gint32 image) {
    std::vector<gint32> layers = TopLayers(image);
    std::reverse(layers.begin(), layers.end());
    return layers;
}

krl::Status LayersSource::PrepareNew(gint32 image, const krldoc::Sequence& sequence) {
    sequence_ = sequence;
    const std::vector<gint32> layers = LayersBottomFirst(image);
    // Assemble indexes frames_ by any k below numFrames, so the counts must match.
    if (static_cast<int32_t>(layers.size()) != sequence.numFrames)
        return krl::Status::Failed(_("the image's layers changed while it was being exported"));
    // The module gets 8-bit RGBA whatever the image's own mode and precision; GEGL converts on
    // reading. Layers may have any size or offset here, unlike in Prepare.
    DescribeRgba8(static_cast<int32>(sequence.ImageWidth()), static_cast<int32>(sequence.ImageHeight()));
    for (gint32 layer : layers) {
        Frame f;
        gimp_drawable_offsets(layer, &f.offsetX, &f.offsetY);
        f.buffer = gimp_drawable_get_buffer(layer);
        frames_.push_back(f);
    }
    return {};
}

krl::Status LayersSource::Prepare(gint32 image, const krldoc::Sequence& sequence) {
    sequence_ = sequence;
    const int32_t n = sequence.numFrames;
    const int16 fps = sequence.framesPerSec;
    const gint frameWidth = sequence.width, frameHeight = static_cast<gint>(sequence.FrameHeight());
    std::vector<gint32> layerOf(static_cast<size_t>(n), -1);
    // Layers are matched by name, so their order in the stack and their visibility play no part.
    // "Frame 3 (67ms) (replace)" fills slot 2; a group gives no k and is refused like a foreign
    // name.
    for (gint32 layer : TopLayers(image)) {
        const std::string name = NameOf(layer);
        const std::optional<int32_t> k = gimp_item_is_group(layer) ? std::nullopt : FrameOfName(name, n);
        if (!k)
            return krl::Status::Failed(
                Printf(_("the layer '%s' is not a frame of the sequence (its layers are '%s' to '%s'); merge it into a "
                         "frame or delete it"),
                       name.c_str(), FrameName(0, fps).c_str(), FrameName(n - 1, fps).c_str()));
        gint32& slot = layerOf[static_cast<size_t>(*k)];
        if (slot != -1)
            return krl::Status::Failed(Printf(_("the layers '%s' and '%s' both stand for frame %d; keep one of them"),
                                              NameOf(slot).c_str(), name.c_str(), *k + 1));
        gint ox = 0, oy = 0;
        gimp_drawable_offsets(layer, &ox, &oy);
        const gint w = gimp_drawable_width(layer), h = gimp_drawable_height(layer);
        if (w != frameWidth || h != frameHeight || ox != 0 || oy != 0)
            return krl::Status::Failed(Printf(_("the layer '%s' is %d x %d pixels at %d, %d; a frame is %d x %d at 0, 0"),
                                              name.c_str(), w, h, ox, oy, frameWidth, frameHeight));
        slot = layer;
    }
    for (size_t k = 0; k < layerOf.size(); ++k)
        if (layerOf[k] == -1)
            return krl::Status::Failed(
                Printf(_("there is no layer for frame %zu ('%s'); every frame of the sequence needs its layer"), k + 1,
                       FrameName(static_cast<int32_t>(k), fps).c_str()));
    // With alpha always: a layer without it reads as opaque.
    Describe(image, static_cast<int16>(BaseChannels(image) + 1), static_cast<int32>(sequence.ImageWidth()),
             static_cast<int32>(sequence.ImageHeight()));
    // Buffers are opened only once every slot is known to be filled, so a refused image adds
    // nothing to frames_, and an accepted one adds its frames in order.
    for (gint32 layer : layerOf)
        frames_.push_back(Frame{gimp_drawable_get_buffer(layer), 0, 0});
    return {};
}

void LayersSource::Assemble(int32_t x, int32_t y, int32_t w, int32_t h, uint8_t* dst, size_t stride) {
    const krldoc::Sequence& s = sequence_;
    const int32_t pitchX = s.width + s.vskip;
    const size_t pixelBytes = static_cast<size_t>(planes_) * sampleBytes_;
    // The gaps and every cell first (the gaps in the module's gap value, the cells 0), then the
    // frames over their cells.
    for (int32_t row = 0; row < h; ++row) {
        uint8_t* line = dst + static_cast<size_t>(row) * stride;
        // Each pass covers one stretch of cell or gap. With width 100, vskip 10 and x from 95 up
        // to 115 these are 95 to 100 in column 0, the gap 100 to 110, and 110 to 115 in column 1.
        // With vskip 0 no gap arises.
        for (int32_t at = x; at < x + w;) {
            const int32_t col = at / pitchX, inCell = at % pitchX;
            const bool gap = inCell >= s.width;
            const int32_t end = std::min(x + w, gap ? (col + 1) * pitchX : col * pitchX + s.width);
            std::memset(line + static_cast<size_t>(at - x) * pixelBytes, gap ? krldoc::kGapValue : 0,
                        static_cast<size_t>(end - at) * pixelBytes);
            at = end;
        }
    }
    ForEachCell(s, x, y, x + w, y + h, [&](int32_t k, const Rect& cell) {
        const int32_t x0 = std::max<int32_t>(x, cell.left), x1 = std::min<int32_t>(x + w, cell.right);
        const int32_t y0 = std::max<int32_t>(y, cell.top), y1 = std::min<int32_t>(y + h, cell.bottom);
        if (x0 >= x1 || y0 >= y1)
            return true;
        // Whatever of the frame its layer does not cover stays 0, transparent.
        const Frame& f = frames_[static_cast<size_t>(k)];
        // Cell coordinates less the layer's own offset: a layer offset by 5 is asked for column -5
        // at the cell's left edge, and such columns outside it read as 0.
        const GeglRectangle at{x0 - cell.left - f.offsetX, y0 - cell.top - f.offsetY, x1 - x0, y1 - y0};
        gegl_buffer_get(f.buffer, &at, 1.0, format_,
                        dst + static_cast<size_t>(y0 - y) * stride + static_cast<size_t>(x0 - x) * pixelBytes,
                        static_cast<gint>(stride), GEGL_ABYSS_NONE);
        return true;
    });
}

} // namespace krlgimp
