// The image writers' output of whole rows: gathering writes that put every byte where it lies.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "image_file.h"
#include "test_support.h"

namespace {

using krltest::TempDir;

// Rows handed over where they lie reach the file exactly, in order, whatever their length
// and number (more than one gathering write takes), mixed with bytes put in between.
TEST(BlockOutput, RowsGoOutExactlyWhereverTheyLie) {
    TempDir dir;
    const std::string path = dir.File("out.bin");
#ifdef _WIN32
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_BINARY, 0600);
#else
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
#endif
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> want;
    {
        krl::BlockOutput out(fd);
        uint32_t seed = 7;
        const auto put = [&](size_t rowBytes, size_t count) {
            std::vector<std::vector<uint8_t>> rows(count, std::vector<uint8_t>(rowBytes));
            std::vector<const uint8_t*> at;
            for (auto& row : rows) {
                for (uint8_t& b : row)
                    b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
                want.insert(want.end(), row.begin(), row.end());
                at.push_back(row.data());
            }
            ASSERT_TRUE(out.PutRows(at, rowBytes).ok());
        };
        const uint8_t head[] = {'h', 'e', 'a', 'd'};
        ASSERT_TRUE(out.Put(head).ok());
        want.insert(want.end(), head, head + 4);
        put(41240, 730);  // a band of wide rows, in place
        put(4, 5000);     // rows too short for a block in one call: gathered
        put(2048, 3000);  // more rows than one call takes, each call a block
        put(100000, 3);   // a short band
        put(1, 1);
        ASSERT_TRUE(out.Flush().ok());
        EXPECT_EQ(out.count(), want.size());
    }
    ::close(fd);
    EXPECT_TRUE(krlgen::ReadFile(path) == want);
}

} // namespace
