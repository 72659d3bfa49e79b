// The body of the PNG reader's fuzz target, shared by its libFuzzer program and the replay
// test: the input is a PNG file, decoded by the codec's reader on its indexed and its serial
// path, on several thread counts and in bands of several sizes, and by libpng. Returns an
// empty string when every promise held, else the first broken one: every decode of ours gives
// the same answer (the same rows, or a refusal; a file damaged twice may be refused for either
// damage), and the same rows as libpng's when
// both accept the file. Memory faults are left to the sanitizers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace krlfuzz {

std::string RunPngRead(std::span<const uint8_t> file);

// Images past this many bytes of rows are not decoded (a fuzzing host's memory, not a fault).
constexpr uint64_t kPngRowsCap = 4 << 20;

struct PngSeed {
    std::string name;
    std::vector<uint8_t> file;
};

// Small PNGs: the codec's writer's (with and without the row index, one IDAT chunk and many,
// every filter, the colour types and depths it reads), and the same image data cut into small
// chunks as another writer might.
std::vector<PngSeed> PngSeedFiles();

} // namespace krlfuzz
