// Writes the seed corpora of both fuzz targets of one build: <open dir> holds the files as
// they are, <open-save dir> the same files behind edit headers (none, pixel edits, a changed
// width, a failing write, a stop request).
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_targets.h"
#include "tools/krlgen.h"
#include "seeds.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <open dir> <open-save dir>\n", argv[0]);
        return 2;
    }
    namespace fs = std::filesystem;
    const fs::path open = argv[1], openSave = argv[2];
    fs::create_directories(open);
    fs::create_directories(openSave);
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
        if (!krlgen::WriteFile((open / (seed.name + ".krl")).string(), seed.file))
            return 1;
        for (const Header& h : headers) {
            std::vector<uint8_t> input = h.bytes;
            input.insert(input.end(), seed.file.begin(), seed.file.end());
            if (!krlgen::WriteFile((openSave / (seed.name + "-" + h.name + ".bin")).string(), input))
                return 1;
        }
    }
    return 0;
}
