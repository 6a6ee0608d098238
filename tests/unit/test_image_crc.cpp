// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "lib/image/crc.h"
#include "tests/support/fw_images.h"

namespace {

const uint8_t kDigits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

// The table is the compiler's: nothing is built at run time.
static_assert(crc32_table[0] == 0u && crc32_table[1] == 0x77073096u && crc32_table[128] == 0xEDB88320u &&
              crc32_table[255] == 0x2D02EF8Du);

TEST(Crc32, StandardCheckValuesAndTable) {
    EXPECT_EQ(crc32_calc(kDigits, 9), 0xCBF43926u);
    EXPECT_EQ(crc32_calc(kDigits, 0), 0u);
}

// Threads making their first calls at once get the same right answer.
TEST(Crc32, FirstCallsFromSeveralThreads) {
    std::vector<uint32_t> got(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&got, i] { got[i] = crc32_calc(kDigits, 9); });
    for (std::thread& t : threads) t.join();
    for (uint32_t crc : got) EXPECT_EQ(crc, 0xCBF43926u);
}

TEST(Crc32, MatchesReferenceOverManyLengths) {
    std::vector<uint8_t> data(70000);
    uint32_t x = 7;
    for (auto& b : data) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);
    for (uint32_t n : {1u, 2u, 7u, 255u, 256u, 4097u, 65535u, 65536u, 70000u}) {
        EXPECT_EQ(crc32_calc(data.data(), n), testsupport::ref_crc32(data.data(), n)) << n;
    }
}

TEST(Sum8, WrapsAndStartsFromZero) {
    const uint8_t ff02[] = {0xFF, 0x02};
    EXPECT_EQ(sum8(ff02, 2), 0x01);
    EXPECT_EQ(sum8(ff02, 0), 0);
    std::vector<uint8_t> ones(257, 1);
    EXPECT_EQ(sum8(ones.data(), 257), 1);  // neither inverted nor negated
    EXPECT_EQ(sum8(kDigits, 9), testsupport::ref_sum8(kDigits, 9));
}

}  // namespace
