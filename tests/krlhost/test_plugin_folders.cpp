// Where krlhost looks for its modules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "krlhost/command.h"

namespace {

namespace fs = std::filesystem;

TEST(Discovery, KrlhostTakesItsOptionThenItsVariableThenBesideItselfAndInstalled) {
    // The explicit folder wins, then the environment, then beside the program and installed.
    EXPECT_EQ(krlhost::KrlhostPluginFolders("/x/bin", std::string("/p")), std::vector<fs::path>{"/p"});
    ::setenv("KRLHOST_PLUGINS", "/env", 1);
    EXPECT_EQ(krlhost::KrlhostPluginFolders("/x/bin", std::nullopt), std::vector<fs::path>{"/env"});
    ::unsetenv("KRLHOST_PLUGINS");
    EXPECT_EQ(krlhost::KrlhostPluginFolders("/x/bin", std::nullopt),
              (std::vector<fs::path>{"/x/bin/plugins", "/x/bin/../lib/krlhost/plugins"}));
}

} // namespace
