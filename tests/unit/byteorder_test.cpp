/*
 * Checks that each put_ helper writes 16- and 32-bit values low byte first for le and high byte
 * first for be, and that the matching get_ reads the same value back.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "byteorder.h"

TEST(ByteOrder, FieldsHaveTheSameBytesOnEveryProcessor)
{
    uint8_t b[4];
    put_le16(b, 0x1234);
    EXPECT_EQ(0, memcmp(b, "\x34\x12", 2));
    EXPECT_EQ(0x1234, get_le16(b));
    put_be16(b, 0x1234);
    EXPECT_EQ(0, memcmp(b, "\x12\x34", 2));
    EXPECT_EQ(0x1234, get_be16(b));
    put_le32(b, 0x89ABCDEFu);
    EXPECT_EQ(0, memcmp(b, "\xEF\xCD\xAB\x89", 4));
    EXPECT_EQ(0x89ABCDEFu, get_le32(b));
    put_be32(b, 0x89ABCDEFu);
    EXPECT_EQ(0, memcmp(b, "\x89\xAB\xCD\xEF", 4));
    EXPECT_EQ(0x89ABCDEFu, get_be32(b));
}
