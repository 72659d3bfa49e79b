// For the CI's checks between the builds: whether a PNG, decoded to 8-bit RGBA by the system's
// imaging component, holds exactly the pixels of a PAM that krlhost wrote (RGB_ALPHA, 8 bits).
// Exit 0 when they match; 1 with the first difference on standard error.
#include <initguid.h>

#include <wincodec.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tools/krlgen.h"

// Takes the expected size from the PAM's header, has WIC decode the PNG's first frame to the same
// RGBA byte order, and compares the two pixel blocks byte by byte. The header must be parsed
// first, since it sizes the buffer for the decoded pixels. A wrong argument count exits with 2, an
// unusable file with 1.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: krl_png_matches_pam IMAGE.png IMAGE.pam\n");
        return 2;
    }
    const std::vector<uint8_t> pam = krlgen::ReadFile(argv[2]);
    const std::string text(pam.begin(), pam.end());
    int width = 0, height = 0;
    if (std::sscanf(text.c_str(), "P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\n", &width, &height) != 2 ||
        text.find("ENDHDR\n") == std::string::npos) {
        std::fprintf(stderr, "%s: not an 8-bit RGBA PAM\n", argv[2]);
        return 1;
    }
    // The 7 is the length of ENDHDR and its newline, so start is the offset of the first pixel
    // byte.
    const size_t start = text.find("ENDHDR\n") + 7;
    const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;

    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IWICImagingFactory* factory = nullptr;
    IWICBitmapDecoder* decoder = nullptr;
    IWICBitmapFrameDecode* frame = nullptr;
    IWICFormatConverter* converter = nullptr;
    // With -1 the count includes the terminating null, so path has room for the second call to
    // write it.
    const int n = ::MultiByteToWideChar(CP_ACP, 0, argv[1], -1, nullptr, 0);
    std::wstring path(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, argv[1], -1, path.data(), n);
    UINT w = 0, h = 0;
    std::vector<uint8_t> pixels(bytes);
    // The chain stops at the first failure, so no step uses an interface that was not obtained.
    // The sizes are compared before CopyPixels because the buffer has the PAM's size: 24 bytes for
    // 3 x 2.
    const bool decoded =
        SUCCEEDED(::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                     reinterpret_cast<void**>(&factory))) &&
        SUCCEEDED(factory->CreateDecoderFromFilename(path.c_str(), nullptr, GENERIC_READ, WICDecodeMetadataCacheOnDemand,
                                                     &decoder)) &&
        SUCCEEDED(decoder->GetFrame(0, &frame)) && SUCCEEDED(factory->CreateFormatConverter(&converter)) &&
        SUCCEEDED(converter->Initialize(frame, GUID_WICPixelFormat32bppRGBA, WICBitmapDitherTypeNone, nullptr, 0,
                                        WICBitmapPaletteTypeCustom)) &&
        SUCCEEDED(converter->GetSize(&w, &h)) && static_cast<int>(w) == width && static_cast<int>(h) == height &&
        SUCCEEDED(converter->CopyPixels(nullptr, w * 4, static_cast<UINT>(bytes), pixels.data()));
    if (!decoded) {
        std::fprintf(stderr, "%s: not decoded, or not %d x %d pixels\n", argv[1], width, height);
        return 1;
    }
    // Equality here keeps pam[start + i] inside the file in the loop below.
    if (pam.size() != start + bytes) {
        std::fprintf(stderr, "%s: %zu bytes of pixels, not %zu\n", argv[2], pam.size() - start, bytes);
        return 1;
    }
    for (size_t i = 0; i < bytes; ++i)
        if (pixels[i] != pam[start + i]) {
            // Four bytes make a pixel: with w = 10, byte 57 lies in pixel 14, column 4 of row 1.
            std::fprintf(stderr, "%s and %s differ at pixel (%zu, %zu)\n", argv[1], argv[2], i / 4 % w, i / 4 / w);
            return 1;
        }
    return 0;
}
