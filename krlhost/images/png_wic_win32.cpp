// PNG on Windows through the system's own imaging component (WIC): a reader that copies rows
// out of the system's PNG decoder a band at a time and lays them out as the libpng reader
// does, and a writer that hands the system's PNG encoder a band at a time over a stream on the
// caller's descriptor. The document chunk is read from the decoder's metadata blocks; it is
// written where the encoder takes a metadata block of its own, and the writer says when not.
#include <initguid.h> // defines the WIC GUIDs used below in this unit

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <wincodec.h>
#include <wincodecsdk.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

#include "image_file.h"
#include "system_error.h"

namespace krl {

namespace {

// Rows go to and from the codec in bands of about this many bytes (at least one row).
constexpr size_t kBandBytes = size_t{4} << 20;

// ---- COM plumbing ----

// An owned reference to a COM object.
template <class T>
class ComRef {
public:
    ComRef() = default;
    ~ComRef() { Reset(); }
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // For the out-parameter of a call that hands over a new reference.
    T** Receive() {
        Reset();
        return &p_;
    }
    HRESULT QueryFrom(IUnknown* from) {
        return from->QueryInterface(__uuidof(T), reinterpret_cast<void**>(Receive()));
    }
    void Reset() {
        if (p_ != nullptr)
            p_->Release();
        p_ = nullptr;
    }

private:
    T* p_ = nullptr;
};

// COM is entered once per process, by the first PNG, in the multithreaded apartment, and left
// by the process's exit.
Status EnterCom() {
    static const HRESULT entered = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // Another part of the process may have chosen a single-threaded apartment; COM works there too.
    if (FAILED(entered) && entered != RPC_E_CHANGED_MODE)
        return Status::Failed("the system's imaging component cannot start (COM error " +
                              SystemErrorText(static_cast<unsigned long>(entered)) + ")");
    return {};
}

std::string HresultText(HRESULT hr) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    const std::string text = SystemErrorText(static_cast<unsigned long>(hr));
    // Codes of the imaging component have no text of the system's: the number alone.
    return text.empty() || text.rfind("error ", 0) == 0 ? code : text + ", " + code;
}

Status Factory(ComRef<IWICImagingFactory>& factory) {
    if (Status s = EnterCom(); !s.ok())
        return s;
    const HRESULT hr = ::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                          IID_IWICImagingFactory, reinterpret_cast<void**>(factory.Receive()));
    if (FAILED(hr))
        return Status::Failed("the system's imaging component is not available (" + HresultText(hr) + ")");
    return {};
}

std::wstring Wide(const std::string& path) {
    const int n = ::MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
    std::wstring wide(n > 0 ? static_cast<size_t>(n) : 1, L'\0');
    if (n > 0)
        ::MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide.data(), n);
    wide.resize(wide.size() - 1);
    return wide;
}

// ---- PNG chunk framing ----

uint32_t Be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
void PutBe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

constexpr std::array<uint32_t, 256> kCrcTable = [] {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}();

// The CRC of a chunk: over its type and data.
uint32_t ChunkCrc(std::span<const uint8_t> typeAndData) {
    uint32_t c = 0xFFFFFFFFu;
    for (uint8_t b : typeAndData)
        c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// A whole chunk: length, type, data, CRC.
std::vector<uint8_t> MakeChunk(const char* type, std::span<const uint8_t> data) {
    std::vector<uint8_t> chunk(12 + data.size());
    PutBe32(chunk.data(), static_cast<uint32_t>(data.size()));
    std::memcpy(chunk.data() + 4, type, 4);
    std::copy(data.begin(), data.end(), chunk.begin() + 8);
    PutBe32(chunk.data() + 8 + data.size(), ChunkCrc(std::span<const uint8_t>(chunk.data() + 4, 4 + data.size())));
    return chunk;
}

// Reads bytes at an offset of a file; false on a short read.
using ReadAt = bool (*)(void* file, uint64_t offset, uint8_t* out, size_t n);

bool ReadAtStdio(void* file, uint64_t offset, uint8_t* out, size_t n) {
    auto* f = static_cast<std::FILE*>(file);
    return ::_fseeki64(f, static_cast<__int64>(offset), SEEK_SET) == 0 && std::fread(out, 1, n, f) == n;
}

bool ReadAtDescriptor(void* file, uint64_t offset, uint8_t* out, size_t n) {
    const int fd = *static_cast<int*>(file);
    if (::_lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) < 0)
        return false;
    while (n > 0) {
        const int got = ::_read(fd, out, static_cast<unsigned>(std::min<size_t>(n, 1u << 30)));
        if (got <= 0)
            return false;
        out += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

struct ChunkAt {
    uint64_t offset = 0; // of its length field
    uint32_t length = 0;
    char type[5] = {};
};

enum class WalkEnd { iend, cut, damaged };

// Walks the chunk headers from the signature to IEND, a seek per chunk, calling visit for each
// (IEND included); visit returns false to stop the walk early (then iend is reported).
template <class Visit>
WalkEnd WalkChunks(ReadAt read, void* file, Visit visit) {
    uint8_t head[8];
    for (uint64_t at = 8;; at += uint64_t{12} + Be32(head)) {
        if (!read(file, at, head, 8))
            return WalkEnd::cut;
        ChunkAt chunk;
        chunk.offset = at;
        chunk.length = Be32(head);
        std::memcpy(chunk.type, head + 4, 4);
        if (chunk.length > 0x7FFFFFFFu)
            return WalkEnd::damaged;
        // The chunk's CRC is its last byte: a chunk cut inside ends the walk.
        uint8_t last;
        if (!read(file, at + 11 + chunk.length, &last, 1))
            return WalkEnd::cut;
        if (!visit(chunk))
            return WalkEnd::iend;
        if (std::memcmp(chunk.type, "IEND", 4) == 0)
            return WalkEnd::iend;
    }
}

// ---- The system's pixel layouts ----

// A WIC pixel format the PNG decoder may hand out, and where its red, green, blue and alpha
// samples sit in a pixel (-1: absent). Samples of 16 bits are little-endian, as the libpng
// reader leaves them for the host.
struct NativeLayout {
    const GUID* format;
    int bitsPerPixel;
    int sampleBits;
    bool indexed;
    std::array<int, 4> rgba;
};

const NativeLayout kNativeLayouts[] = {
    {&GUID_WICPixelFormat1bppIndexed, 1, 1, true, {0, 0, 0, -1}},
    {&GUID_WICPixelFormat2bppIndexed, 2, 2, true, {0, 0, 0, -1}},
    {&GUID_WICPixelFormat4bppIndexed, 4, 4, true, {0, 0, 0, -1}},
    {&GUID_WICPixelFormat8bppIndexed, 8, 8, true, {0, 0, 0, -1}},
    {&GUID_WICPixelFormatBlackWhite, 1, 1, false, {0, 0, 0, -1}},
    {&GUID_WICPixelFormat2bppGray, 2, 2, false, {0, 0, 0, -1}},
    {&GUID_WICPixelFormat4bppGray, 4, 4, false, {0, 0, 0, -1}},
    {&GUID_WICPixelFormat8bppGray, 8, 8, false, {0, 0, 0, -1}},
    {&GUID_WICPixelFormat16bppGray, 16, 16, false, {0, 0, 0, -1}},
    {&GUID_WICPixelFormat24bppBGR, 24, 8, false, {2, 1, 0, -1}},
    {&GUID_WICPixelFormat24bppRGB, 24, 8, false, {0, 1, 2, -1}},
    {&GUID_WICPixelFormat32bppBGRA, 32, 8, false, {2, 1, 0, 3}},
    {&GUID_WICPixelFormat32bppRGBA, 32, 8, false, {0, 1, 2, 3}},
    {&GUID_WICPixelFormat48bppRGB, 48, 16, false, {0, 1, 2, -1}},
    {&GUID_WICPixelFormat48bppBGR, 48, 16, false, {2, 1, 0, -1}},
    {&GUID_WICPixelFormat64bppRGBA, 64, 16, false, {0, 1, 2, 3}},
    {&GUID_WICPixelFormat64bppBGRA, 64, 16, false, {2, 1, 0, 3}},
};

const NativeLayout* FindLayout(const GUID& format) {
    for (const NativeLayout& l : kNativeLayouts)
        if (IsEqualGUID(*l.format, format))
            return &l;
    return nullptr;
}

// ---- Reading ----

// The fields of IHDR, read from the file itself: the system's decoder names the layout it hands
// out, which may be wider than the file's (grey and alpha comes as RGBA), and the host reports
// the file's own.
struct PngHeader {
    uint32_t width = 0, height = 0;
    uint8_t bitDepth = 0, colorType = 0, interlace = 0;
};

bool ValidDepth(uint8_t colorType, uint8_t depth) {
    switch (colorType) {
    case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6: return depth == 8 || depth == 16;
    default: return false;
    }
}

class WicPngReader final : public RowReader {
public:
    const char* formatName() const override { return "PNG"; }
    ~WicPngReader() override {
        if (file_ != nullptr)
            std::fclose(file_);
    }

    Status Open(const std::string& path) {
        file_ = std::fopen(path.c_str(), "rb");
        if (file_ == nullptr)
            return Status::Failed(ErrnoText());
        if (Status s = ReadHeader(); !s.ok())
            return s;
        TakeTransparentValue();
        if (Status s = Factory(factory_); !s.ok())
            return s;
        if (Status s = OpenDecoder(path); !s.ok())
            return s;
        TakeChunks();
        return {};
    }

    Status SeekRow(int32 y) override {
        // The decoder copies any rectangle: no row needs reading to get to y.
        if (y < 0 || y > header_.height)
            return Status::Failed("read past the last row");
        next_ = y;
        return {};
    }

    Status CheckEnd() override {
        // Every row came out of the decoder; what follows them must reach IEND within the file.
        const WalkEnd end = WalkChunks(&ReadAtStdio, file_, [](const ChunkAt&) { return true; });
        if (end == WalkEnd::cut)
            return Status::Failed("the PNG file ends too early");
        if (end == WalkEnd::damaged)
            return Status::Failed("damaged PNG: a chunk length is out of range");
        return {};
    }

protected:
    Status ReadNextRow(uint8_t* row) override {
        if (next_ < bandTop_ || next_ >= bandTop_ + bandRows_)
            if (Status s = FillBand(next_); !s.ok())
                return s;
        Narrow(band_.data() + static_cast<size_t>(next_ - bandTop_) * nativeStride_, row);
        return {};
    }

    Status Rewind() override {
        next_ = 0;
        return {};
    }

private:
    Status ReadHeader() {
        uint8_t head[33];
        if (std::fread(head, 1, sizeof head, file_) != sizeof head)
            return Status::Failed("the PNG file ends too early");
        if (Be32(head + 8) != 13 || std::memcmp(head + 12, "IHDR", 4) != 0)
            return Status::Failed("damaged PNG: IHDR is not the first chunk");
        if (ChunkCrc(std::span<const uint8_t>(head + 12, 17)) != Be32(head + 29))
            return Status::Failed("damaged PNG: IHDR: CRC error");
        png_.width = Be32(head + 16);
        png_.height = Be32(head + 20);
        png_.bitDepth = head[24];
        png_.colorType = head[25];
        png_.interlace = head[28];
        if (std::string why = DimensionProblem(png_.width, png_.height); !why.empty())
            return Status::Failed(why);
        if (!ValidDepth(png_.colorType, png_.bitDepth) || head[26] != 0 || head[27] != 0 || png_.interlace > 1)
            return Status::Failed("damaged PNG: IHDR: invalid bit depth, colour type or method");
        // As the libpng reader describes the file (image_file.h: mode, depth, channels).
        header_ = PngImageHeader(png_.width, png_.height, png_.bitDepth, png_.colorType);
        return {};
    }

    // Why the decoder failed: a file cut short is said as such, anything else is damage.
    Status DecoderFailure(const char* step, HRESULT hr) {
        // The system's decoder may hold the whole image (Wine's does), so a large one can fail
        // for want of memory in this 32-bit process without being damaged.
        if (hr == E_OUTOFMEMORY)
            return Status::Failed("the system's PNG decoder has not enough memory for an image of " +
                                  std::to_string(png_.width) + " x " + std::to_string(png_.height) + " pixels");
        if (WalkChunks(&ReadAtStdio, file_, [](const ChunkAt&) { return true; }) == WalkEnd::cut)
            return Status::Failed("the PNG file ends too early");
        return Status::Failed(std::string("damaged PNG: the system's PNG decoder ") + step + " (" + HresultText(hr) + ")");
    }

    Status OpenDecoder(const std::string& path) {
        HRESULT hr = factory_->CreateStream(stream_.Receive());
        if (SUCCEEDED(hr))
            hr = stream_->InitializeFromFilename(Wide(path).c_str(), GENERIC_READ);
        if (FAILED(hr))
            return Status::Failed("cannot read the file (" + HresultText(hr) + ")");
        hr = factory_->CreateDecoder(GUID_ContainerFormatPng, nullptr, decoder_.Receive());
        if (FAILED(hr))
            return Status::Failed("the system has no PNG decoder (" + HresultText(hr) + ")");
        hr = decoder_->Initialize(stream_.get(), WICDecodeMetadataCacheOnDemand);
        if (SUCCEEDED(hr))
            hr = decoder_->GetFrame(0, frame_.Receive());
        if (FAILED(hr))
            return DecoderFailure("refused it", hr);
        UINT width = 0, height = 0;
        WICPixelFormatGUID format{};
        if (FAILED(hr = frame_->GetSize(&width, &height)) || FAILED(hr = frame_->GetPixelFormat(&format)))
            return DecoderFailure("cannot describe it", hr);
        native_ = FindLayout(format);
        // The decoder's rows must carry the file's samples unscaled, or they are not the rows
        // the libpng reader gives. Grey with a transparent value may come as indices into a grey
        // palette with that value transparent: the indices are the grey samples.
        const bool anyIndexing = png_.colorType == 0 && colours_.transparent;
        const bool fits = native_ != nullptr && width == png_.width && height == png_.height &&
                          native_->sampleBits == png_.bitDepth &&
                          (anyIndexing || native_->indexed == (png_.colorType == 3)) &&
                          ((png_.colorType & 4) == 0 || native_->rgba[3] >= 0);
        if (!fits)
            return Status::Failed("unexpected row layout");
        nativeStride_ = (static_cast<size_t>(width) * static_cast<size_t>(native_->bitsPerPixel) + 7) / 8;
        bandCapacity_ = static_cast<int32>(std::clamp<size_t>(kBandBytes / nativeStride_, 1, height));
        if (png_.colorType == 3)
            TakePalette();
        return {};
    }

    // The grey or RGB value a tRNS chunk marks transparent: the system's decoder turns it into
    // an alpha channel, which the file does not have.
    void TakeTransparentValue() {
        if (png_.colorType != 0 && png_.colorType != 2)
            return;
        WalkChunks(&ReadAtStdio, file_, [this](const ChunkAt& c) {
            if (std::memcmp(c.type, "IDAT", 4) == 0)
                return false;
            const size_t values = png_.colorType == 0 ? 1 : 3;
            uint8_t data[6];
            if (std::memcmp(c.type, "tRNS", 4) == 0 && c.length == 2 * values &&
                ReadAtStdio(file_, c.offset + 8, data, c.length)) {
                std::array<uint16_t, 3> value{};
                for (size_t i = 0; i < values; ++i)
                    value[i] = static_cast<uint16_t>(data[2 * i] << 8 | data[2 * i + 1]);
                colours_.transparent = value;
            }
            return true;
        });
    }

    void TakePalette() {
        ComRef<IWICPalette> palette;
        UINT count = 0;
        if (FAILED(factory_->CreatePalette(palette.Receive())) || FAILED(frame_->CopyPalette(palette.get())) ||
            FAILED(palette->GetColorCount(&count)) || count == 0 || count > 256)
            return;
        std::vector<WICColor> argb(count);
        UINT got = 0;
        if (FAILED(palette->GetColors(count, argb.data(), &got)))
            return;
        for (UINT i = 0; i < got; ++i)
            colours_.palette.push_back({static_cast<uint8_t>(argb[i] >> 16), static_cast<uint8_t>(argb[i] >> 8),
                                        static_cast<uint8_t>(argb[i]), static_cast<uint8_t>(argb[i] >> 24)});
    }

    // The document chunk among the decoder's metadata blocks: a chunk the decoder does not
    // know comes whole (length, type, data, CRC) as an "unknown" block.
    void TakeChunks() {
        ComRef<IWICMetadataBlockReader> blocks;
        UINT count = 0;
        if (FAILED(blocks.QueryFrom(frame_.get())) || FAILED(blocks->GetCount(&count)))
            return;
        for (UINT i = 0; i < count; ++i) {
            ComRef<IWICMetadataReader> reader;
            GUID format{};
            if (FAILED(blocks->GetReaderByIndex(i, reader.Receive())) || FAILED(reader->GetMetadataFormat(&format)) ||
                !IsEqualGUID(format, GUID_MetadataFormatUnknown))
                continue;
            PROPVARIANT schema, id, value;
            ::PropVariantInit(&schema);
            ::PropVariantInit(&id);
            ::PropVariantInit(&value);
            if (SUCCEEDED(reader->GetValueByIndex(0, &schema, &id, &value)) && value.vt == VT_BLOB)
                TakeChunk(std::span<const uint8_t>(value.blob.pBlobData, value.blob.cbSize));
            ::PropVariantClear(&schema);
            ::PropVariantClear(&id);
            ::PropVariantClear(&value);
        }
    }

    void TakeChunk(std::span<const uint8_t> chunk) {
        if (chunk.size() < 12 || std::memcmp(chunk.data() + 4, kDocumentChunkName, 4) != 0 ||
            Be32(chunk.data()) != chunk.size() - 12)
            return;
        const bool checksumRight = ChunkCrc(chunk.subspan(4, chunk.size() - 8)) == Be32(chunk.data() + chunk.size() - 4);
        chunks_.Take(chunk.subspan(8, chunk.size() - 12), checksumRight);
    }

    Status FillBand(int32 top) {
        const int32 rows = std::min(bandCapacity_, header_.height - top);
        band_.resize(nativeStride_ * static_cast<size_t>(bandCapacity_));
        const WICRect rect{0, top, header_.width, rows};
        const HRESULT hr = frame_->CopyPixels(&rect, static_cast<UINT>(nativeStride_),
                                              static_cast<UINT>(nativeStride_ * static_cast<size_t>(rows)), band_.data());
        if (FAILED(hr)) {
            bandRows_ = 0;
            return DecoderFailure("cannot give its rows", hr);
        }
        bandTop_ = top;
        bandRows_ = rows;
        return {};
    }

    // One of the decoder's rows into the host's layout: the file's channels, one byte a sample
    // up to 8 bits, two (little-endian) at 16.
    void Narrow(const uint8_t* in, uint8_t* out) const {
        const size_t width = static_cast<size_t>(header_.width);
        const int bits = native_->sampleBits;
        if (bits < 8) {
            const int mask = (1 << bits) - 1;
            for (size_t x = 0; x < width; ++x) {
                const size_t bit = x * static_cast<size_t>(bits);
                out[x] = static_cast<uint8_t>(in[bit / 8] >> (8 - bits - static_cast<int>(bit % 8)) & mask);
            }
            return;
        }
        // The file's channels, in its order: grey (or index), grey and alpha, RGB, RGBA.
        static const int kGrey[] = {0}, kGreyAlpha[] = {0, 3}, kRgb[] = {0, 1, 2}, kRgba[] = {0, 1, 2, 3};
        const int* picks = header_.planes == 1 ? kGrey : header_.planes == 2 ? kGreyAlpha : header_.planes == 3 ? kRgb : kRgba;
        const size_t sample = static_cast<size_t>(bits / 8);
        const size_t inPixel = static_cast<size_t>(native_->bitsPerPixel / 8);
        const size_t planes = static_cast<size_t>(header_.planes);
        size_t from[4];
        for (size_t p = 0; p < planes; ++p)
            from[p] = static_cast<size_t>(native_->rgba[static_cast<size_t>(picks[p])]) * sample;
        for (size_t x = 0; x < width; ++x, in += inPixel)
            for (size_t p = 0; p < planes; ++p) {
                *out++ = in[from[p]];
                if (sample == 2)
                    *out++ = in[from[p] + 1];
            }
    }

    std::FILE* file_ = nullptr;
    PngHeader png_;
    ComRef<IWICImagingFactory> factory_;
    ComRef<IWICStream> stream_;
    ComRef<IWICBitmapDecoder> decoder_;
    ComRef<IWICBitmapFrameDecode> frame_;
    const NativeLayout* native_ = nullptr;
    size_t nativeStride_ = 0;
    int32 bandCapacity_ = 1;
    std::vector<uint8_t> band_;
    int32 bandTop_ = 0, bandRows_ = 0;
};

// ---- Writing ----

// The caller's descriptor as the COM stream the encoder writes to. It lives inside the writer
// and outlives the encoder, so its count of references only has to be kept, not acted on.
class DescriptorStream final : public IStream {
public:
    explicit DescriptorStream(int fd) : fd_(fd) {}
    // The C runtime's errno of the first failed write, 0 when none failed.
    int writeError() const { return writeError_; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ISequentialStream) || IsEqualIID(iid, IID_IStream)) {
            *out = static_cast<IStream*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override { return --references_; }

    HRESULT STDMETHODCALLTYPE Read(void* into, ULONG n, ULONG* got) override {
        const int r = ::_read(fd_, into, n);
        if (got != nullptr)
            *got = r > 0 ? static_cast<ULONG>(r) : 0;
        return r < 0 ? STG_E_READFAULT : static_cast<ULONG>(r) == n ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Write(const void* from, ULONG n, ULONG* written) override {
        const auto* bytes = static_cast<const uint8_t*>(from);
        ULONG done = 0;
        while (done < n) {
            const int w = ::_write(fd_, bytes + done, n - done);
            if (w <= 0) {
                if (writeError_ == 0)
                    writeError_ = w < 0 ? errno : ENOSPC;
                break;
            }
            done += static_cast<ULONG>(w);
        }
        if (written != nullptr)
            *written = done;
        return done == n ? S_OK : writeError_ == ENOSPC ? STG_E_MEDIUMFULL : STG_E_WRITEFAULT;
    }
    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* now) override {
        const int whence = origin == STREAM_SEEK_SET ? SEEK_SET : origin == STREAM_SEEK_CUR ? SEEK_CUR : SEEK_END;
        const __int64 at = ::_lseeki64(fd_, move.QuadPart, whence);
        if (at < 0)
            return STG_E_INVALIDFUNCTION;
        if (now != nullptr)
            now->QuadPart = static_cast<ULONGLONG>(at);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER size) override {
        return ::_chsize_s(fd_, static_cast<__int64>(size.QuadPart)) == 0 ? S_OK : STG_E_MEDIUMFULL;
    }
    HRESULT STDMETHODCALLTYPE Stat(STATSTG* stat, DWORD) override {
        std::memset(stat, 0, sizeof *stat);
        stat->type = STGTY_STREAM;
        const __int64 size = ::_filelengthi64(fd_);
        if (size < 0)
            return STG_E_ACCESSDENIED;
        stat->cbSize.QuadPart = static_cast<ULONGLONG>(size);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Revert() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Clone(IStream** out) override {
        *out = nullptr;
        return E_NOTIMPL;
    }

private:
    int fd_;
    ULONG references_ = 1;
    int writeError_ = 0;
};

class WicPngWriter final : public RowWriter {
public:
    explicit WicPngWriter(int fd) : fd_(fd), stream_(fd) {}

    Status Start(const ImageHeader& header, const Document* doc) override {
        if (!header.IsRgba8())
            return Status::Failed("only RGBA images of 8 bits per channel are written");
        header_ = header;
        if (Status s = Factory(factory_); !s.ok())
            return s;
        HRESULT hr = factory_->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder_.Receive());
        if (FAILED(hr))
            return Status::Failed("the system has no PNG encoder (" + HresultText(hr) + ")");
        ComRef<IPropertyBag2> options;
        if (FAILED(hr = encoder_->Initialize(&stream_, WICBitmapEncoderNoCache)) ||
            FAILED(hr = encoder_->CreateNewFrame(frame_.Receive(), options.Receive())) ||
            FAILED(hr = frame_->Initialize(options.get())) ||
            FAILED(hr = frame_->SetSize(static_cast<UINT>(header.width), static_cast<UINT>(header.height))))
            return Failure("cannot start the image", hr);
        // The encoder answers with the layout it takes; the system's takes BGRA.
        WICPixelFormatGUID format = GUID_WICPixelFormat32bppRGBA;
        if (FAILED(hr = frame_->SetPixelFormat(&format)))
            return Failure("cannot take RGBA", hr);
        if (IsEqualGUID(format, GUID_WICPixelFormat32bppBGRA))
            swapRedBlue_ = true;
        else if (!IsEqualGUID(format, GUID_WICPixelFormat32bppRGBA))
            return Status::Failed("the system's PNG encoder takes no 8-bit RGBA");
        if (doc != nullptr) {
            chunk_ = EncodeDocumentChunk(*doc);
            chunkAttached_ = AttachChunk();
            if (!chunkAttached_)
                note_ = kNoChunkNote;
        }
        stride_ = header.RowBytes();
        bandCapacity_ = static_cast<int32>(std::clamp<size_t>(kBandBytes / stride_, 1, static_cast<size_t>(header.height)));
        band_.reserve(stride_ * static_cast<size_t>(bandCapacity_));
        return {};
    }

    Status WriteRow(const uint8_t* row) override {
        const size_t at = band_.size();
        band_.insert(band_.end(), row, row + stride_);
        if (swapRedBlue_)
            for (size_t i = at; i < band_.size(); i += 4)
                std::swap(band_[i], band_[i + 2]);
        return band_.size() >= stride_ * static_cast<size_t>(bandCapacity_) ? WriteBand() : Status();
    }

    Status Finish(const Document* doc) override {
        if (Status s = WriteBand(); !s.ok())
            return s;
        HRESULT hr;
        if (FAILED(hr = frame_->Commit()) || FAILED(hr = encoder_->Commit()))
            return Failure("cannot end the image", hr);
        frame_.Reset();
        encoder_.Reset();
        if (!chunkAttached_)
            return {};
        // The encoder took the chunk as a metadata block: it must be in the file as written,
        // where the final document replaces it (the nudge distances are known only now).
        return RewriteChunk(doc != nullptr ? EncodeDocumentChunk(*doc) : chunk_);
    }

    std::string DocumentNote() const override { return note_; }

private:
    static constexpr const char* kNoChunkNote =
        "the system's PNG encoder cannot store the Kinorelle document information (kiNo chunk)";

    Status Failure(const char* step, HRESULT hr) const {
        if (stream_.writeError() != 0)
            return Status::Failed(ErrnoText(stream_.writeError()));
        return Status::Failed(std::string("PNG encoder: ") + step + " (" + HresultText(hr) + ")");
    }

    // Hands the whole chunk to the encoder as an "unknown" metadata block, the form in which
    // the decoder gives a chunk it does not know; false where the encoder has no place for one.
    bool AttachChunk() {
        ComRef<IWICComponentFactory> components;
        ComRef<IWICMetadataBlockWriter> blocks;
        ComRef<IWICMetadataWriter> writer;
        if (FAILED(components.QueryFrom(factory_.get())) ||
            FAILED(blocks.QueryFrom(frame_.get())) ||
            FAILED(components->CreateMetadataWriter(GUID_MetadataFormatUnknown, nullptr, 0, writer.Receive())))
            return false;
        std::vector<uint8_t> whole = MakeChunk(kDocumentChunkName, chunk_);
        PROPVARIANT none, value;
        ::PropVariantInit(&none);
        ::PropVariantInit(&value);
        value.vt = VT_BLOB;
        value.blob.cbSize = static_cast<ULONG>(whole.size());
        value.blob.pBlobData = whole.data();
        return SUCCEEDED(writer->SetValue(&none, &none, &value)) && SUCCEEDED(blocks->AddWriter(writer.get()));
    }

    // Finds the chunk the encoder wrote and puts doc's data and its CRC in place; when the
    // file holds no such chunk after all, the document did not travel and the note says so.
    Status RewriteChunk(const std::vector<uint8_t>& data) {
        uint64_t at = 0;
        int fd = fd_;
        WalkChunks(&ReadAtDescriptor, &fd, [&](const ChunkAt& c) {
            if (std::memcmp(c.type, kDocumentChunkName, 4) != 0 || c.length != chunk_.size())
                return true;
            std::vector<uint8_t> stored(c.length);
            if (ReadAtDescriptor(&fd, c.offset + 8, stored.data(), stored.size()) && stored == chunk_)
                at = c.offset;
            return at == 0;
        });
        if (at == 0) {
            note_ = kNoChunkNote;
            return {};
        }
        const std::vector<uint8_t> whole = MakeChunk(kDocumentChunkName, data);
        if (::_lseeki64(fd_, static_cast<__int64>(at), SEEK_SET) < 0 ||
            ::_write(fd_, whole.data(), static_cast<unsigned>(whole.size())) != static_cast<int>(whole.size()))
            return Status::Failed(ErrnoText());
        return {};
    }

    Status WriteBand() {
        if (band_.empty())
            return {};
        const UINT rows = static_cast<UINT>(band_.size() / stride_);
        const HRESULT hr =
            frame_->WritePixels(rows, static_cast<UINT>(stride_), static_cast<UINT>(band_.size()), band_.data());
        band_.clear();
        return FAILED(hr) ? Failure("cannot take the rows", hr) : Status();
    }

    int fd_;
    DescriptorStream stream_; // before the encoder's references: destroyed after them
    ComRef<IWICImagingFactory> factory_;
    ComRef<IWICBitmapEncoder> encoder_;
    ComRef<IWICBitmapFrameEncode> frame_;
    ImageHeader header_;
    bool swapRedBlue_ = false;
    std::vector<uint8_t> chunk_;
    bool chunkAttached_ = false;
    std::string note_;
    size_t stride_ = 0;
    int32 bandCapacity_ = 1;
    std::vector<uint8_t> band_;
};

} // namespace

Expected<std::unique_ptr<RowReader>> OpenPngReader(const std::string& path, unsigned) {
    auto reader = std::make_unique<WicPngReader>();
    if (Status s = reader->Open(path); !s.ok())
        return s;
    return std::unique_ptr<RowReader>(std::move(reader));
}

std::unique_ptr<RowWriter> MakePngWriter(int fd, const PngOptions&) { return std::make_unique<WicPngWriter>(fd); }

} // namespace krl
