// The PNG engines on a photograph, in one run, as ratios: compression on 1..N threads against
// a memcpy of the same pixels and against libpng on one core; size against libpng's single
// stream; decoding a foreign PNG with libpng (large reads), libspng and the serial engine, and
// krlhost's own indexed PNG with the parallel engine. Not a test; run it by hand.
//   bench_png_engines PHOTO.rgba WIDTH HEIGHT [REPEAT_ROWS]
// The image is the photograph's rows repeated REPEAT_ROWS times over (default 6) so it has the
// size of a band run; PHOTO.rgba is raw RGBA (vips rawsave).
#include <fcntl.h>
#include <png.h>
#include <unistd.h>
#if KRL_HAVE_SPNG
#include <spng.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csetjmp>
#include <functional>
#include <string>
#include <vector>

#include "codec/png/png_decode.h"
#include "codec/png/png_image_writer.h"

using namespace krlcodec;
using Bytes = std::vector<uint8_t>;

namespace {

// Returns the shortest of the runs, since other load on the machine can only lengthen a run. The
// start value of 1e30 seconds gives way to the first measurement.
double BestSeconds(int runs, const std::function<void()>& f) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

// An empty result stands for a file that could not be opened or read whole; main notices it by
// comparing the size with the one its arguments ask for.
Bytes ReadAll(const char* path) {
    Bytes b;
    std::FILE* f = std::fopen(path, "rb");
    if (f == nullptr)
        return b;
    std::fseek(f, 0, SEEK_END);
    b.resize(static_cast<size_t>(std::ftell(f)));
    std::fseek(f, 0, SEEK_SET);
    if (std::fread(b.data(), 1, b.size(), f) != b.size())
        b.clear();
    std::fclose(f);
    return b;
}

// A failure is printed but not returned, so the caller carries on. The null test comes first in
// the condition, which keeps fwrite from being called without a stream.
void WriteAll(const std::string& path, const Bytes& b) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(b.data(), 1, b.size(), f) != b.size())
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
    if (f != nullptr)
        std::fclose(f);
}

// libpng's write callback: the io pointer is the Bytes that LibpngEncode registered, and each call
// appends to it, so the whole file grows in memory and no disk time enters the encode figures.
void ToVector(png_structp png, png_bytep d, png_size_t n) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), d, d + n);
}

Bytes LibpngEncode(const PngLayout& l, const Bytes& pixels, int level) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back here with a non-zero value; the block is then
    // skipped and the write struct is still destroyed below.
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_set_write_fn(png, &out, &ToVector, nullptr);
        png_set_compression_level(png, level);
        // Fixing one filter stops libpng from trying several on each row and picking one, and it
        // matches the "filter sub" heading that main prints.
        png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
        png_set_IHDR(png, info, l.width, l.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
        png_write_info(png, info);
        for (uint32_t y = 0; y < l.height; ++y)
            png_write_row(png, pixels.data() + size_t{y} * l.rowBytes);
        png_write_end(png, info);
    }
    png_destroy_write_struct(&png, &info);
    return out;
}

// libpng over a file read in large blocks, rows taken a band at a time.
struct BlockReader {
    int fd;
    Bytes buf;
    // The bytes of buf from at up to end are read but not yet handed out. Both start at 0, so the
    // first request finds nothing left and fills the buffer.
    size_t at = 0, end = 0;
};
// Serves a request of any size from the block buffer. With 4 bytes left and 10 wanted, it copies
// 4, refills, then copies the other 6. A short read is fine because end takes the count actually
// received; end of file or a read error ends in png_error, which does not return.
void ReadBlocks(png_structp png, png_bytep out, png_size_t n) {
    auto* r = static_cast<BlockReader*>(png_get_io_ptr(png));
    while (n > 0) {
        if (r->at == r->end) {
            const ssize_t got = ::read(r->fd, r->buf.data(), r->buf.size());
            if (got <= 0)
                png_error(png, "short file");
            r->at = 0;
            r->end = static_cast<size_t>(got);
        }
        const size_t take = std::min(n, r->end - r->at);
        std::memcpy(out, r->buf.data() + r->at, take);
        r->at += take;
        out += take;
        n -= take;
    }
}

// Decodes the whole file into rows, which the caller must already have sized to height times the
// row bytes. The result is true only once png_read_end has passed as well.
bool LibpngDecode(const std::string& path, Bytes& rows, bool crcIgnore) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    BlockReader reader{fd, Bytes(size_t{4} << 20)};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    bool ok = false;
    std::vector<png_bytep> pointers;
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_set_read_fn(png, &reader, &ReadBlocks);
        // With this action for both critical and ancillary chunks, libpng uses the data without
        // checking its CRC, so the gap between the two libpng timings shows what the checksum
        // costs.
        if (crcIgnore)
            png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
        // libpng refuses images above its default width and height limits; the repeated photograph
        // can be very tall, so both are raised to the largest value PNG permits.
        png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
        png_read_info(png, info);
        const size_t rowBytes = png_get_rowbytes(png, info);
        const uint32_t height = png_get_image_height(png, info);
        const uint32_t band = 64;
        Bytes bandRows(rowBytes * band);
        pointers.resize(band);
        for (uint32_t y = 0; y < height; y += band) {
            // The last band may be shorter: a height of 150 gives bands of 64, 64 and 22 rows.
            const uint32_t n = std::min(band, height - y);
            for (uint32_t k = 0; k < n; ++k)
                pointers[k] = bandRows.data() + k * rowBytes;
            png_read_rows(png, pointers.data(), nullptr, n);
            // Rows land in the band buffer first and are then copied out, so the time includes one
            // copy of the pixels on top of the decoding.
            std::memcpy(rows.data() + size_t{y} * rowBytes, bandRows.data(), n * rowBytes);
        }
        png_read_end(png, nullptr);
        ok = true;
    }
    png_destroy_read_struct(&png, &info, nullptr);
    ::close(fd);
    return ok;
}

#if KRL_HAVE_SPNG
bool SpngDecode(const std::string& path, Bytes& rows) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    // The buffer has to be set before anything reads from the stream. Its 4 MB equal the block
    // size of LibpngDecode, so both libraries read in similar pieces.
    std::setvbuf(f, nullptr, _IOFBF, 4 << 20);
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_file(ctx, f);
    spng_set_image_limits(ctx, 0x7fffffff, 0x7fffffff);
    spng_set_chunk_limits(ctx, 0x7fffffff, 0x7fffffff);
    size_t size = 0;
    // SPNG_FMT_PNG keeps the file's own pixel format, so the rows can be compared with the source
    // pixels. The progressive call with a null buffer only prepares decoding; the loop below
    // fetches the rows.
    bool ok = spng_decoded_image_size(ctx, SPNG_FMT_PNG, &size) == 0 &&
              spng_decode_image(ctx, nullptr, 0, SPNG_FMT_PNG, SPNG_DECODE_PROGRESSIVE) == 0;
    spng_ihdr ihdr{};
    spng_get_ihdr(ctx, &ihdr);
    const size_t rowBytes = size / ihdr.height;
    for (uint32_t y = 0; ok && y < ihdr.height; ++y) {
        const int rc = spng_decode_row(ctx, rows.data() + size_t{y} * rowBytes, rowBytes);
        // libspng returns SPNG_EOI along with the last row, so that code counts as success.
        ok = rc == 0 || rc == SPNG_EOI;
    }
    spng_ctx_free(ctx);
    std::fclose(f);
    return ok;
}
#endif

// Decodes through PngDecoder and reports in *parallel which path it took. That flag is left
// untouched when Open fails, so callers test the result before the flag. Starting the thread pool
// is part of the measured time here, unlike in the encode loop of main.
bool EngineDecode(const std::string& path, Bytes& rows, unsigned threads, bool useIndex, bool* parallel) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    bool ok = false;
    {
        ThreadPool pool(threads);
        DecodeOptions o;
        o.useIndex = useIndex;
        auto opened = PngDecoder::Open(fd, pool, o, {});
        ok = opened.ok();
        if (ok) {
            PngDecoder& dec = **opened;
            *parallel = dec.parallel();
            const PngLayout& l = dec.layout();
            const uint32_t band = 720;
            for (uint32_t y = 0; ok && y < l.height; y += band) {
                const uint32_t n = std::min(band, l.height - y);
                ok = dec.ReadRows(std::span(rows).subspan(size_t{y} * l.rowBytes, size_t{n} * l.rowBytes), n).ok();
            }
            // Finish is reached only if all bands were read. The run also fails if parallel() no
            // longer agrees with the value noted after opening, so a change of path midway is not
            // timed as the path it began with.
            ok = ok && dec.Finish().ok() && !dec.parallel() == !*parallel;
        }
    } // the decoder and its threads end before the descriptor closes
    ::close(fd);
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s PHOTO.rgba WIDTH HEIGHT [REPEAT_ROWS]\n", argv[0]);
        return 2;
    }
    const uint32_t pw = static_cast<uint32_t>(std::atol(argv[2])), ph = static_cast<uint32_t>(std::atol(argv[3]));
    const uint32_t repeat = argc > 4 ? static_cast<uint32_t>(std::atol(argv[4])) : 6;
    const Bytes photo = ReadAll(argv[1]);
    // Widening pw first keeps the product from wrapping at 32 bits: 50000 x 50000 x 4 is already
    // 10,000,000,000 bytes.
    if (photo.size() != size_t{pw} * ph * 4 || repeat == 0) {
        std::fprintf(stderr, "%s is not %u x %u RGBA\n", argv[1], pw, ph);
        return 1;
    }
    // Each repetition shifted down a little so no two rows of the image are the same.
    const PngLayout l = *MakeLayout(pw, ph * repeat - 3 * repeat, 8, 6);
    Bytes pixels(l.rowBytes * l.height);
    for (uint32_t y = 0; y < l.height; ++y) {
        // With ph 100 and repeat 6 the image has 600 - 18 = 582 rows. Row 100 takes photo row 3,
        // row 200 takes row 6, and the last row, 581, takes (581 + 15) % 100 = 96.
        const uint32_t src = (y + 3 * (y / ph)) % ph;
        std::memcpy(pixels.data() + size_t{y} * l.rowBytes, photo.data() + size_t{src} * l.rowBytes, l.rowBytes);
    }
    const double mb = static_cast<double>(pixels.size()) / 1e6;
    Bytes copy(pixels.size());
    // The yardstick for the ratios below: if this copy takes 0.1 s, a step of 1.5 s is printed as
    // 15.0 x memcpy.
    const double tCopy = BestSeconds(3, [&] { std::memcpy(copy.data(), pixels.data(), pixels.size()); });
    std::printf("image %u x %u RGBA, %.0f MB of pixels; ratios are time / memcpy of the pixels (%.1f GB/s here)\n",
                l.width, l.height, mb, mb / 1000 / tCopy);

    // This result supplies the size reference and the foreign file for the decoders; the timed run
    // on the next line throws its output away.
    const Bytes libpng = LibpngEncode(l, pixels, 1);
    const double tLibpngEnc = BestSeconds(1, [&] { (void)LibpngEncode(l, pixels, 1); });
    std::printf("\nencode, zlib level 1, filter sub\n");
    std::printf("  %-34s %8.1f x memcpy  size %.1f%% of the pixels\n", "libpng, one core", tLibpngEnc / tCopy,
                100.0 * static_cast<double>(libpng.size()) / static_cast<double>(pixels.size()));
    Bytes ours;
    const unsigned cores = ThreadPool::DefaultThreads();
    std::vector<unsigned> counts = {1, 2, 4, 8};
    if (cores > 8)
        counts.push_back(cores);
    for (unsigned threads : counts) {
        // The pool is built outside the timed lambda, so starting threads does not count towards
        // the encode time.
        ThreadPool pool(threads);
        DeflateOptions o;
        // ours is overwritten for each thread count, so the file written below comes from the last
        // count in the list.
        const double t = BestSeconds(2, [&] { ours = EncodePng(pool, l, pixels, o, true, 720); });
        std::printf("  parallel deflate, %2u thread%s         %8.1f x memcpy  %5.2f x faster than libpng  size %+.2f%% vs libpng\n",
                    threads, threads == 1 ? " " : "s", t / tCopy, tLibpngEnc / t,
                    100.0 * (static_cast<double>(ours.size()) / static_cast<double>(libpng.size()) - 1));
    }

    const std::string foreign = "/tmp/bench_png_engines_foreign.png", own = "/tmp/bench_png_engines_own.png";
    WriteAll(foreign, libpng);
    WriteAll(own, ours);
    Bytes rows(pixels.size());
    // Compares the output of the last timed run with the source pixels, then zeroes rows so that
    // the next decoder cannot pass on pixels left by the previous one.
    const auto check = [&](const char* what, bool ok) {
        if (!ok || rows != pixels)
            std::printf("  !! %s decoded wrongly\n", what);
        std::fill(rows.begin(), rows.end(), 0);
    };
    std::printf("\ndecode of libpng's file (a foreign PNG, one stream)\n");
    bool par = false, ok = true;
    const double tPng = BestSeconds(3, [&] { ok = LibpngDecode(foreign, rows, false); });
    check("libpng", ok);
    std::printf("  %-34s %8.1f x memcpy\n", "libpng, 4 MB reads, 64-row bands", tPng / tCopy);
    const double tPngNoCrc = BestSeconds(3, [&] { ok = LibpngDecode(foreign, rows, true); });
    check("libpng without CRC", ok);
    std::printf("  %-34s %8.1f x memcpy  %5.2f x libpng\n", "libpng, CRC errors ignored", tPngNoCrc / tCopy, tPng / tPngNoCrc);
#if KRL_HAVE_SPNG
    const double tSpng = BestSeconds(3, [&] { ok = SpngDecode(foreign, rows); });
    check("libspng", ok);
    std::printf("  %-34s %8.1f x memcpy  %5.2f x libpng\n", "libspng, progressive rows", tSpng / tCopy, tPng / tSpng);
#endif
    // Requiring !par makes the check fail if the decoder took the parallel path, so this line
    // cannot show the wrong engine's time.
    const double tSerial = BestSeconds(3, [&] { ok = EngineDecode(foreign, rows, 1, true, &par) && !par; });
    check("serial engine", ok);
    std::printf("  %-34s %8.1f x memcpy  %5.2f x libpng\n", "serial engine (zlib, 4 MB reads)", tSerial / tCopy,
                tPng / tSerial);

    std::printf("\ndecode of the parallel deflater's file (with its row index)\n");
    // Turning the index off forces the serial path on a file that carries one, which separates the
    // effect of the file from that of the threads.
    const double tOwnSerial = BestSeconds(3, [&] { ok = EngineDecode(own, rows, 1, false, &par) && !par; });
    check("serial engine on own", ok);
    std::printf("  %-34s %8.1f x memcpy  %5.2f x libpng on the foreign file\n", "serial engine, index ignored",
                tOwnSerial / tCopy, tPng / tOwnSerial);
    for (unsigned threads : counts) {
        // par must hold even for one thread, so that row shows the parallel path on a single
        // thread and not the serial engine. The comparison is with libpng on the foreign file,
        // which holds the same pixels in another stream.
        const double t = BestSeconds(3, [&] { ok = EngineDecode(own, rows, threads, true, &par) && par; });
        check("parallel engine", ok);
        std::printf("  parallel inflate, %2u thread%s         %8.1f x memcpy  %5.2f x libpng on the foreign file\n",
                    threads, threads == 1 ? " " : "s", t / tCopy, tPng / t);
    }
    std::remove(foreign.c_str());
    std::remove(own.c_str());
    return 0;
}
