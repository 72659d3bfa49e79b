// The seed corpus: one small valid file per geometry class, from the generator, and files at
// the 16-bit edges of the frame width and the image width.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace krlfuzz {

struct Seed {
    std::string name;
    std::vector<uint8_t> file;
    bool whole; // the file holds every frame: it opens to the end
};

// The seeds for the column height this build gives the module (krlref::kLinesPerColumn).
std::vector<Seed> SeedFiles();

} // namespace krlfuzz
