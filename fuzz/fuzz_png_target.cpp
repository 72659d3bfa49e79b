// The PNG reader's fuzz target. The file lives in an anonymous memory file (the reader works on
// a descriptor); the thread pools live for the whole process, as a host's do.
#include "fuzz_png_target.h"

#include <png.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "codec/png/png_chunks.h"
#include "codec/png/png_decode.h"
#include "codec/png/png_image_writer.h"
#include "codec/png/png_row_index.h"
#include "codec/thread_pool.h"

namespace krlfuzz {

namespace {

using namespace krlcodec;
using Bytes = std::vector<uint8_t>;

// Creates the descriptor on the first call and hands back the same one afterwards, so PutInput and
// Decode share one file. A failed creation is kept too, as a negative value that PutInput checks.
int InputFd() {
    static const int fd = memfd_create("krl_fuzz_png", 0);
    return fd;
}

// Must run before Decode, which reads whatever the shared descriptor holds. Truncating to zero
// first keeps the tail of a longer earlier input from following a shorter new one.
bool PutInput(std::span<const uint8_t> file) {
    const int fd = InputFd();
    if (fd < 0 || ftruncate(fd, 0) != 0)
        return false;
    return WriteAt(fd, 0, file).ok();
}

// The bytes libpng reads and how far it has got; at stays at or below bytes.size(), so the
// remaining length can be taken by subtraction.
struct MemoryReader {
    std::span<const uint8_t> bytes;
    size_t at = 0;
};

// libpng's rows as stored (no transformations), or nothing when it refuses the file.
std::optional<Bytes> LibpngRows(std::span<const uint8_t> file) {
    // Both handlers return without printing. After an error handler returns, libpng jumps to the
    // setjmp below, so a refusal never comes back to the call that met it.
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, [](png_structp, png_const_charp) {},
                                             [](png_structp, png_const_charp) {});
    if (png == nullptr)
        return std::nullopt;
    png_infop info = png_create_info_struct(png);
    MemoryReader reader{file, 0};
    std::optional<Bytes> rows;
    const auto out = std::make_unique<Bytes>(); // only what it points to changes after setjmp
    // Zero on the first pass. An error inside the block comes back here with a nonzero value,
    // skips the block and leaves rows empty, and the structures are still destroyed below.
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_set_read_fn(png, &reader, [](png_structp p, png_bytep dest, png_size_t n) {
            auto* r = static_cast<MemoryReader*>(png_get_io_ptr(p));
            // Comparing with what remains avoids the overflow that at + n could meet. png_error
            // does not return, so the copy runs only when all n bytes are there.
            if (n > r->bytes.size() - r->at)
                png_error(p, "read past the end");
            std::memcpy(dest, r->bytes.data() + r->at, n);
            r->at += n;
        });
        // Raises libpng's default limits on width and height to the format's maximum, so that a
        // wide or tall image is judged by kPngRowsCap instead.
        png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
        png_read_info(png, info);
        const size_t rowBytes = png_get_rowbytes(png, info);
        const png_uint_32 height = png_get_image_height(png, info);
        // An interlaced or oversized image yields nothing, and RunPngRead then makes no comparison
        // with libpng.
        if (png_get_interlace_type(png, info) == PNG_INTERLACE_NONE &&
            uint64_t{rowBytes} * height <= kPngRowsCap) {
            out->assign(rowBytes * height, 0);
            for (png_uint_32 y = 0; y < height; ++y)
                png_read_row(png, out->data() + size_t{y} * rowBytes, nullptr);
            // Reads on to the end of the file; an error there still counts as a refusal, because
            // rows is filled only afterwards.
            png_read_end(png, nullptr);
            rows = std::move(*out);
        }
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return rows;
}

// What one decode gave. rows is empty unless ok is true, so two refusals compare equal in rows
// whatever their texts say.
struct Answer {
    bool ok = false;
    std::string text; // the refusal
    Bytes rows;
};

// One configuration of the decoder; name appears in the reported problem.
struct Way {
    const char* name;
    unsigned threads;
    bool useIndex;
    uint32_t band; // 0: the whole image at once
    size_t aheadMinBytes;
    bool split = false; // a stream without an index in spans of a few dozen bytes
};

// Builds all three pools on the first call. Any count other than 1 or 2 gets the pool of four.
ThreadPool& Pool(unsigned threads) {
    static ThreadPool one(1), two(2), four(4);
    return threads == 1 ? one : threads == 2 ? two : four;
}

// A decode of the file on fd; nullopt when it is too large to decode here.
std::optional<Answer> Decode(const Way& way, bool* indexed) {
    DecodeOptions options;
    options.useIndex = way.useIndex;
    options.aheadMinBytes = way.aheadMinBytes;
    // The thresholds are set very low so that even a tiny fuzz input can qualify for splitting.
    if (way.split) {
        options.splitMinBytes = 1;
        options.splitMinSpanBytes = 32;
        options.splitMinThreads = 2;
        options.splitSpanOutput = 64;
    }
    options.readBlock = 4096; // many refills, so chunk edges fall everywhere
    Answer a;
    auto opened = PngDecoder::Open(InputFd(), Pool(way.threads), options, {});
    // A file refused at opening is an answer like any other. *indexed is not set on this path, so
    // the caller initialises it.
    if (!opened) {
        a.text = opened.status().text();
        return a;
    }
    PngDecoder& dec = **opened;
    const PngLayout& l = dec.layout();
    // Checked before the rows are allocated, since a few header bytes can declare a huge image.
    if (uint64_t{l.rowBytes} * l.height > kPngRowsCap)
        return std::nullopt;
    *indexed = dec.parallel();
    a.rows.assign(l.rowBytes * l.height, 0);
    const uint32_t band = way.band == 0 ? l.height : way.band;
    Status s;
    // The last band takes what is left: 23 rows in bands of 5 are read as 5, 5, 5, 5 and 3. The
    // first failure ends the loop.
    for (uint32_t y = 0; y < l.height && s.ok(); y += band) {
        const uint32_t n = std::min(band, l.height - y);
        s = dec.ReadRows(std::span(a.rows).subspan(size_t{y} * l.rowBytes, size_t{n} * l.rowBytes), n);
    }
    // Called only once every row has been read; a failure here turns the whole decode into a
    // refusal.
    if (s.ok())
        s = dec.Finish();
    a.ok = s.ok();
    a.text = s.text();
    // How many rows were filled before a failure can depend on the band size, so partial rows are
    // dropped rather than compared.
    if (!a.ok)
        a.rows.clear();
    return a;
}

} // namespace

std::string RunPngRead(std::span<const uint8_t> file) {
    if (!PutInput(file))
        return "the input could not be put in a memory file";
    // The first entry is the baseline that the others are compared with, so its place matters. The
    // rest vary the threads, the index, the band size, decoding ahead and splitting.
    static const Way ways[] = {
        {"serial, 1 thread, whole", 1, false, 0, size_t{1} << 20},
        {"indexed, 1 thread, whole", 1, true, 0, size_t{1} << 20},
        {"indexed, 2 threads, bands of 1", 2, true, 1, size_t{1} << 20},
        {"indexed, 4 threads, bands of 7", 4, true, 7, 1},
        {"serial, 4 threads, bands of 3, decoded ahead", 4, false, 3, 1},
        {"in spans, 4 threads, bands of 5", 4, false, 5, size_t{1} << 20, true},
    };
    std::optional<Answer> first;
    for (const Way& way : ways) {
        bool indexed = false;
        std::optional<Answer> a = Decode(way, &indexed);
        // Too large to decode here, which is no broken promise, so the run ends without a problem.
        if (!a)
            return {};
        if (!first) {
            first = std::move(a);
            continue;
        }
        // A file damaged in two places may be refused for either: bands decoded ahead meet the
        // later damage first. Whether it is refused may not differ.
        if (a->ok != first->ok)
            return std::string(way.name) + (indexed ? " (from the index)" : "") + ": \"" +
                   (a->ok ? "accepted" : a->text) + "\" where " + ways[0].name + " gave \"" +
                   (first->ok ? "accepted" : first->text) + "\"";
        if (a->rows != first->rows)
            return std::string(way.name) + (indexed ? " (from the index)" : "") + ": rows differ from " + ways[0].name;
    }
    // Only files that both readers accept are compared; libpng refusing a file that ours takes is
    // not reported.
    if (first->ok) {
        const std::optional<Bytes> reference = LibpngRows(file);
        if (reference && *reference != first->rows)
            return "rows differ from libpng's";
    }
    return {};
}

// Encodes each kind below and, for those with an index, adds a second seed named with "-cut": nine
// kinds, eight of them indexed, give up to 17 seeds.
std::vector<PngSeed> PngSeedFiles() {
    std::vector<PngSeed> seeds;
    ThreadPool pool(2);
    // The largest image has 17 x 23 x 4 = 1564 bytes of pixels, far below a chunkBytes of 4 << 20;
    // the kind with chunkBytes 64 has 1080.
    const struct {
        const char* name;
        uint32_t width, height;
        uint8_t depth, colorType;
        FilterChoice filter;
        size_t rangeBytes, chunkBytes;
        bool index;
    } kinds[] = {
        {"rgba8-sub-index", 17, 23, 8, 6, FilterChoice::sub, 200, 4 << 20, true},
        {"rgba8-paeth-index-chunks", 9, 30, 8, 6, FilterChoice::paeth, 100, 64, true},
        {"rgba8-adaptive-index", 12, 12, 8, 6, FilterChoice::adaptive, 150, 4 << 20, true},
        {"rgba8-average-noindex", 11, 7, 8, 6, FilterChoice::average, 1 << 20, 4 << 20, false},
        {"rgba16-up-index", 5, 16, 16, 6, FilterChoice::up, 90, 4 << 20, true},
        {"rgb8-sub-index", 7, 9, 8, 2, FilterChoice::sub, 60, 4 << 20, true},
        {"grey8-none-index", 31, 5, 8, 0, FilterChoice::none, 40, 4 << 20, true},
        {"greyalpha8-paeth-index", 6, 6, 8, 4, FilterChoice::paeth, 30, 4 << 20, true},
        {"one-row-index", 40, 1, 8, 6, FilterChoice::sub, 1, 4 << 20, true},
    };
    for (const auto& k : kinds) {
        const std::optional<PngLayout> l = MakeLayout(k.width, k.height, k.depth, k.colorType);
        if (!l)
            continue;
        Bytes pixels(l->rowBytes * l->height);
        // A fixed pattern, so the seeds' pixels are the same on every run. The row number shifts
        // it: with rows of 68 bytes, byte 68 starts row 1 and is (476 + 13) % 251 = 238.
        for (size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = static_cast<uint8_t>((i * 7 + i / l->rowBytes * 13) % 251);
        DeflateOptions o;
        o.filter = k.filter;
        o.rangeBytes = k.rangeBytes;
        o.chunkBytes = k.chunkBytes;
        Bytes png = EncodePng(pool, *l, pixels, o, k.index);
        seeds.push_back({k.name, png});
        if (k.index) {
            // The image data cut into chunks of 5 bytes, the index kept.
            Bytes stream, cut(kPngSignature.begin(), kPngSignature.end());
            std::vector<std::pair<size_t, uint32_t>> chunks;
            // Starts after the 8-byte signature. A chunk takes 12 bytes besides its data: length,
            // type and checksum, 4 each.
            for (size_t at = 8; at + 12 <= png.size();) {
                const uint32_t len = GetBe32(png.data() + at);
                chunks.emplace_back(at, len);
                // Joins the data of all IDAT chunks, which form one compressed stream however they
                // are divided.
                if (std::memcmp(png.data() + at + 4, "IDAT", 4) == 0)
                    stream.insert(stream.end(), png.begin() + static_cast<std::ptrdiff_t>(at + 8),
                                  png.begin() + static_cast<std::ptrdiff_t>(at + 8 + len));
                at += 12 + size_t{len};
            }
            bool written = false;
            for (const auto& [at, len] : chunks) {
                // Other chunks are copied whole, checksum included, in their old order. The first
                // IDAT is replaced by the entire recut stream and later ones are dropped, since
                // their data is already in it.
                if (std::memcmp(png.data() + at + 4, "IDAT", 4) != 0) {
                    cut.insert(cut.end(), png.begin() + static_cast<std::ptrdiff_t>(at),
                               png.begin() + static_cast<std::ptrdiff_t>(at + 12 + len));
                } else if (!written) {
                    // The last piece may be shorter: 12 bytes become chunks of 5, 5 and 2.
                    for (size_t s = 0; s < stream.size(); s += 5)
                        AppendChunk(cut, "IDAT", std::span(stream).subspan(s, std::min<size_t>(5, stream.size() - s)));
                    written = true;
                }
            }
            seeds.push_back({std::string(k.name) + "-cut", cut});
        }
    }
    return seeds;
}

} // namespace krlfuzz
