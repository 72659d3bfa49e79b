// The PNG engines: every PNG written on any number of threads is one valid stream that libpng
// and pngcheck accept, with exactly the single-threaded bytes; the row index lets the reader
// decode in parallel, and a damaged or stale index (or a foreign PNG) still decodes to the
// right pixels through the serial path. Hostile bytes end in an error, never in wrong rows.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <fcntl.h>
#if defined(__linux__)
#include <sched.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "codec/png/parallel_deflate.h"
#include "codec/png/png_chunks.h"
#include "codec/png/png_decode.h"
#include "codec/png/png_image_writer.h"
#include "codec/png/png_row_index.h"
#include "tests/support/program_run.h"

namespace {

using namespace krlcodec;
using Bytes = std::vector<uint8_t>;

// Pixels with the statistics of a photograph where it matters here: smooth areas that filters
// flatten, texture that leaves literals, and edges.
Bytes PhotoLikePixels(const PngLayout& l, uint32_t seed = 1) {
    Bytes p(l.rowBytes * l.height);
    std::mt19937 rng(seed);
    for (uint32_t y = 0; y < l.height; ++y)
        for (size_t x = 0; x < l.rowBytes; ++x) {
            const size_t px = x / std::max<size_t>(l.filterBpp, 1);
            const int smooth = static_cast<int>((px * 3 + y * 2) / 7 + ((px / 64 + y / 64) % 2) * 90);
            p[y * l.rowBytes + x] = static_cast<uint8_t>(smooth + static_cast<int>(x % 4) * 40 + static_cast<int>(rng() % 9));
        }
    return p;
}

PngLayout Rgba(uint32_t w, uint32_t h) { return *MakeLayout(w, h, 8, 6); }

// A file under the test's temporary folder, removed at the end of the test.
class TempFile {
public:
    explicit TempFile(const Bytes& bytes) {
        static int n = 0;
        path_ = (std::filesystem::temp_directory_path() /
                 ("png_parallel_" + std::to_string(::getpid()) + "_" + std::to_string(n++) + ".png"))
                    .string();
        std::FILE* f = std::fopen(path_.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        if (f != nullptr) {
            EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
            std::fclose(f);
        }
    }
    ~TempFile() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

class Fd {
public:
    explicit Fd(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY)) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// libpng's reading of the rows as stored (no transformations): the reference decoder.
struct LibpngResult {
    bool ok = false;
    Bytes rows;
};

struct MemoryReader {
    const Bytes* bytes;
    size_t at;
};

void ReadFromMemory(png_structp png, png_bytep out, png_size_t n) {
    auto* r = static_cast<MemoryReader*>(png_get_io_ptr(png));
    if (r->at + n > r->bytes->size())
        png_error(png, "read past the end");
    std::memcpy(out, r->bytes->data() + r->at, n);
    r->at += n;
}

LibpngResult LibpngDecode(const Bytes& file) {
    LibpngResult result;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, [](png_structp, png_const_charp) {});
    png_infop info = png_create_info_struct(png);
    MemoryReader reader{&file, 0};
    Bytes* rows = &result.rows;
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_set_read_fn(png, &reader, &ReadFromMemory);
        png_read_info(png, info);
        const size_t rowBytes = png_get_rowbytes(png, info);
        const png_uint_32 height = png_get_image_height(png, info);
        rows->assign(rowBytes * height, 0);
        for (png_uint_32 y = 0; y < height; ++y)
            png_read_row(png, rows->data() + y * rowBytes, nullptr);
        png_read_end(png, nullptr);
        result.ok = true;
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return result;
}

void WriteToVector(png_structp png, png_bytep data, png_size_t n) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}

// A PNG as an editor would write it, through libpng.
Bytes LibpngEncode(const PngLayout& l, const Bytes& rows, int level, int filters, bool interlace = false) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_set_write_fn(png, &out, &WriteToVector, nullptr);
        png_set_compression_level(png, level);
        png_set_filter(png, PNG_FILTER_TYPE_BASE, filters);
        png_set_IHDR(png, info, l.width, l.height, l.bitDepth, l.colorType,
                     interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
        if (l.colorType == 3) {
            std::vector<png_color> palette(size_t{1} << l.bitDepth);
            for (size_t i = 0; i < palette.size(); ++i)
                palette[i] = {static_cast<png_byte>(i * 7), static_cast<png_byte>(i * 13), static_cast<png_byte>(i * 29)};
            png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
        }
        png_write_info(png, info);
        const int passes = interlace ? png_set_interlace_handling(png) : 1;
        for (int pass = 0; pass < passes; ++pass)
            for (uint32_t y = 0; y < l.height; ++y)
                png_write_row(png, rows.data() + y * l.rowBytes);
        png_write_end(png, info);
    } else {
        out.clear();
    }
    png_destroy_write_struct(&png, &info);
    return out;
}

bool PngcheckAccepts(const std::string& path, std::string* output) {
#ifdef KRL_PNGCHECK
    const krltest::ProgramRun r = krltest::RunProgram(KRL_PNGCHECK, {"-q", path});
    *output += r.out + r.err;
    return r.exitCode == 0;
#else
    (void)path;
    *output = "pngcheck not found at configure time";
    return false;
#endif
}

struct Decoded {
    krl::Status status;
    Bytes rows;
    bool parallelAtStart = false;
    bool parallelAtEnd = false;
    bool splitAtStart = false, splitAtEnd = false; // rows from the spans of a stream without an index
    std::string indexProblem;
};

// Our decoder over a whole file, band by band (bandRows rows a call).
Decoded DecodeWithEngine(const Bytes& file, unsigned threads, uint32_t bandRows, DecodeOptions options = {}) {
    Decoded d;
    TempFile tmp(file);
    Fd fd(tmp.path());
    ThreadPool pool(threads);
    auto opened = PngDecoder::Open(fd.get(), pool, options, {});
    if (!opened) {
        d.status = opened.status();
        return d;
    }
    PngDecoder* dec = opened->get();
    d.parallelAtStart = dec->parallel();
    d.splitAtStart = dec->split();
    const PngLayout& l = dec->layout();
    d.rows.assign(l.rowBytes * l.height, 0);
    for (uint32_t y = 0; y < l.height && d.status.ok(); y += bandRows) {
        const uint32_t n = std::min(bandRows, l.height - y);
        d.status = dec->ReadRows(std::span(d.rows).subspan(size_t{y} * l.rowBytes, size_t{n} * l.rowBytes), n);
    }
    if (d.status.ok())
        d.status = dec->Finish();
    d.parallelAtEnd = dec->parallel();
    d.splitAtEnd = dec->split();
    d.indexProblem = dec->indexProblem();
    return d;
}

// The chunks of a PNG in memory, by position.
struct ChunkAt {
    size_t at;
    uint32_t length;
    std::string type;
};
std::vector<ChunkAt> Chunks(const Bytes& f) {
    std::vector<ChunkAt> out;
    for (size_t at = 8; at + 12 <= f.size();) {
        const uint32_t len = GetBe32(f.data() + at);
        out.push_back({at, len, std::string(reinterpret_cast<const char*>(f.data() + at + 4), 4)});
        at += 12 + size_t{len};
    }
    return out;
}

std::optional<RowIndex> IndexOf(const Bytes& f) {
    for (const ChunkAt& c : Chunks(f))
        if (c.type == kRowIndexChunkName) {
            auto index = DecodeRowIndex(std::span(f).subspan(c.at + 8, c.length));
            return index ? std::optional<RowIndex>(*index) : std::nullopt;
        }
    return std::nullopt;
}

// f with its index chunk's data replaced by data (CRC made right).
Bytes WithIndex(const Bytes& f, const Bytes& data) {
    Bytes out;
    for (const ChunkAt& c : Chunks(f)) {
        if (c.type == kRowIndexChunkName)
            AppendChunk(out, kRowIndexChunkName, data);
        else
            out.insert(out.end(), f.begin() + static_cast<std::ptrdiff_t>(c.at),
                       f.begin() + static_cast<std::ptrdiff_t>(c.at + 12 + c.length));
    }
    out.insert(out.begin(), kPngSignature.begin(), kPngSignature.end());
    return out;
}

// f's index chunk placed into other just before IEND, as an editor that copies unknown
// chunks would leave it.
Bytes IndexCopiedInto(const Bytes& f, const Bytes& other) {
    for (const ChunkAt& c : Chunks(f))
        if (c.type == kRowIndexChunkName) {
            Bytes out(other.begin(), other.end() - 12);
            out.insert(out.end(), f.begin() + static_cast<std::ptrdiff_t>(c.at),
                       f.begin() + static_cast<std::ptrdiff_t>(c.at + 12 + c.length));
            out.insert(out.end(), other.end() - 12, other.end());
            return out;
        }
    return {};
}

// ---- writing on any number of threads ----

struct WriteCase {
    const char* name;
    uint32_t width, height;
    FilterChoice filter;
    int level;
    size_t rangeBytes;   // small ranges put many range starts on filtered rows
    uint32_t rowsPerCall; // how the rows arrive, as a host hands bands
};

const WriteCase kWriteCases[] = {
    {"ordinary", 300, 200, FilterChoice::sub, 1, 64 << 10, 37},
    {"one row", 500, 1, FilterChoice::sub, 1, 64 << 10, 1},
    {"rows fewer than threads", 64, 5, FilterChoice::paeth, 1, 1, 2},
    {"one row a range, up", 40, 33, FilterChoice::up, 6, 1, 4},
    {"ranges start on paeth rows", 257, 90, FilterChoice::paeth, 1, 3000, 90},
    {"ranges start on average rows", 129, 70, FilterChoice::average, 3, 2000, 11},
    {"adaptive filters", 200, 60, FilterChoice::adaptive, 9, 8000, 7},
    {"very wide rows", 32767, 4, FilterChoice::up, 1, 1, 3},
    {"stored (level 0)", 100, 50, FilterChoice::none, 0, 5000, 50},
};

TEST(ParallelDeflate, EveryThreadCountGivesTheSingleThreadedValidPng) {
    for (const WriteCase& c : kWriteCases) {
        const PngLayout l = Rgba(c.width, c.height);
        const Bytes pixels = PhotoLikePixels(l);
        DeflateOptions o;
        o.level = c.level;
        o.filter = c.filter;
        o.rangeBytes = c.rangeBytes;
        ThreadPool single(1);
        const Bytes reference = EncodePng(single, l, pixels, o, true, c.rowsPerCall);
        ASSERT_FALSE(reference.empty()) << c.name;
        for (unsigned threads : {1u, 2u, 3u, 7u, 16u}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
            ThreadPool pool(threads);
            const Bytes png = EncodePng(pool, l, pixels, o, true, c.rowsPerCall);
            EXPECT_TRUE(png == reference);
            TempFile tmp(png);
            std::string out;
            EXPECT_TRUE(PngcheckAccepts(tmp.path(), &out)) << out;
            const LibpngResult ref = LibpngDecode(png);
            ASSERT_TRUE(ref.ok);
            EXPECT_TRUE(ref.rows == pixels);
            const Decoded d = DecodeWithEngine(png, threads, 13);
            EXPECT_TRUE(d.status.ok()) << d.status.text();
            EXPECT_TRUE(d.parallelAtStart && d.parallelAtEnd) << d.indexProblem;
            EXPECT_TRUE(d.rows == pixels);
        }
    }
}

// The bytes must not depend on which thread, or which processor, deflates a range: a
// frame-sequence image of a few dozen ranges, written again and again on more threads than
// processors so that ranges land everywhere, gives the single-threaded bytes every time.
TEST(ParallelDeflate, ALargeImageGivesTheSameBytesOnEveryRunAndThreadCount) {
    const PngLayout l = Rgba(2000, 3600);
    Bytes pixels(size_t{l.width} * 4 * l.height);
    const size_t frameBytes = size_t{l.width} * 4 * 600;
    for (size_t i = 0; i < pixels.size(); ++i) {
        const size_t frame = i / frameBytes, at = i % frameBytes;
        pixels[i] = static_cast<uint8_t>(at * 7 + frame * 31 + (at >> 8) * 3 + 1);
    }
    for (int level : {1, 2, 3, 6}) {
        DeflateOptions o;
        o.level = level;
        ThreadPool single(1);
        const Bytes reference = EncodePng(single, l, pixels, o);
        ASSERT_FALSE(reference.empty());
        ASSERT_GT(IndexOf(reference).value_or(RowIndex{}).points.size(), 20u);
        const LibpngResult decoded = LibpngDecode(reference);
        ASSERT_TRUE(decoded.ok);
        ASSERT_TRUE(decoded.rows == pixels);
        const unsigned many = std::max(4u, ThreadPool::DefaultThreads()) * 2;
        for (int run = 0; run < 6; ++run) {
            const unsigned threads = run % 3 == 0 ? 2 : many;
            SCOPED_TRACE("level " + std::to_string(level) + ", run " + std::to_string(run) + ", " + std::to_string(threads) + " threads");
            ThreadPool pool(threads);
            EXPECT_TRUE(EncodePng(pool, l, pixels, o) == reference);
        }
    }
}

// Rows handed over as buffers (TakeRows) are filtered where they lie, and each buffer comes
// back once the deflater is done with it. Fed as a host feeds it, every buffer refilled with a
// later row as soon as it is back, alone or mixed with copied rows, the stream must be the one
// of copied rows: a buffer given back before its rows (or the row above the next range) were
// read would show as other bytes.
TEST(ParallelDeflate, RowBuffersTakenGiveTheBytesOfRowsCopiedAndAllComeBack) {
    const PngLayout l = Rgba(97, 300);
    const Bytes pixels = PhotoLikePixels(l, 5);
    for (FilterChoice filter : {FilterChoice::sub, FilterChoice::paeth, FilterChoice::adaptive}) {
        DeflateOptions o;
        o.filter = filter;
        o.rangeBytes = (l.rowBytes + 1) * 7;
        o.chunkBytes = 2000;
        o.memoryBudget = o.rangeBytes * 6 * 4; // few ranges in flight: the caller waits for room
        const auto deflate = [&](ThreadPool& pool, int copyEvery, size_t* buffersMade) {
            Bytes stream;
            ParallelDeflater d(pool, l.rowBytes, 4, l.height, o, [&](std::span<const uint8_t> b) {
                stream.insert(stream.end(), b.begin(), b.end());
                return true;
            });
            std::vector<Bytes> spare, given;
            std::set<const uint8_t*> made;
            for (uint32_t y = 0; y < l.height;) {
                const uint32_t n = std::min<uint32_t>(1 + y % 11, l.height - y); // runs across range ends
                const uint8_t* rows = pixels.data() + size_t{y} * l.rowBytes;
                if (copyEvery > 0 && (y / 11) % copyEvery == 0) {
                    EXPECT_TRUE(d.WriteRows(std::span(rows, size_t{n} * l.rowBytes)).ok());
                } else {
                    given.clear();
                    for (uint32_t i = 0; i < n; ++i) {
                        if (spare.empty())
                            d.TakeBack(spare);
                        if (spare.empty())
                            spare.emplace_back(l.rowBytes);
                        given.push_back(std::move(spare.back()));
                        spare.pop_back();
                        std::memcpy(given.back().data(), rows + size_t{i} * l.rowBytes, l.rowBytes);
                        made.insert(given.back().data());
                    }
                    EXPECT_TRUE(d.TakeRows(given).ok());
                    for (const Bytes& b : given)
                        EXPECT_TRUE(b.empty());
                }
                y += n;
            }
            EXPECT_TRUE(d.Finish().ok());
            // Every buffer is back, at its size.
            d.TakeBack(spare);
            std::set<const uint8_t*> back;
            for (const Bytes& b : spare) {
                EXPECT_EQ(b.size(), l.rowBytes);
                back.insert(b.data());
            }
            EXPECT_TRUE(back == made);
            if (buffersMade != nullptr)
                *buffersMade = made.size();
            return stream;
        };
        ThreadPool single(1);
        const Bytes reference = deflate(single, 1, nullptr); // every row copied
        for (unsigned threads : {1u, 3u, 8u})
            for (int copyEvery : {0, 2}) {
                SCOPED_TRACE(std::string(to_string(filter)) + ", " + std::to_string(threads) + " threads, " +
                             (copyEvery ? "mixed" : "taken"));
                ThreadPool pool(threads);
                size_t buffers = 0;
                EXPECT_TRUE(deflate(pool, copyEvery, &buffers) == reference);
                EXPECT_LT(buffers, size_t{l.height} / 2); // refilled as they came back
            }
    }
    ThreadPool pool(2);
    ParallelDeflater d(pool, l.rowBytes, 4, l.height, {}, [](std::span<const uint8_t>) { return true; });
    std::vector<Bytes> wrong(1, Bytes(l.rowBytes - 4));
    EXPECT_EQ(d.TakeRows(wrong).text(), "rows given past the image's height or not whole");
    EXPECT_EQ(wrong[0].size(), l.rowBytes - 4); // refused: still the caller's
}

TEST(ParallelDeflate, IndexPointsAreWhereTheRangesStart) {
    const PngLayout l = Rgba(120, 100);
    const Bytes pixels = PhotoLikePixels(l);
    DeflateOptions o;
    o.rangeBytes = 121 * 4 * 7; // seven rows a range
    o.filter = FilterChoice::up;
    ThreadPool pool(4);
    const Bytes png = EncodePng(pool, l, pixels, o);
    const auto index = IndexOf(png);
    ASSERT_TRUE(index.has_value());
    ASSERT_EQ(index->points.size(), 15u); // 14 ranges of 7 rows, then 2 rows
    // Each point's range inflates on its own from its offset to the next one, to exactly its
    // rows, and every row there starts with the filter asked for.
    Bytes stream;
    for (const ChunkAt& c : Chunks(png))
        if (c.type == "IDAT")
            stream.insert(stream.end(), png.begin() + static_cast<std::ptrdiff_t>(c.at + 8),
                          png.begin() + static_cast<std::ptrdiff_t>(c.at + 8 + c.length));
    EXPECT_EQ(stream.size(), index->streamLength);
    EXPECT_EQ(GetBe32(stream.data() + stream.size() - 4), index->streamAdler);
    for (size_t i = 0; i < index->points.size(); ++i) {
        const FlushPoint& p = index->points[i];
        EXPECT_EQ(p.row, i * 7);
        const uint64_t end = i + 1 < index->points.size() ? index->points[i + 1].streamOffset : stream.size() - 4;
        const uint32_t rows = (i + 1 < index->points.size() ? index->points[i + 1].row : l.height) - p.row;
        z_stream z{};
        ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
        Bytes out(size_t{rows} * (l.rowBytes + 1) + 1);
        z.next_in = stream.data() + p.streamOffset;
        z.avail_in = static_cast<uInt>(end - p.streamOffset);
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        const int rc = inflate(&z, Z_SYNC_FLUSH);
        EXPECT_TRUE(rc == Z_OK || rc == Z_STREAM_END) << i;
        EXPECT_EQ(z.avail_in, 0u) << i;
        EXPECT_EQ(z.avail_out, 1u) << i;
        inflateEnd(&z);
        EXPECT_EQ(adler32(1L, out.data(), static_cast<uInt>(out.size() - 1)), p.adler) << i;
        for (uint32_t r = 0; r < rows; ++r)
            EXPECT_EQ(out[r * (l.rowBytes + 1)], 2) << "range " << i << " row " << r;
    }
}

TEST(ParallelDeflate, SizeStaysWithinThreePercentOfOneStream) {
    const PngLayout l = Rgba(1500, 1200);
    const Bytes pixels = PhotoLikePixels(l, 7);
    for (int level : {1, 6}) {
        DeflateOptions o;
        o.level = level;
        ThreadPool pool(8);
        const Bytes ours = EncodePng(pool, l, pixels, o);
        const Bytes libpng = LibpngEncode(l, pixels, level, PNG_FILTER_SUB);
        ASSERT_FALSE(libpng.empty());
        EXPECT_LT(static_cast<double>(ours.size()), 1.03 * static_cast<double>(libpng.size())) << "level " << level;
    }
}

TEST(ParallelDeflate, ImageDataGoesOutInLargeWrites) {
    const PngLayout l = Rgba(2048, 1024);
    Bytes pixels(l.rowBytes * l.height);
    std::mt19937 rng(3);
    for (auto& b : pixels)
        b = static_cast<uint8_t>(rng()); // noise: about 8 MB of output
    std::vector<size_t> writes;
    const ByteSink sink = [&](std::span<const uint8_t> b) {
        writes.push_back(b.size());
        return true;
    };
    ThreadPool pool(4);
    DeflateOptions o;
    o.chunkBytes = 1 << 20;
    ASSERT_TRUE(WritePng(pool, l, pixels, o, sink, {}, true, 16).ok());
    ASSERT_GT(writes.size(), 4u);
    // The header write, then IDAT chunks of at least a megabyte but the last, then the tail.
    for (size_t i = 1; i + 2 < writes.size(); ++i)
        EXPECT_GE(writes[i], size_t{1} << 20) << "write " << i;
}

TEST(ParallelDeflate, RefusesMisuseAndReportsAFailedSink) {
    const PngLayout l = Rgba(10, 4);
    const Bytes pixels = PhotoLikePixels(l);
    ThreadPool pool(2);
    int calls = 0;
    ParallelDeflater failing(pool, l.rowBytes, 4, l.height, {}, [&](std::span<const uint8_t>) { return ++calls < 0; });
    ASSERT_TRUE(failing.WriteRows(pixels).ok());
    EXPECT_EQ(failing.Finish().text(), "the PNG image data could not be written");

    ParallelDeflater early(pool, l.rowBytes, 4, l.height, {}, [](std::span<const uint8_t>) { return true; });
    ASSERT_TRUE(early.WriteRows(std::span(pixels).first(l.rowBytes)).ok());
    EXPECT_EQ(early.Finish().text(), "the PNG compressor was finished before every row");

    ParallelDeflater tooMany(pool, l.rowBytes, 4, l.height, {}, [](std::span<const uint8_t>) { return true; });
    ASSERT_TRUE(tooMany.WriteRows(pixels).ok());
    EXPECT_EQ(tooMany.WriteRows(std::span(pixels).first(l.rowBytes)).text(), "rows given past the image's height or not whole");
    ParallelDeflater partRow(pool, l.rowBytes, 4, l.height, {}, [](std::span<const uint8_t>) { return true; });
    EXPECT_EQ(partRow.WriteRows(std::span(pixels).first(l.rowBytes - 1)).text(), "rows given past the image's height or not whole");
}

// The sink runs on the deflater's own writer thread while the caller goes on giving rows: a
// sink that fails midway must stop the caller with its failure, get nothing after it, and a
// deflater dropped halfway must return without handing anything more over.
TEST(ParallelDeflate, ASinkFailingMidwayStopsTheRowsAndADroppedDeflaterWritesNoMore) {
    const PngLayout l = Rgba(256, 2048);
    const Bytes pixels = PhotoLikePixels(l, 7);
    DeflateOptions o;
    o.rangeBytes = (l.rowBytes + 1) * 16;
    o.chunkBytes = 4096;
    o.memoryBudget = o.rangeBytes * 6 * 3; // a few ranges in flight: the caller waits for room
    for (unsigned threads : {1u, 4u})
    for (int failAt : {1, 3, 40}) {
        SCOPED_TRACE(std::to_string(threads) + " threads, the sink fails at call " + std::to_string(failAt));
        ThreadPool pool(threads);
        std::atomic<int> calls{0};
        ParallelDeflater d(pool, l.rowBytes, 4, l.height, o, [&](std::span<const uint8_t>) { return ++calls < failAt; });
        Status s;
        for (uint32_t y = 0; y < l.height && s.ok(); y += 8)
            s = d.WriteRows(std::span(pixels).subspan(size_t{y} * l.rowBytes, 8 * l.rowBytes));
        if (s.ok())
            s = d.Finish();
        EXPECT_EQ(s.text(), "the PNG image data could not be written");
        EXPECT_EQ(calls.load(), failAt);
    }
    std::atomic<int> calls{0};
    ThreadPool pool(4);
    {
        ParallelDeflater d(pool, l.rowBytes, 4, l.height, o, [&](std::span<const uint8_t>) { return ++calls > 0; });
        ASSERT_TRUE(d.WriteRows(std::span(pixels).first(pixels.size() / 2)).ok());
    }
    const int atDrop = calls.load();
    EXPECT_GT(atDrop, 0); // chunks went out while the rows came in
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(calls.load(), atDrop);
}

// Every filter, on rows of every length around the widths the fast paths step by and every
// byte distance a PNG has, gives the bytes of the definition and comes back through the
// inverse; lanes of 0x00, 0x7F, 0x80 and 0xFF side by side catch a borrow or carry crossing
// from one byte into the next.
TEST(PngFilters, EveryFilterGivesTheDefinitionsBytesAndComesBack) {
    std::mt19937 rng(11);
    const uint8_t edges[] = {0x00, 0x7F, 0x80, 0xFF, 0x01, 0xFE};
    for (size_t bpp : {1, 2, 3, 4, 6, 8})
        for (size_t n = 0; n <= 41; ++n)
            for (int pattern = 0; pattern < 2; ++pattern) {
                Bytes row(n), above(n);
                for (size_t i = 0; i < n; ++i) {
                    row[i] = pattern == 0 ? static_cast<uint8_t>(rng()) : edges[(i * 5 + bpp) % 6];
                    above[i] = pattern == 0 ? static_cast<uint8_t>(rng()) : edges[(i * 3 + 1) % 6];
                }
                for (FilterChoice f : {FilterChoice::none, FilterChoice::sub, FilterChoice::up, FilterChoice::average,
                                       FilterChoice::paeth}) {
                    SCOPED_TRACE(std::string(to_string(f)) + ", bpp " + std::to_string(bpp) + ", " + std::to_string(n) +
                                 " bytes, pattern " + std::to_string(pattern));
                    Bytes out(n + 1);
                    const PngFilter used = FilterRow(f, row, above, bpp, out.data());
                    ASSERT_EQ(out[0], static_cast<uint8_t>(used));
                    for (size_t i = 0; i < n; ++i) {
                        const int a = i >= bpp ? row[i - bpp] : 0, b = above[i], c = i >= bpp ? above[i - bpp] : 0;
                        const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                        const int predictor = used == PngFilter::none    ? 0
                                              : used == PngFilter::sub   ? a
                                              : used == PngFilter::up    ? b
                                              : used == PngFilter::average ? (a + b) / 2
                                              : pa <= pb && pa <= pc     ? a
                                              : pb <= pc                 ? b
                                                                         : c;
                        ASSERT_EQ(out[1 + i], static_cast<uint8_t>(row[i] - predictor)) << "byte " << i;
                    }
                    Bytes back(out.begin() + 1, out.end());
                    ASSERT_TRUE(UnfilterRow(out[0], back, above, bpp));
                    EXPECT_TRUE(back == row);
                }
            }
}

// ---- reading: the index used, refused, or found wrong midway ----

class IndexedPng : public ::testing::Test {
public:
    void SetUp() override {
        layout = Rgba(160, 120);
        pixels = PhotoLikePixels(layout, 5);
        DeflateOptions o;
        o.filter = FilterChoice::paeth; // every range but the first needs the row above
        o.rangeBytes = 161 * 4 * 10;
        ThreadPool pool(3);
        png = EncodePng(pool, layout, pixels, o);
        index = *IndexOf(png);
    }
    PngLayout layout;
    Bytes pixels, png;
    RowIndex index;
};

TEST_F(IndexedPng, DamagedOrStaleIndexStillDecodesRight) {
    struct Case {
        const char* name;
        bool refusedAtOpen; // false: found wrong while decoding, after some rows went out
        std::function<Bytes(const IndexedPng&)> make;
    };
    const auto withPoints = [](const IndexedPng& t, auto edit) {
        RowIndex i = t.index;
        edit(i);
        return WithIndex(t.png, EncodeRowIndex(i));
    };
    const Case cases[] = {
        {"chunk checksum wrong", true,
         [](const IndexedPng& t) {
             Bytes f = t.png;
             for (const ChunkAt& c : Chunks(f))
                 if (c.type == kRowIndexChunkName)
                     f[c.at + 8 + 40] ^= 1;
             return f;
         }},
        {"version unknown", true,
         [](const IndexedPng& t) {
             Bytes d = EncodeRowIndex(t.index);
             d[3] = 9;
             return WithIndex(t.png, d);
         }},
        {"height differs", true, [&](const IndexedPng& t) { return withPoints(t, [](RowIndex& i) { i.height -= 1; }); }},
        {"stream length differs", true,
         [&](const IndexedPng& t) { return withPoints(t, [](RowIndex& i) { i.streamLength += 1; }); }},
        {"a row moved", true, [&](const IndexedPng& t) { return withPoints(t, [](RowIndex& i) { i.points[5].row += 1; }); }},
        {"a range checksum wrong", true,
         [&](const IndexedPng& t) { return withPoints(t, [](RowIndex& i) { i.points[4].adler ^= 0x10000; }); }},
        {"an offset moved inside its range", false,
         [&](const IndexedPng& t) { return withPoints(t, [](RowIndex& i) { i.points[6].streamOffset += 1; }); }},
        {"an offset moved back", false,
         [&](const IndexedPng& t) { return withPoints(t, [](RowIndex& i) { i.points[3].streamOffset -= 3; }); }},
        {"two offsets swapped for their neighbours'", false,
         [&](const IndexedPng& t) {
             return withPoints(t, [](RowIndex& i) {
                 i.points[2].streamOffset = (i.points[1].streamOffset + i.points[2].streamOffset) / 2;
             });
         }},
        {"image data rewritten by libpng at level 6, index copied back", true,
         [](const IndexedPng& t) {
             return IndexCopiedInto(t.png, LibpngEncode(t.layout, t.pixels, 6, PNG_FILTER_SUB | PNG_FILTER_PAETH));
         }},
        {"image data rewritten by libpng at level 1, index copied back", true,
         [](const IndexedPng& t) { return IndexCopiedInto(t.png, LibpngEncode(t.layout, t.pixels, 1, PNG_FILTER_SUB)); }},
        {"index before the image data", true,
         [](const IndexedPng& t) {
             Bytes f(t.png.begin(), t.png.begin() + 33); // signature and IHDR
             AppendChunk(f, kRowIndexChunkName, EncodeRowIndex(t.index));
             for (const ChunkAt& c : Chunks(t.png))
                 if (c.type != "IHDR" && c.type != kRowIndexChunkName)
                     f.insert(f.end(), t.png.begin() + static_cast<std::ptrdiff_t>(c.at),
                              t.png.begin() + static_cast<std::ptrdiff_t>(c.at + 12 + c.length));
             return f;
         }},
    };
    // The untouched file decodes in parallel: the cases below show the fallback, not its absence.
    const Decoded clean = DecodeWithEngine(png, 4, 9);
    ASSERT_TRUE(clean.status.ok() && clean.parallelAtEnd && clean.rows == pixels) << clean.indexProblem;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes f = c.make(*this);
        ASSERT_FALSE(f.empty());
        ASSERT_TRUE(LibpngDecode(f).ok);
        for (uint32_t band : {1u, 9u, 120u})
            for (size_t ahead : {size_t{1} << 20, size_t{1}}) { // the serial rows decoded ahead or not
                DecodeOptions o;
                o.aheadMinBytes = ahead;
                const Decoded d = DecodeWithEngine(f, 4, band, o);
                ASSERT_TRUE(d.status.ok()) << d.status.text();
                EXPECT_TRUE(d.rows == pixels) << "band " << band << ", ahead from " << ahead;
                EXPECT_FALSE(d.parallelAtEnd);
                EXPECT_EQ(d.parallelAtStart, !c.refusedAtOpen) << d.indexProblem;
                EXPECT_FALSE(d.indexProblem.empty());
            }
    }
}

TEST_F(IndexedPng, HostileBytesFailOrDecodeRightNeverWrong) {
    // Single-byte damage anywhere in the file (chunk headers, the image data, the index): the
    // decoder reports an error or gives exactly the original rows.
    std::mt19937 rng(11);
    int refused = 0;
    for (int trial = 0; trial < 400; ++trial) {
        Bytes f = png;
        const size_t at = 8 + rng() % (f.size() - 8);
        f[at] ^= static_cast<uint8_t>(1 + rng() % 255);
        DecodeOptions o;
        o.aheadMinBytes = trial % 2 == 0 ? size_t{1} << 20 : 1; // every other one decodes serial bands ahead
        const Decoded d = DecodeWithEngine(f, 3, 17, o);
        if (d.status.ok())
            EXPECT_TRUE(d.rows == pixels) << "damage at " << at << ", trial " << trial;
        else
            ++refused;
    }
    EXPECT_GT(refused, 200);
    // Damage to any byte of the index alone (its data or its CRC): decoded right, serially.
    for (const ChunkAt& c : Chunks(png)) {
        if (c.type != kRowIndexChunkName)
            continue;
        for (size_t at = c.at + 8; at < c.at + 12 + c.length; ++at) {
            Bytes f = png;
            f[at] ^= 0x21;
            DecodeOptions o;
            o.aheadMinBytes = at % 2 == 0 ? size_t{1} << 20 : 1;
            const Decoded d = DecodeWithEngine(f, 3, 17, o);
            ASSERT_TRUE(d.status.ok()) << "index byte " << at - c.at << ": " << d.status.text();
            EXPECT_TRUE(d.rows == pixels) << "index byte " << at - c.at;
            EXPECT_FALSE(d.parallelAtStart);
        }
    }
    // Cut short anywhere: an error, never a crash.
    for (size_t cut : {size_t{8}, size_t{40}, png.size() / 2, png.size() - 13, png.size() - 1}) {
        const Decoded d = DecodeWithEngine(Bytes(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(cut)), 3, 17);
        EXPECT_FALSE(d.status.ok()) << "cut at " << cut;
    }
}

// f with its image data cut into IDAT chunks of pieceBytes (the last shorter), as another
// writer might cut it: chunk boundaries fall inside the index's ranges, and the index, which
// counts stream bytes, still matches.
Bytes Rechunked(const Bytes& f, size_t pieceBytes) {
    Bytes stream, out(kPngSignature.begin(), kPngSignature.end());
    const std::vector<ChunkAt> chunks = Chunks(f);
    for (const ChunkAt& c : chunks)
        if (c.type == "IDAT")
            stream.insert(stream.end(), f.begin() + static_cast<std::ptrdiff_t>(c.at + 8),
                          f.begin() + static_cast<std::ptrdiff_t>(c.at + 8 + c.length));
    bool written = false;
    for (const ChunkAt& c : chunks) {
        if (c.type != "IDAT") {
            out.insert(out.end(), f.begin() + static_cast<std::ptrdiff_t>(c.at),
                       f.begin() + static_cast<std::ptrdiff_t>(c.at + 12 + c.length));
        } else if (!written) {
            for (size_t at = 0; at < stream.size(); at += pieceBytes)
                AppendChunk(out, "IDAT", std::span(stream).subspan(at, std::min(pieceBytes, stream.size() - at)));
            written = true;
        }
    }
    return out;
}

TEST_F(IndexedPng, ImageDataChecksumsAreCheckedWithTheIndexToo) {
    // Our writer's chunks (ranges whole in a chunk), and chunks cut inside ranges; in each, the
    // CRC of the first, a middle and the last IDAT chunk broken, the data left alone.
    DeflateOptions small;
    small.filter = FilterChoice::paeth;
    small.rangeBytes = 161 * 4 * 10;
    small.chunkBytes = 4000;
    ThreadPool writer(3);
    const struct {
        const char* name;
        Bytes file;
    } layouts[] = {
        {"one chunk", png},
        {"our writer's small chunks", EncodePng(writer, layout, pixels, small)},
        {"chunks of 997 bytes", Rechunked(png, 997)},
        {"chunks of 5 bytes", Rechunked(png, 5)},
    };
    for (const auto& l : layouts) {
        std::vector<ChunkAt> idat;
        for (const ChunkAt& c : Chunks(l.file))
            if (c.type == "IDAT")
                idat.push_back(c);
        ASSERT_FALSE(idat.empty());
        const Decoded clean = DecodeWithEngine(l.file, 4, 9);
        ASSERT_TRUE(clean.status.ok() && clean.parallelAtStart && clean.parallelAtEnd && clean.rows == pixels)
            << l.name << ": " << clean.status.text() << clean.indexProblem;
        for (size_t which : {size_t{0}, idat.size() / 2, idat.size() - 1}) {
            Bytes f = l.file;
            f[idat[which].at + 8 + idat[which].length] ^= 0x08;
            ASSERT_FALSE(LibpngDecode(f).ok);
            for (unsigned threads : {1u, 4u})
                for (uint32_t band : {1u, 9u, 120u}) {
                    SCOPED_TRACE(std::string(l.name) + ", chunk " + std::to_string(which) + " of " +
                                 std::to_string(idat.size()) + ", " + std::to_string(threads) + " threads, band " +
                                 std::to_string(band));
                    const Decoded d = DecodeWithEngine(f, threads, band);
                    EXPECT_TRUE(d.parallelAtStart) << d.indexProblem; // the index itself is sound
                    EXPECT_EQ(d.status.text(), "damaged PNG: an image data chunk's checksum is wrong");
                }
            // Asked not to check, both paths give the rows.
            DecodeOptions unchecked;
            unchecked.checkCrc = false;
            const Decoded d = DecodeWithEngine(f, 4, 9, unchecked);
            EXPECT_TRUE(d.status.ok() && d.parallelAtEnd && d.rows == pixels) << l.name << ": " << d.status.text();
        }
    }
    // An empty IDAT chunk with a wrong CRC between two good ones.
    Bytes f = Rechunked(png, 997);
    const std::vector<ChunkAt> chunks = Chunks(f);
    const auto second = std::find_if(chunks.begin(), chunks.end(), [](const ChunkAt& c) { return c.type == "IDAT"; }) + 1;
    Bytes empty;
    AppendChunk(empty, "IDAT", {});
    empty.back() ^= 1;
    f.insert(f.begin() + static_cast<std::ptrdiff_t>(second->at), empty.begin(), empty.end());
    ASSERT_FALSE(LibpngDecode(f).ok);
    for (unsigned threads : {1u, 4u}) {
        const Decoded d = DecodeWithEngine(f, threads, 9);
        EXPECT_TRUE(d.parallelAtStart) << d.indexProblem;
        EXPECT_EQ(d.status.text(), "damaged PNG: an image data chunk's checksum is wrong") << threads << " threads";
    }
}

// ---- foreign PNGs: the serial path against libpng ----

TEST(SerialDecode, ForeignPngsDecodeAsLibpngDoes) {
    const struct {
        const char* name;
        uint32_t width, height;
        uint8_t depth, colorType;
        int filters;
    } cases[] = {
        {"RGBA 8, all filters", 333, 77, 8, 6, PNG_ALL_FILTERS},
        {"RGB 16, paeth", 101, 40, 16, 2, PNG_FILTER_PAETH},
        {"grey 1 bit, all filters", 77, 31, 1, 0, PNG_ALL_FILTERS},
        {"palette 4 bits, up", 63, 20, 4, 3, PNG_FILTER_UP},
        {"grey and alpha 8, average", 90, 45, 8, 4, PNG_FILTER_AVG},
        {"grey 16, sub", 1, 300, 16, 0, PNG_FILTER_SUB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PngLayout l = *MakeLayout(c.width, c.height, c.depth, c.colorType);
        Bytes rows = PhotoLikePixels(l, 2);
        if (c.depth < 8) {
            for (auto& b : rows)
                b = static_cast<uint8_t>(b * 37); // any bit pattern is a valid sample below 8 bits
            // libpng leaves the unused low bits of a row's last byte alone when reading.
            const unsigned spare = static_cast<unsigned>(l.rowBytes * 8 - size_t{l.width} * c.depth);
            for (uint32_t y = 0; y < l.height; ++y)
                rows[(y + 1) * l.rowBytes - 1] &= static_cast<uint8_t>(0xFF << spare);
        }
        const Bytes file = LibpngEncode(l, rows, 6, c.filters);
        ASSERT_FALSE(file.empty());
        const LibpngResult ref = LibpngDecode(file);
        ASSERT_TRUE(ref.ok);
        for (uint32_t band : {1u, 7u, 1000u})
            for (size_t ahead : {size_t{1} << 20, size_t{1}}) // with the next band decoded ahead or not
                for (size_t piece : {size_t{4} << 20, size_t{1}}) { // ahead in one piece, or a row a piece
                    DecodeOptions o;
                    o.aheadMinBytes = ahead;
                    o.aheadPieceBytes = piece;
                    const Decoded d = DecodeWithEngine(file, 2, band, o);
                    ASSERT_TRUE(d.status.ok()) << d.status.text();
                    EXPECT_FALSE(d.parallelAtStart);
                    EXPECT_TRUE(d.rows == ref.rows) << "band " << band << ", ahead from " << ahead << ", pieces of " << piece;
                }
    }
}

TEST(SerialDecode, RefusesWhatItCannotReadRight) {
    const PngLayout l = Rgba(50, 40);
    const Bytes rows = PhotoLikePixels(l);
    const Bytes good = LibpngEncode(l, rows, 6, PNG_FILTER_SUB);
    const auto idatAt = [](const Bytes& f) {
        for (const ChunkAt& c : Chunks(f))
            if (c.type == "IDAT")
                return c;
        return ChunkAt{};
    };
    const struct {
        const char* name;
        const char* text;
        std::function<Bytes()> make;
    } cases[] = {
        {"interlaced", "an interlaced PNG is not read by this decoder", [&] { return LibpngEncode(l, rows, 6, PNG_FILTER_SUB, true); }},
        {"image data checksum wrong", "damaged PNG: an image data chunk's checksum is wrong",
         [&] {
             Bytes f = good;
             const ChunkAt c = idatAt(f);
             f[c.at + 8 + c.length] ^= 0x40;
             return f;
         }},
        {"a chunk longer than the file", "the PNG file ends too early",
         [&] {
             Bytes f = good;
             PutBe32(f.data() + idatAt(f).at, 0x7000000);
             return f;
         }},
        {"no IEND", "the PNG file ends too early", [&] { return Bytes(good.begin(), good.end() - 12); }},
        {"not a PNG", "not a PNG file", [] { return Bytes(100, 'x'); }},
        {"IHDR width 0", "the PNG header gives a size of 0 x 40",
         [&] {
             Bytes f = good;
             PutBe32(f.data() + 16, 0);
             const uLong crc = crc32(0L, f.data() + 12, 17);
             PutBe32(f.data() + 29, static_cast<uint32_t>(crc));
             return f;
         }},
        {"image data longer than the image", "damaged PNG: more image data than the image holds",
         [&] {
             // The same rows compressed with one extra row: the stream does not end at the last row.
             Bytes filtered;
             for (uint32_t y = 0; y <= l.height; ++y) {
                 filtered.push_back(0);
                 filtered.insert(filtered.end(), rows.begin() + static_cast<std::ptrdiff_t>(y % l.height * l.rowBytes),
                                 rows.begin() + static_cast<std::ptrdiff_t>((y % l.height + 1) * l.rowBytes));
             }
             Bytes z(compressBound(filtered.size()));
             uLongf n = z.size();
             compress2(z.data(), &n, filtered.data(), filtered.size(), 6);
             z.resize(n);
             Bytes f(good.begin(), good.begin() + 33);
             AppendChunk(f, "IDAT", z);
             AppendChunk(f, "IEND", {});
             return f;
         }},
    };
    for (const auto& c : cases)
        for (size_t ahead : {size_t{1} << 20, size_t{1}}) {
            SCOPED_TRACE(std::string(c.name) + ", ahead from " + std::to_string(ahead));
            DecodeOptions o;
            o.aheadMinBytes = ahead;
            const Decoded d = DecodeWithEngine(c.make(), 2, 8, o);
            EXPECT_FALSE(d.status.ok());
            EXPECT_EQ(d.status.text(), c.text);
        }
}

// Damage in the zlib stream itself is named in zlib's words whichever inflate the build uses,
// wherever in the file's chunks the damage falls.
TEST(SerialDecode, NamesDamagedImageDataInZlibsWords) {
    const PngLayout l = Rgba(64, 30);
    const Bytes rows = PhotoLikePixels(l);
    Bytes filtered;
    for (uint32_t y = 0; y < l.height; ++y) {
        filtered.push_back(1); // Sub
        for (size_t i = 0; i < l.rowBytes; ++i) {
            const size_t at = size_t{y} * l.rowBytes + i;
            filtered.push_back(static_cast<uint8_t>(rows[at] - (i >= 4 ? rows[at - 4] : 0)));
        }
    }
    Bytes stream(compressBound(filtered.size()));
    uLongf n = stream.size();
    ASSERT_EQ(compress2(stream.data(), &n, filtered.data(), filtered.size(), 6), Z_OK);
    stream.resize(n);
    // A raw deflate against a dictionary the file does not carry: its first match reaches
    // before the stream's first byte.
    const auto withDictionary = [&filtered] {
        z_stream z{};
        EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
        EXPECT_EQ(deflateSetDictionary(&z, filtered.data(), 4096), Z_OK);
        Bytes out(compressBound(filtered.size()) + 6);
        out[0] = 0x78;
        out[1] = 0x9C;
        z.next_in = filtered.data();
        z.avail_in = static_cast<uInt>(filtered.size());
        z.next_out = out.data() + 2;
        z.avail_out = static_cast<uInt>(out.size() - 6);
        EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
        out.resize(2 + z.total_out);
        deflateEnd(&z);
        const uLong adler = adler32(1L, filtered.data(), static_cast<uInt>(filtered.size()));
        for (int shift : {24, 16, 8, 0})
            out.push_back(static_cast<uint8_t>(adler >> shift));
        return out;
    };
    const auto withHeader = [&stream](uint8_t cmf) {
        Bytes s = stream;
        s[0] = cmf;
        s[1] = static_cast<uint8_t>((31 - cmf * 256u % 31) % 31); // FCHECK right, FDICT and FLEVEL 0
        return s;
    };
    const struct {
        const char* name;
        Bytes stream;
        const char* text;
    } cases[] = {
        {"header check wrong", [&] { Bytes s = stream; s[1] ^= 1; return s; }(), "damaged PNG: incorrect header check"},
        {"not deflate", withHeader(0x77), "damaged PNG: unknown compression method"},
        {"window of 64 KiB", withHeader(0x88), "damaged PNG: invalid window size"},
        {"block type 3", [&] { Bytes s = stream; s[2] = 0x07; return s; }(), "damaged PNG: invalid block type"},
        {"a distance too far back", withDictionary(), "damaged PNG: invalid distance too far back"},
        {"Adler-32 wrong", [&] { Bytes s = stream; s.back() ^= 0x10; return s; }(), "damaged PNG: incorrect data check"},
    };
    const Bytes good = LibpngEncode(l, rows, 6, PNG_FILTER_SUB);
    const auto fileOf = [&good](const Bytes& s) {
        Bytes f(good.begin(), good.begin() + 33);
        AppendChunk(f, "IDAT", s);
        AppendChunk(f, "IEND", {});
        return f;
    };
    for (const auto& c : cases)
        for (size_t piece : {size_t{0}, size_t{1}, size_t{5}}) // one chunk, chunks of 1 and 5 bytes
            for (size_t ahead : {size_t{1} << 20, size_t{1}, size_t{0}}) { // 0: ahead, a row a piece
                SCOPED_TRACE(std::string(c.name) + ", IDAT pieces of " + std::to_string(piece) + ", ahead from " +
                             std::to_string(ahead));
                const Bytes f = piece == 0 ? fileOf(c.stream) : Rechunked(fileOf(c.stream), piece);
                if (piece == 0) { // libpng reads no further than the rows once the data is cut up
                    ASSERT_FALSE(LibpngDecode(f).ok);
                }
                DecodeOptions o;
                o.aheadMinBytes = std::max<size_t>(ahead, 1);
                o.aheadPieceBytes = ahead == 0 ? 1 : o.aheadPieceBytes;
                EXPECT_EQ(DecodeWithEngine(f, 2, 7, o).status.text(), c.text);
            }
    // The undamaged stream, cut the same ways, decodes to the rows.
    for (size_t piece : {size_t{0}, size_t{1}, size_t{5}}) {
        const Decoded d = DecodeWithEngine(piece == 0 ? fileOf(stream) : Rechunked(fileOf(stream), piece), 2, 7);
        EXPECT_TRUE(d.status.ok() && d.rows == rows) << "pieces of " << piece << ": " << d.status.text();
    }
}

// A stream without a row index, inflated in spans on the pool: the same rows as one thread
// gives, from every kind of deflate stream, or the same failure. Spans are made small here
// (the decoder's defaults make them half a megabyte of rows), so an image of a few hundred KB
// of stream is cut into several.
struct SplitCase {
    const char* name;
    int level, strategy;
    int spans; // 1: a dynamic block starts in each span, and the spans carry the stream through;
               // 0: not, and one thread takes over; -1: either
};

// Strategy for ZlibStream: level 6 with every other 8 KB of input stored, so that stored
// blocks lie between dynamic ones, where a span's start may fall.
constexpr int kStoredBetween = -1;

Bytes SubFilteredRows(const PngLayout& l, const Bytes& rows) {
    Bytes filtered;
    for (uint32_t y = 0; y < l.height; ++y) {
        filtered.push_back(1); // Sub
        for (size_t i = 0; i < l.rowBytes; ++i) {
            const size_t at = size_t{y} * l.rowBytes + i;
            filtered.push_back(static_cast<uint8_t>(rows[at] - (i >= 4 ? rows[at - 4] : 0)));
        }
    }
    return filtered;
}

Bytes ZlibStream(const Bytes& filtered, int level, int strategy) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 15, 8, std::max(strategy, 0)), Z_OK);
    Bytes out(deflateBound(&z, filtered.size()) + filtered.size() / 8192 * 16 + 64);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    if (strategy == kStoredBetween) {
        for (size_t at = 0, k = 0; at < filtered.size(); at += 8192, ++k) {
            EXPECT_EQ(deflateParams(&z, k % 2 == 0 ? 6 : 0, Z_DEFAULT_STRATEGY), Z_OK);
            z.next_in = const_cast<uint8_t*>(filtered.data() + at);
            z.avail_in = static_cast<uInt>(std::min<size_t>(8192, filtered.size() - at));
            EXPECT_EQ(deflate(&z, Z_NO_FLUSH), Z_OK);
        }
    } else {
        z.next_in = const_cast<uint8_t*>(filtered.data());
        z.avail_in = static_cast<uInt>(filtered.size());
    }
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

class SplitDecode : public ::testing::Test {
protected:
    static DecodeOptions SmallSpans() {
        DecodeOptions o;
        o.splitMinBytes = 1;
        o.splitSpanOutput = 64 << 10;
        o.splitMinThreads = 2;
        return o;
    }
    // A PNG of l with stream as its image data, in IDAT chunks of pieceBytes.
    Bytes FileOf(const Bytes& stream, size_t pieceBytes = 8192) const {
        Bytes f(header.begin(), header.begin() + 33);
        for (size_t at = 0; at < stream.size(); at += pieceBytes)
            AppendChunk(f, "IDAT", std::span(stream).subspan(at, std::min(pieceBytes, stream.size() - at)));
        AppendChunk(f, "IEND", {});
        return f;
    }
    const PngLayout l = Rgba(700, 300);
    const Bytes rows = PhotoLikePixels(l, 5);
    const Bytes header = LibpngEncode(Rgba(700, 300), Bytes(size_t{700} * 4 * 300), 1, PNG_FILTER_NONE);
};

TEST_F(SplitDecode, EveryKindOfStreamGivesTheRowsOfOneThread) {
    const Bytes filtered = SubFilteredRows(l, rows);
    const SplitCase cases[] = {
        {"level 1 (vips's and libpng's fast setting)", 1, Z_FILTERED, 1},
        {"level 6", 6, Z_DEFAULT_STRATEGY, 1},
        {"level 9", 9, Z_DEFAULT_STRATEGY, 1},
        {"run lengths only", 6, Z_RLE, 1},
        {"fixed codes only: no span start found, one thread takes over", 6, Z_FIXED, 0},
        {"stored: no span start found, one thread takes over", 0, Z_DEFAULT_STRATEGY, 0},
        {"stored blocks between dynamic ones: a span starts at a later block than the last ended", 6, kStoredBetween, -1},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes stream = ZlibStream(filtered, c.level, c.strategy);
        ASSERT_GT(stream.size(), size_t{3} * (64 << 10)) << "too few spans to show anything";
        for (size_t piece : {size_t{8192}, size_t{100003}, size_t{1} << 30})
            for (unsigned threads : {2u, 5u})
                for (uint32_t band : {7u, 300u}) {
                    SCOPED_TRACE("IDAT of " + std::to_string(piece) + ", " + std::to_string(threads) + " threads, band " +
                                 std::to_string(band));
                    const Decoded d = DecodeWithEngine(FileOf(stream, piece), threads, band, SmallSpans());
                    ASSERT_TRUE(d.status.ok()) << d.status.text();
                    EXPECT_TRUE(d.rows == rows);
                    EXPECT_TRUE(d.splitAtStart);
                    if (c.spans >= 0) {
                        EXPECT_EQ(d.splitAtEnd, c.spans == 1);
                    }
                }
    }
    // One thread, fewer than the threads spans are worth, or a stream below the size that is
    // split, takes the serial path.
    const Bytes file = FileOf(ZlibStream(filtered, 1, Z_FILTERED));
    EXPECT_FALSE(DecodeWithEngine(file, 1, 7, SmallSpans()).splitAtStart);
    DecodeOptions sixThreads = SmallSpans();
    sixThreads.splitMinThreads = 6;
    EXPECT_FALSE(DecodeWithEngine(file, 5, 7, sixThreads).splitAtStart);
    EXPECT_TRUE(DecodeWithEngine(file, 6, 7, sixThreads).splitAtStart);
    DecodeOptions defaults;
    defaults.splitMinThreads = 2;
    EXPECT_FALSE(DecodeWithEngine(file, 4, 7, defaults).splitAtStart);
}

// Damage anywhere in a stream is refused with the reason one thread gives. The rows handed over
// before it are those one thread hands over, or, where one thread stopped earlier (its reads of
// a few megabytes meet a wrong IDAT CRC before it inflates their first byte), the image's own.
TEST_F(SplitDecode, DamageIsRefusedAsOnOneThread) {
    const Bytes filtered = SubFilteredRows(l, rows);
    const Bytes stream = ZlibStream(filtered, 1, Z_FILTERED);
    const auto flipped = [&](double where, uint8_t bits) {
        Bytes s = stream;
        s[static_cast<size_t>(where * static_cast<double>(s.size() - 10)) + 5] ^= bits;
        return s;
    };
    const auto withCrcWrong = [&](double where) {
        Bytes f = FileOf(stream);
        const std::vector<ChunkAt> idat = [&] {
            std::vector<ChunkAt> v;
            for (const ChunkAt& c : Chunks(f))
                if (c.type == "IDAT")
                    v.push_back(c);
            return v;
        }();
        const ChunkAt& c = idat[static_cast<size_t>(where * static_cast<double>(idat.size() - 1))];
        f[c.at + 8 + c.length / 2] ^= 0x01; // the CRC left as it was
        return f;
    };
    const Bytes extraRow = [&] {
        Bytes more = filtered;
        more.insert(more.end(), filtered.begin(), filtered.begin() + static_cast<std::ptrdiff_t>(l.rowBytes + 1));
        return ZlibStream(more, 1, Z_FILTERED);
    }();
    const Bytes oneRowShort = ZlibStream(Bytes(filtered.begin(), filtered.end() - static_cast<std::ptrdiff_t>(l.rowBytes + 1)), 1,
                                         Z_FILTERED);
    const struct {
        const char* name;
        Bytes file;
    } cases[] = {
        {"a bit flipped near the start", FileOf(flipped(0.02, 0x10))},
        {"a bit flipped in the middle", FileOf(flipped(0.5, 0x04))},
        {"a byte flipped near the end", FileOf(flipped(0.97, 0xFF))},
        {"an IDAT CRC wrong near the start", withCrcWrong(0.05)},
        {"an IDAT CRC wrong in the middle", withCrcWrong(0.5)},
        {"the last IDAT's CRC wrong", withCrcWrong(1.0)},
        {"the Adler-32 wrong", [&] { Bytes s = stream; s.back() ^= 0x20; return FileOf(s); }()},
        {"cut in the middle", FileOf(Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(stream.size() / 2)))},
        {"one row more than the image", FileOf(extraRow)},
        {"one row less than the image", FileOf(oneRowShort)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Decoded one = DecodeWithEngine(c.file, 1, 13);
        ASSERT_FALSE(one.status.ok());
        for (unsigned threads : {2u, 6u}) {
            const Decoded d = DecodeWithEngine(c.file, threads, 13, SmallSpans());
            EXPECT_TRUE(d.splitAtStart);
            EXPECT_EQ(d.status.text(), one.status.text()) << threads << " threads";
            const Bytes none(l.rowBytes, 0);
            for (uint32_t y = 0; y < l.height; ++y) {
                const auto rowOf = [&](const Bytes& b) { return Bytes(b.begin() + y * l.rowBytes, b.begin() + (y + 1) * l.rowBytes); };
                const Bytes got = rowOf(d.rows), serial = rowOf(one.rows);
                ASSERT_TRUE(got == serial || (serial == none && (got == rowOf(rows) || got == none)))
                    << threads << " threads, row " << y;
            }
        }
    }
}

#if defined(__linux__)
// The default thread count follows the processors the process may run on (taskset, a
// container's CPU set), not the machine's: a pool on two allowed cores gets two threads.
TEST(ThreadPoolDefault, FollowsTheAllowedProcessors) {
    cpu_set_t original;
    CPU_ZERO(&original);
    ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
    std::vector<int> allowed;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &original))
            allowed.push_back(cpu);
    ASSERT_FALSE(allowed.empty());
    EXPECT_EQ(ThreadPool::DefaultThreads(), allowed.size());

    for (size_t n : {size_t{2}, size_t{1}}) {
        if (n > allowed.size())
            continue;
        SCOPED_TRACE(n);
        cpu_set_t some;
        CPU_ZERO(&some);
        for (size_t i = 0; i < n; ++i)
            CPU_SET(allowed[i], &some);
        ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
        EXPECT_EQ(ThreadPool::DefaultThreads(), n);
        EXPECT_EQ(ThreadPool(0).threads(), n);
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof original, &original), 0);
    EXPECT_EQ(ThreadPool::DefaultThreads(), allowed.size());
}
#endif

} // namespace
