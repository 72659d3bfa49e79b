// The modules of a plug-in folder: which files are modules, the folders searched in order, and
// the module a host picks (for a file's extension, or the first that reads).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "hostlib/catalog.h"
#include "hostlib/registration.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using krltest::TempDir;

TEST(Discovery, ModuleFilesEndInQpiInEitherCase) {
    TempDir dir;
    for (const char* name : {"b.QPI", "a.qpi", "c.Qpi", "d.qpix", "e.txt", "qpi"})
        krlgen::WriteFile(dir.File(name), {1});
    fs::create_directory(dir.File("folder.QPI"));
    std::vector<std::string> names;
    for (const auto& p : krl::ModuleFiles(dir.path()))
        names.push_back(p.filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"a.qpi", "b.QPI", "c.Qpi"}));

    const krl::PluginEntry bogus = krl::LoadPlugin(dir.File("a.qpi"));
    EXPECT_FALSE(bogus.usable());
    EXPECT_EQ(bogus.status.text().rfind("not a loadable format module (", 0), 0u) << bogus.status.text();
}

// The explicit folder wins, then the host's variable when set and non-empty, then its defaults;
// a host without a variable goes straight to its defaults.
TEST(Discovery, TheSearchTakesTheExplicitFolderThenTheVariableThenTheDefaults) {
    const char* variable = "KRL_CATALOG_TEST_FOLDER";
    const std::vector<fs::path> defaults{"/a/plugins", "/b/plugins"};
    ::unsetenv(variable);
    EXPECT_EQ(krl::PluginFolders({std::string("/p"), variable, defaults}), std::vector<fs::path>{"/p"});
    EXPECT_EQ(krl::PluginFolders({std::nullopt, variable, defaults}), defaults);
    ::setenv(variable, "", 1);
    EXPECT_EQ(krl::PluginFolders({std::nullopt, variable, defaults}), defaults) << "an empty variable names nothing";
    ::setenv(variable, "/env", 1);
    EXPECT_EQ(krl::PluginFolders({std::nullopt, variable, defaults}), std::vector<fs::path>{"/env"});
    EXPECT_EQ(krl::PluginFolders({std::string("/p"), variable, defaults}), std::vector<fs::path>{"/p"});
    EXPECT_EQ(krl::PluginFolders({std::nullopt, "", defaults}), defaults);
    ::unsetenv(variable);
}

// A folder of one file that is no module and a copy of the real module: the catalog loads the
// first folder that exists, picks the module by extension and for reading, and says why it
// passed over the other.
TEST(Catalog, PicksTheUsableModuleAndSaysWhyItPassedOverTheRest) {
    TempDir dir;
    fs::create_directory(dir.File("plugins"));
    krlgen::WriteFile(dir.File("plugins/a.QPI"), {1, 2, 3});
    fs::copy_file(krltest::ModuleUnderTestPath(), dir.File("plugins/b.QPI"));

    const krl::Catalog catalog = krl::Catalog::Load({dir.File("missing"), dir.File("plugins"), dir.File("later")});
    EXPECT_EQ(catalog.folder(), fs::path(dir.File("plugins")).lexically_normal().string());
    ASSERT_EQ(catalog.entries().size(), 2u);

    const krl::PluginEntry* reader = catalog.FirstReader();
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->path.filename(), "b.QPI");
    EXPECT_EQ(catalog.ForFile("x.KRL", false), reader);
    EXPECT_EQ(catalog.ForFile("dir/x.krl", true), reader) << "the module writes what it opened";
    EXPECT_EQ(catalog.ForFile("x.png", false), nullptr);
    EXPECT_EQ(catalog.ForFile("x", false), nullptr);
    const std::string passedOver = catalog.Unreadable();
    EXPECT_EQ(passedOver.rfind("a.QPI: not a loadable format module (", 0), 0u) << passedOver;
    EXPECT_EQ(passedOver.find("b.QPI"), std::string::npos) << passedOver;

    fs::remove(dir.File("plugins/b.QPI"));
    const krl::Catalog none = krl::Catalog::Load({dir.File("plugins")});
    EXPECT_EQ(none.FirstReader(), nullptr);
    EXPECT_EQ(none.ForFile("x.krl", false), nullptr);
    EXPECT_EQ(none.Unreadable().rfind("a.QPI: not a loadable format module (", 0), 0u) << none.Unreadable();

    const krl::Catalog nowhere = krl::Catalog::Load({dir.File("missing"), dir.File("gone")});
    EXPECT_TRUE(nowhere.entries().empty());
    EXPECT_EQ(nowhere.FirstReader(), nullptr);
    EXPECT_EQ(nowhere.folder(), "(no plug-in folder: looked in " + fs::path(dir.File("missing")).lexically_normal().string() +
                                    ", " + fs::path(dir.File("gone")).lexically_normal().string() + ")");
}

} // namespace
