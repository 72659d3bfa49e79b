// The reference reading of a Kinorelle file, written from the file layout and apart from the
// module: whether a correct reader accepts a trailer, the grid and the image it gives, the one
// buffer an open borrows, where each frame's cell stands and the rectangles an open hands over
// in order. The fuzz targets and the open and save tests check the module against it. Header
// only, so the fuzz targets (built without the tests) share it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "tools/krlgen.h"

namespace krlref {

// The most lines a grid column holds: 30000 in the format. The fuzzing build that gives the
// module a smaller column (KRL_MAX_GRID_LINES) gives the reference the same one.
#ifdef KRL_MAX_GRID_LINES
inline constexpr int32_t kLinesPerColumn = KRL_MAX_GRID_LINES;
#else
inline constexpr int32_t kLinesPerColumn = 30000;
#endif

// The grid of t's frames as a reader lays it out, whether or not a host could hold the image.
// Defined for a frame height (height + leading) of 1 to kLinesPerColumn lines and at least one
// frame.
struct Grid {
    int32_t frameHeight = 0, rows = 0, columns = 0;
    int64_t width = 0, height = 0; // of the image, in pixels
};

inline Grid GridOf(const krlgen::Trailer& t) {
    Grid g;
    g.frameHeight = int32_t{t.height} + t.leading;
    krlgen::ExpectedGrid(t.numFrames, g.frameHeight, &g.rows, &g.columns, kLinesPerColumn);
    g.width = int64_t{t.width} * g.columns + int64_t{10} * (g.columns - 1);
    g.height = int64_t{g.frameHeight} * g.rows;
    return g;
}

// One rectangle of the grid image: a frame's cell, or the column gap after a cell.
struct Piece {
    bool gap = false;
    int32_t frame = 0; // the grid index of the cell (for a gap, of the cell before it)
    int32_t top = 0, left = 0, bottom = 0, right = 0;
};

struct Reading {
    bool accepted = false; // the trailer describes an image the host's fields can hold
    krlgen::Trailer trailer;
    // The rest is set only for an accepted trailer.
    int32_t frameHeight = 0, rows = 0, columns = 0, imageWidth = 0, imageHeight = 0;
    int64_t frameBytes = 0; // one frame in the file
    int64_t blockBytes = 0; // the buffer an open borrows: a frame, or a gap's lines if larger
    int64_t saveBlockBytes = 0; // the buffer a save borrows: a frame, or the trailer block if larger

    // The cell of grid index frame (row by row), frame's pixels when frame < numFrames.
    Piece Cell(int32_t frame) const {
        const int32_t left = frame % columns * (trailer.width + 10), top = frame / columns * frameHeight;
        return {false, frame, top, left, top + frameHeight, left + trailer.width};
    }
    // What the host finds in the record with a rectangle: the rectangle and the layout of its
    // pixels in the lent buffer (four interleaved channels, pixels four bytes apart, lines of
    // the rectangle's width), and for a cell the progress reported with it.
    struct View {
        Piece piece;
        int32_t rowBytes = 0, colBytes = 4, planeBytes = 1, loPlane = 0, hiPlane = 3;
        int32_t progressDone = 0, progressTotal = 0; // cells: frame + 1 of rows * columns
    };
    View ViewOf(const Piece& p) const {
        View v;
        v.piece = p;
        v.rowBytes = (p.right - p.left) * 4;
        if (!p.gap) {
            v.progressDone = p.frame + 1;
            v.progressTotal = rows * columns;
        }
        return v;
    }
    // After read start: the image described (imageWidth x imageHeight, RGB, 8 bits, 4 planes),
    // and the record set for the first cell.
    View AfterStart() const { return ViewOf(Cell(0)); }
    // A save asks for frame k's cell in turn (k from 0) and reports progress (k + 1, numFrames)
    // when frame k was written.
    View SaveRequest(int32_t frame) const {
        View v = ViewOf(Cell(frame));
        v.progressDone = frame + 1;
        v.progressTotal = trailer.numFrames;
        return v;
    }

    // An open hands over each grid row's cells left to right with a gap between two cells:
    // Pieces() rectangles, the n-th PieceAt(n).
    int64_t Pieces() const { return int64_t{rows} * (2 * columns - 1); }
    Piece PieceAt(int64_t n) const {
        const int32_t row = static_cast<int32_t>(n / (2 * columns - 1));
        const int32_t inRow = static_cast<int32_t>(n % (2 * columns - 1));
        Piece p = Cell(row * columns + inRow / 2);
        if (inRow % 2 == 1) {
            p.gap = true;
            p.left = p.right;
            p.right = p.left + 10;
        }
        return p;
    }
};

// What a correct reader makes of trailer t.
inline Reading Read(const krlgen::Trailer& t) {
    Reading ref;
    ref.trailer = t;
    const int32_t frameHeight = int32_t{t.height} + t.leading;
    if (t.signature != 0x52616E64 || t.width < 1 || frameHeight < 1 || frameHeight > kLinesPerColumn || t.numFrames < 1)
        return ref;
    if (int64_t{t.numFrames} > int64_t{32767} * (kLinesPerColumn / frameHeight)) // more than 32767 columns
        return ref;
    const Grid grid = GridOf(t);
    const int64_t frameBytes = krlgen::FrameBytes(t);
    if (grid.width > 32767 || grid.height > 32767 || frameBytes > INT32_MAX)
        return ref;
    ref.accepted = true;
    ref.frameHeight = frameHeight;
    ref.rows = grid.rows;
    ref.columns = grid.columns;
    ref.imageWidth = static_cast<int32_t>(grid.width);
    ref.imageHeight = static_cast<int32_t>(grid.height);
    ref.frameBytes = frameBytes;
    ref.blockBytes = std::max<int64_t>(frameBytes, int64_t{frameHeight} * 40);
    ref.saveBlockBytes = std::max<int64_t>(frameBytes, int64_t{t.width} * 64);
    return ref;
}

// What a correct reader makes of file: its trailer is the last 36 bytes; a shorter file is
// refused.
inline Reading Read(std::span<const uint8_t> file) {
    if (file.size() < 36)
        return {};
    return Read(krlgen::DecodeTrailer(file.data() + file.size() - 36));
}

// The trailer a save writes for a file opened from t: vskip 10 and the derived grid, every
// other field as t had it.
inline krlgen::Trailer AsSaved(krlgen::Trailer t) {
    const Grid grid = GridOf(t);
    t.vskip = 10;
    t.rows = static_cast<int16_t>(grid.rows);
    t.columns = static_cast<int16_t>(grid.columns);
    return t;
}

} // namespace krlref
