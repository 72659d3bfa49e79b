// Writes the seed corpora of both fuzz targets: <dir>/open/ holds the files as they are,
// <dir>/open-save/ the same files behind edit headers (none, pixel edits, a changed width, a
// failing write, a stop request).
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_targets.h"
#include "krlgen.h"
#include "seeds.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
        return 2;
    }
    namespace fs = std::filesystem;
    const fs::path root = argv[1];
    fs::create_directories(root / "open");
    fs::create_directories(root / "open-save");
    struct Header {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    const std::vector<Header> headers = {
        {"plain", krlfuzz::PlainHeader()},
        {"pixels", {2 << 5, 0, 0, 0, 5, 0xFF, 0, 0, 9, 0x01}},
        {"wider", {1, 0}},
        {"write-fault", {0, 1}},
        {"stop", {0, 3}},
    };
    for (const krlfuzz::Seed& seed : krlfuzz::SeedFiles()) {
        if (!krlgen::WriteFile((root / "open" / (seed.name + ".krl")).string(), seed.file))
            return 1;
        for (const Header& h : headers) {
            std::vector<uint8_t> input = h.bytes;
            input.insert(input.end(), seed.file.begin(), seed.file.end());
            if (!krlgen::WriteFile((root / "open-save" / (seed.name + "-" + h.name + ".bin")).string(), input))
                return 1;
        }
    }
    return 0;
}
