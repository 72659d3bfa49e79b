// What a module registers, read from its PIMI record: the real module's record, and every cut
// or inconsistent one refused.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "hostlib/registration.h"
#include "tests/support/test_support.h"

namespace {

// Feeds both tests from the real module's PIMI resource: one reads its fields, the other spoils
// copies of it and expects a refusal with a text. The bytes are copied into a vector so that a
// test can change them.
std::vector<uint8_t> ModulePimi() {
    const auto bytes = krltest::TheModule().Resource("PIMI", 1);
    return {bytes.begin(), bytes.end()};
}

TEST(Registration, TheModulesRecordParses) {
    const auto r = krl::ParseRegistration(ModulePimi());
    ASSERT_TRUE(r) << r.status().text();
    EXPECT_EQ(r->leadingWord, 3);
    EXPECT_EQ(r->name, "Kinorelle");
    EXPECT_EQ(r->typeInfoSize, 66);
    EXPECT_TRUE(r->canRead);
    EXPECT_FALSE(r->canWrite);
    EXPECT_TRUE(r->canWriteIfRead);
    // Writing counts as supported although canWrite is false, because canWriteIfRead is enough.
    EXPECT_TRUE(r->Writes());
    EXPECT_TRUE(r->SupportsMode(3));
    EXPECT_FALSE(r->SupportsMode(1));
    EXPECT_EQ(r->maxChannels[3], 4);
    ASSERT_EQ(r->types.size(), 1u);
    EXPECT_EQ(r->types[0].type, "Kino");
    EXPECT_EQ(r->types[0].creator, "SqNc");
    EXPECT_EQ(r->extensions, std::vector<std::string>{"KRL"});
    // Matching ignores case and takes the extension with or without its dot, but needs the whole
    // of it: .kr and .krlx fail below.
    for (const char* ext : {".krl", "KRL", ".Krl", "krl"})
        EXPECT_TRUE(r->HandlesExtension(ext)) << ext;
    for (const char* ext : {".krlx", ".kr", "", ".png"})
        EXPECT_FALSE(r->HandlesExtension(ext)) << ext;
}

TEST(Registration, CutOrInconsistentRecordsAreRefused) {
    const std::vector<uint8_t> good = ModulePimi();
    // The sum is 94, so the loop tries lengths 0 to 93.
    const size_t needed = 12 + 70 + 8 + 4; // up to the end of the one extension
    for (size_t n = 0; n < needed; ++n) {
        const auto r = krl::ParseRegistration(std::span(good.data(), n));
        EXPECT_FALSE(r) << n;
        EXPECT_FALSE(r.status().text().empty());
    }
    // Sets both 16-bit counts, low byte first, at offsets 28 and 30: 30000 (0x7530) is stored as
    // 30 75.
    auto withCounts = [&](int16_t types, int16_t extensions) {
        std::vector<uint8_t> r = good;
        r[12 + 16] = static_cast<uint8_t>(types);
        r[12 + 17] = static_cast<uint8_t>(static_cast<uint16_t>(types) >> 8);
        r[12 + 18] = static_cast<uint8_t>(extensions);
        r[12 + 19] = static_cast<uint8_t>(static_cast<uint16_t>(extensions) >> 8);
        return r;
    };
    // Negative counts, and counts too large for the record: 30000 types of 8 bytes would need
    // 240000.
    for (const auto& [t, e] : {std::pair<int16_t, int16_t>{-1, 1}, {1, -1}, {30000, 1}, {1, 2000}, {40, 40}}) {
        EXPECT_FALSE(krl::ParseRegistration(withCounts(t, e))) << t << " " << e;
    }
    std::vector<uint8_t> noName = good;
    // Byte 2 follows the two-byte leading word; zero there leaves the name empty.
    noName[2] = 0;
    const auto unnamed = krl::ParseRegistration(noName);
    EXPECT_FALSE(unnamed);
    EXPECT_EQ(unnamed.status().text(), "registration record has no format name");
}

} // namespace
