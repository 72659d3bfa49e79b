// libFuzzer target: open, edit the image, save (with a fault), open what was saved.
#include <cstdio>
#include <cstdlib>

#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string problem = krlfuzz::RunOpenSave({data, size});
    if (!problem.empty()) {
        std::fprintf(stderr, "krl_fuzz_open_save: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
