// libFuzzer target: a whole open of arbitrary file bytes.
#include <cstdio>
#include <cstdlib>

#include "fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string problem = krlfuzz::RunOpen({data, size});
    if (!problem.empty()) {
        std::fprintf(stderr, "krl_fuzz_open: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
