// The seed corpus: one small valid file per geometry class, from the generator.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace krlfuzz {

struct Seed {
    std::string name;
    std::vector<uint8_t> file;
};

std::vector<Seed> SeedFiles();

} // namespace krlfuzz
