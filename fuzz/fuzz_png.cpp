// libFuzzer target: the codec's PNG reader on its indexed and serial paths, against libpng.
#include <cstdio>
#include <cstdlib>

#include "fuzz_png_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string problem = krlfuzz::RunPngRead({data, size});
    if (!problem.empty()) {
        std::fprintf(stderr, "krl_fuzz_png: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
