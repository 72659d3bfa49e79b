// The module's dynamic symbol table: exactly the names a host may use.
#include <cstdio>
#include <set>
#include <string>

#include "test_support.h"

namespace {

std::set<std::string> DefinedDynamicSymbols(const std::string& path) {
    std::set<std::string> names;
    const std::string command = "nm -D --defined-only '" + path + "'";
    std::FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr)
        return names;
    char line[512];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        char address[64], type[8], name[400];
        if (std::sscanf(line, "%63s %7s %399s", address, type, name) == 3)
            names.insert(name);
    }
    ::pclose(p);
    return names;
}

TEST(Exports, ExactlyTheModulesNames) {
    const std::string path = krltest::TheModule().path();
    EXPECT_TRUE(path.ends_with(".QPI"));
    EXPECT_FALSE(path.substr(path.rfind('/') + 1).starts_with("lib"));
    std::set<std::string> names = DefinedDynamicSymbols(path);
    // What the toolchain itself may add.
    for (const char* toolchain : {"_init", "_fini", "_edata", "_end", "__bss_start"})
        names.erase(toolchain);
    EXPECT_EQ(names, (std::set<std::string>{"ENTRYPOINT1", "ABOUTDLGPROC", "WEP", "KrlFindResource"}));
}

} // namespace
