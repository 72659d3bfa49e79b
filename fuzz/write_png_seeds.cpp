// Writes the PNG reader's seed corpus into <dir>.
#include <cstdio>
#include <filesystem>

#include "fuzz_png_target.h"
#include "tools/krlgen.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <dir>\n", argv[0]);
        return 2;
    }
    // Missing parent folders are made too and an existing folder is accepted. The first seed that
    // fails to write ends the run with 1, after earlier ones.
    std::filesystem::create_directories(argv[1]);
    for (const krlfuzz::PngSeed& seed : krlfuzz::PngSeedFiles())
        if (!krlgen::WriteFile((std::filesystem::path(argv[1]) / (seed.name + ".png")).string(), seed.file))
            return 1;
    return 0;
}
