/*
 * Checks KeyChecksum against fixed values over a byte string and over two added words, and checks
 * that it starts at zero.
 */
#include "image/KeyChecksum.h"

#include <gtest/gtest.h>

using mirelo::KeyChecksum;

TEST(KeyChecksum, MatchesTheCheckValues) {
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(KeyChecksum::OfBytes(digits, sizeof digits), 0xBCDD);

    KeyChecksum words;
    words.AddWord(0x1234);
    words.AddWord(0xABCD);
    EXPECT_EQ(words.Value(), 0xDD58);
    EXPECT_EQ(KeyChecksum().Value(), 0);
}
