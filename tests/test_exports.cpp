// The module's dynamic symbol table: exactly the names a host may use.
#include <set>
#include <sstream>
#include <string>

#include "tests/support/program_run.h"
#include "tests/support/test_support.h"

namespace {

// Takes the third field of each line that nm prints and skips lines with fewer than three. If nm
// prints nothing the set is empty, and the comparison in the test fails.
std::set<std::string> DefinedDynamicSymbols(const std::string& path) {
    std::set<std::string> names;
    std::istringstream lines(krltest::RunProgram("nm", {"-D", "--defined-only", path}).out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (fields >> address >> type >> name)
            names.insert(name);
    }
    return names;
}

TEST(Exports, ExactlyTheModulesNames) {
    const std::string path = krltest::TheModule().path();
    // The host's file naming is checked too: the extension, and no "lib" prefix.
    EXPECT_TRUE(path.ends_with(".QPI"));
    EXPECT_FALSE(path.substr(path.rfind('/') + 1).starts_with("lib"));
    std::set<std::string> names = DefinedDynamicSymbols(path);
    // What the toolchain itself may add.
    for (const char* toolchain : {"_init", "_fini", "_edata", "_end", "__bss_start"})
        names.erase(toolchain);
    // Comparing whole sets catches a missing export as well as an extra one.
    EXPECT_EQ(names, (std::set<std::string>{"ENTRYPOINT1", "ABOUTDLGPROC", "WEP", "KrlFindResource"}));
}

} // namespace
