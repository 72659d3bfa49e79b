// Writes every resource of the module to DIR/<type>_<id>.bin, byte for byte as the module's
// definitions give it, so that the Windows resource script can take the custom records from
// the very same bytes as the Linux build. Runs at build time on the build machine.
#include <cstdio>
#include <string>

#include "resources/resources.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: krl_dump_resources DIR\n");
        return 2;
    }
    uint32_t count = 0;
    const ModuleResource* resources = ModuleResources(&count);
    for (uint32_t i = 0; i < count; ++i) {
        const ModuleResource& r = resources[i];
        const std::string path = std::string(argv[1]) + "/" + r.type + "_" + std::to_string(r.id) + ".bin";
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) {
            std::perror(path.c_str());
            return 1;
        }
        const bool ok = std::fwrite(r.bytes, 1, r.size, f) == r.size;
        if (std::fclose(f) != 0 || !ok) {
            std::fprintf(stderr, "krl_dump_resources: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
