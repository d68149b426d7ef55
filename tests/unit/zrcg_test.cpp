/*
 * Checks the five-byte zrcg header. zrcg_pack writes it in front of the payload and returns the
 * total length. zrcg_parse_head validates magic, version bits and the header sum before reporting
 * that length.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "zrcg.h"

TEST(Zrcg, PackBuildsTheHeaderBeforeThePayload)
{
    std::array<uint8_t, ZRCG_MAX_LEN> msg{};
    EXPECT_EQ(5, zrcg_pack(msg.data(), 0, 0));
    EXPECT_EQ((std::vector<uint8_t>{0xAE, 0x51, 0x00, 0x00, 0xFF}),
              std::vector<uint8_t>(msg.begin(), msg.begin() + 5));

    EXPECT_EQ(21, zrcg_pack(msg.data(), 16, 0));
    EXPECT_EQ(0x51, msg[1]);
    EXPECT_EQ(0x01, msg[2]);
    EXPECT_EQ(21, zrcg_get_len(msg.data()));
    EXPECT_EQ(16, zrcg_get_payload_len(msg.data()));

    EXPECT_EQ(1425, zrcg_pack(msg.data(), 1420, 2));
    EXPECT_EQ(2, msg[3]);
    EXPECT_EQ(1420, zrcg_get_payload_len(msg.data()));
}

TEST(Zrcg, PackRefusesWhatItCannotDescribe)
{
    std::vector<uint8_t> msg(4096);
    EXPECT_EQ(0, zrcg_pack(nullptr, 10, 0));
    // Totals are capped at 0xFFF: 4090 + 5 = 4095 fits, but 4091 + 5 = 4096 does not, so 0 is
    // returned.
    EXPECT_EQ(0xFFF, zrcg_pack(msg.data(), 4090, 0));
    EXPECT_EQ(0, zrcg_pack(msg.data(), 4091, 0));
}

TEST(Zrcg, ParseHeadChecksMagicVersionAndSum)
{
    std::array<uint8_t, 64> msg{};
    ASSERT_EQ(35, zrcg_pack(msg.data(), 30, 5));
    uint16_t len = 0;
    EXPECT_EQ(0, zrcg_parse_head(msg.data(), &len));
    EXPECT_EQ(35, len);

    // Offset 20 lies in the 30-byte payload after the 5-byte header, which the sum does not cover.
    msg[20] ^= 0xFF;  // the payload is not covered
    EXPECT_EQ(0, zrcg_parse_head(msg.data(), &len));

    struct Case {
        const char *what;
        int offset;
        uint8_t value;
    };
    const Case bad[] = {
        {"magic", 0, 0xAF},
        {"version bits, sum kept right", 1, static_cast<uint8_t>(msg[1] + 1)},
        {"sum", 4, static_cast<uint8_t>(msg[4] + 1)},
        {"type, sum not updated", 3, 6},
    };
    for (const Case &c : bad) {
        std::array<uint8_t, 64> m = msg;
        m[c.offset] = c.value;
        // For the version case the sum is recomputed, so only the version check can reject it.
        if (c.offset == 1)
            m[4] = zrcg_sum8(m.data());
        // len is cleared first and must still be 0 afterwards, so a rejected header reports no
        // length.
        len = 0;
        EXPECT_EQ(-1, zrcg_parse_head(m.data(), &len)) << c.what;
        EXPECT_EQ(0, len) << c.what;
    }
}
