/*
 * Tests the zrlink frame layer. zrlink_pack builds a full version-4 frame around a payload already
 * placed after the header. zrlink_verify checks full frames and zrlink_verify41 checks version-2
 * short frames. zrlink_extract finds a frame in a byte stream and reports how many bytes to skip.
 * make_frame and make_short_frame build the inputs, while verify and extract capture what each
 * call prints to stderr so diagnostics are compared exactly.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "zrlink.h"

using Bytes = std::vector<uint8_t>;

namespace {

Bytes make_frame(const Bytes &payload, uint8_t type = 0, uint16_t seq = 1, uint8_t src = 16,
                 uint8_t dst = 7)
{
    // Copies the payload to just after the header, lets zrlink_pack fill the header and CRCs in
    // place, and trims to the returned length. A payload too large to pack leaves an empty frame.
    Bytes buf(ZRLINK_MAX_LEN);
    std::copy(payload.begin(), payload.end(), buf.begin() + ZRLINK_HEAD_LEN);
    uint16_t len = zrlink_pack(buf.data(), static_cast<uint16_t>(payload.size()), type, seq, src, dst);
    buf.resize(len);
    return buf;
}

// A version-2 frame with a correct CRC over its body.
Bytes make_short_frame(const Bytes &body)
{
    uint16_t len = static_cast<uint16_t>(ZRLINK_SHORT_HEAD_LEN + body.size());
    // The length counts the whole frame, 5 header bytes plus body. Its low two bits sit at the top
    // of byte 1 beside the version and the rest in byte 2. For example, 9 bytes give byte 1 = 0x40
    // | version and byte 2 = 2.
    Bytes f = {ZRLINK_MAGIC, static_cast<uint8_t>(((len & 3) << 6) | ZRLINK_SHORT_VER),
               static_cast<uint8_t>(len >> 2), 0, 0};
    f.insert(f.end(), body.begin(), body.end());
    uint16_t crc = zrlink_crc16(body.data(), static_cast<uint16_t>(body.size()));
    // The body CRC16 is stored low byte first in bytes 3 and 4.
    f[3] = static_cast<uint8_t>(crc);
    f[4] = static_cast<uint8_t>(crc >> 8);
    return f;
}

Bytes ascii(const char *s)
{
    // Bytes of the string without its terminating NUL.
    return Bytes(s, s + strlen(s));
}

struct Verdict {
    int result;
    std::string message;
};

Verdict verify(int (*verifier)(const uint8_t *), const Bytes &frame)
{
    testing::internal::CaptureStderr();
    int r = verifier(frame.data());
    return {r, testing::internal::GetCapturedStderr()};
}

struct Extracted {
    int result;
    uint16_t consumed;
    std::string message;
};

Extracted extract(const Bytes &buf, uint8_t *out)
{
    // Preset to 0xFFFF so a call that leaves consumed unset shows up in the comparison.
    uint16_t consumed = 0xFFFF;
    testing::internal::CaptureStderr();
    int r = zrlink_extract(buf.data(), static_cast<uint16_t>(buf.size()), out, &consumed);
    return {r, consumed, testing::internal::GetCapturedStderr()};
}

}  // namespace

TEST(ZrlinkCrc, CheckValues)
{
    Bytes digits = ascii("123456789");
    EXPECT_EQ(0x6F91, zrlink_crc16(digits.data(), 9));
    EXPECT_EQ(0xFFFF, zrlink_crc16(digits.data(), 0));
    EXPECT_EQ(0xAFF19057u, zrlink_crc32(digits.data(), 9));
    EXPECT_EQ(0xC2091428u, zrlink_crc32(digits.data(), 4));
    EXPECT_EQ(0xFFFFFFFFu, zrlink_crc32(digits.data(), 0));
}

TEST(ZrlinkCrc, ShortLastWordCountsAsZeroPadded)
{
    Bytes padded = ascii("12345");
    padded.resize(8, 0);
    // For lengths 5 to 7 the CRC32 equals that of the same bytes zero-filled to 8. Zero bytes that
    // only complete the last four-byte word therefore do not change the result.
    for (uint32_t len = 5; len < 8; len++) {
        Bytes data(padded.begin(), padded.begin() + len);
        EXPECT_EQ(zrlink_crc32(padded.data(), 8), zrlink_crc32(data.data(), len)) << len;
    }
}

TEST(ZrlinkPack, EmptyFrameBytes)
{
    Bytes frame(ZRLINK_MAX_LEN, 0xAA);
    EXPECT_EQ(16, zrlink_pack(frame.data(), 0, 0, 1, 16, 7));
    frame.resize(16);
    // Byte 1 is (16 & 3) << 6 plus version 4, and byte 2 is 16 >> 2 = 4. Then come type 0, src
    // 0x10 and dst 7, and seq 1 low byte first at bytes 8 and 9. The header CRC16 sits at bytes 10
    // and 11, and 0xFFFFFFFF is the CRC32 of no payload.
    EXPECT_EQ((Bytes{0xfe, 0x04, 0x04, 0x00, 0x10, 0x07, 0x00, 0x00, 0x01, 0x00, 0x99, 0xd2,
                     0xff, 0xff, 0xff, 0xff}),
              frame);
    EXPECT_EQ(16, zrlink_get_len(frame.data()));
    EXPECT_EQ(0, zrlink_get_payload_len(frame.data()));
}

TEST(ZrlinkPack, LengthLimits)
{
    Bytes frame(ZRLINK_MAX_LEN);
    EXPECT_EQ(0, zrlink_pack(nullptr, 4, 0, 1, 16, 7));
    // 1007 is the largest payload: 12 header bytes + 1007 + 4 CRC bytes = 1023, the largest 10-bit
    // length.
    EXPECT_EQ(1023, zrlink_pack(frame.data(), 1007, 1, 0xBEEF, 13, 16));
    EXPECT_EQ(1023, zrlink_get_len(frame.data()));
    EXPECT_EQ(1007, zrlink_get_payload_len(frame.data()));
    EXPECT_EQ(1, zrlink_verify(frame.data()));
    // 1008 would wrap the 10-bit length to 0: nothing is built.
    EXPECT_EQ(0, zrlink_pack(frame.data(), 1008, 0, 1, 16, 7));
}

TEST(ZrlinkVerify, ValidAndDamagedFrames)
{
    const Bytes good = make_frame({0x01, 0xB1, 1, 2, 3, 4, 5}, 1, 0x1234, 13, 16);
    struct Case {
        const char *what;
        int offset;
        uint8_t value;
        int result;
        const char *message;
    };
    // Header fields are caught by the CRC16 and payload-side bytes by the CRC32. A wrong magic or
    // version is reported with both bytes in hex instead. 0x84 keeps version 4 but changes the
    // length's low bits from 3 to 2, so 23 becomes 22 and only the CRC16 notices.
    const Case cases[] = {
        {"untouched", -1, 0, 1, ""},
        {"payload byte", 18, 0x55, 0, "\ncrc 32 error\n"},
        {"last payload byte", 22, 0x55, 0, "\ncrc 32 error\n"},
        {"type", 3, 0, 0, "\ncrc 16 error\n"},
        {"dst", 5, 7, 0, "\ncrc 16 error\n"},
        {"seq", 9, 0, 0, "\ncrc 16 error\n"},
        {"length, version kept", 1, 0x84, 0, "\ncrc 16 error\n"},
        {"magic", 0, 0xFD, 0, "error pmsg->magic 0xfd, pmsg->ver 0x04\n"},
        {"version 3", 1, 0xC3, 0, "error pmsg->magic 0xfe, pmsg->ver 0x03\n"},
    };
    for (const Case &c : cases) {
        Bytes f = good;
        if (c.offset >= 0)
            f[c.offset] = c.value;
        Verdict v = verify(zrlink_verify, f);
        EXPECT_EQ(c.result, v.result) << c.what;
        EXPECT_EQ(c.message, v.message) << c.what;
    }
}

TEST(ZrlinkVerify, ShortFramesAreNotFullFrames)
{
    const Bytes shortf = make_short_frame({9, 8, 7, 2, 5, 6, 7, 8, 9, 10, 11, 12});
    // A short frame is refused by the full-frame check even with a correct body CRC.
    Verdict v = verify(zrlink_verify, shortf);
    EXPECT_EQ(0, v.result);
    EXPECT_EQ("error pmsg->magic 0xfe, pmsg->ver 0x02\n", v.message);
}

TEST(ZrlinkVerify, HeaderWithLengthBelowSixteenIsRejectedWithoutReadingOn)
{
    // A correct header CRC over a length of 10: exactly 16 bytes exist.
    Bytes f = make_frame({});
    // The length 10 is split across bytes 1 and 2 as in make_short_frame. The CRC16 is recomputed
    // over bytes 0 to 9, so only the length is wrong.
    f[1] = static_cast<uint8_t>((10 & 3) << 6 | ZRLINK_VER);
    f[2] = 10 >> 2;
    uint16_t crc = zrlink_crc16(f.data(), 10);
    f[10] = static_cast<uint8_t>(crc);
    f[11] = static_cast<uint8_t>(crc >> 8);
    EXPECT_EQ(0, verify(zrlink_verify, f).result);
}

TEST(ZrlinkVerify41, ChecksTheBodyOfShortFramesOnly)
{
    const Bytes shortf = make_short_frame({0x11, 0x22, 0x33, 0x02});
    struct Case {
        const char *what;
        Bytes frame;
        int result;
        const char *message;
    };
    Bytes damaged = shortf;
    // damaged flips one body bit at offset 6. empty_len claims a length of 0, less than its own
    // 5-byte header, which is refused without any message.
    damaged[6] ^= 1;
    Bytes empty_len = shortf;
    empty_len[1] = ZRLINK_SHORT_VER;
    empty_len[2] = 0;
    const Case cases[] = {
        {"valid", shortf, 1, ""},
        {"damaged body", damaged, 0, "\n41 crc 16 error,\n"},
        {"full frame", make_frame({1, 2}), 0, "error pmsg41->magic 0xfe, pmsg41->ver 0x04\n"},
        {"no magic", Bytes{0x00, 0x42, 0x02, 0, 0, 0, 0, 0, 0}, 0,
         "error pmsg41->magic 0x00, pmsg41->ver 0x02\n"},
        {"length shorter than its header", empty_len, 0, ""},
    };
    for (const Case &c : cases) {
        Verdict v = verify(zrlink_verify41, c.frame);
        EXPECT_EQ(c.result, v.result) << c.what;
        EXPECT_EQ(c.message, v.message) << c.what;
    }
}

TEST(ZrlinkExtract, ConsumedCounts)
{
    const Bytes frame = make_frame({0x03, 0x10, 0xAA, 0xBB, 0xCC});  // 21 bytes
    // bad_crc flips offset 20, the last of the four CRC32 bytes of this 12 + 5 + 4 byte frame.
    Bytes bad_crc = frame;
    bad_crc[20] ^= 0xFF;
    Bytes garbage_then_frame = {0x00, 0x01, 0x02};
    garbage_then_frame.insert(garbage_then_frame.end(), frame.begin(), frame.end());
    // A magic byte whose length field asks for 1023 bytes, then a real frame.
    Bytes long_claim = {0x11, 0xFE, 0xC4, 0xFF};
    // Worked: 0xC4 >> 6 = 3 and 0xFF << 2 = 1020, so the field asks for 1023 bytes while only 25
    // exist.
    long_claim.insert(long_claim.end(), frame.begin(), frame.end());
    Bytes truncated(frame.begin(), frame.end() - 1);
    // tail_magic ends in a magic byte with no length bytes after it, which is reported as msg_len
    // 0.
    Bytes tail_magic(30, 0x00);
    tail_magic[29] = 0xFE;

    struct Case {
        const char *what;
        Bytes buf;
        int result;
        uint16_t consumed;
        const char *message;
    };
    // A buffer under 16 bytes, or one without magic, is consumed whole. A frame that does not fit
    // or fails its CRC stops consumption right after its magic byte, so the next call resyncs
    // there. A good frame consumes the garbage before it plus itself.
    const Case cases[] = {
        {"15 bytes", Bytes(15, 0xFE), -1, 15, "buf_size 15\n"},
        {"no magic", Bytes(40, 0x5A), -1, 40, "zrlink verify error\n"},
        {"frame alone", frame, 0, 21, ""},
        {"3 garbage bytes first", garbage_then_frame, 0, 24, ""},
        {"magic announcing too much", long_claim, -1, 2, "msg_len 1023 ,buf_size 25, i 1\n"},
        {"truncated frame", truncated, -1, 1, "msg_len 21 ,buf_size 20, i 0\n"},
        {"magic as last byte", tail_magic, -1, 30, "msg_len 0 ,buf_size 30, i 29\n"},
        {"damaged payload CRC", bad_crc, -1, 1, "\ncrc 32 error\nzrlink verify error\n"},
    };
    for (const Case &c : cases) {
        std::array<uint8_t, ZRLINK_MAX_LEN> out;
        // Prefilled with 0x77 to see whether a failing call wrote to it.
        out.fill(0x77);
        Extracted e = extract(c.buf, out.data());
        EXPECT_EQ(c.result, e.result) << c.what;
        EXPECT_EQ(c.consumed, e.consumed) << c.what;
        EXPECT_EQ(c.message, e.message) << c.what;
        if (c.result == 0) {
            EXPECT_TRUE(std::equal(frame.begin(), frame.end(), out.begin())) << c.what;
        } else if (c.consumed == c.buf.size()) {
            EXPECT_EQ(0x77, out[0]) << c.what << ": output touched";
        }
    }
}

// The relays' walk: extract, advance by what was consumed, until nothing is left.
TEST(ZrlinkExtract, RoundTripThroughGarbage)
{
    // A fixed seed keeps the 20 random streams reproducible.
    std::mt19937 rng(20261212);
    auto byte = [&rng] { return static_cast<uint8_t>(rng()); };
    for (int round = 0; round < 20; round++) {
        std::vector<Bytes> sent;
        Bytes stream;
        while (stream.size() < 40000) {
            size_t junk = rng() % 40;
            for (size_t k = 0; k < junk; k++)
                stream.push_back(k % 7 == 0 ? ZRLINK_MAGIC : byte());
            // One payload in three has the maximum size; the rest are under 300 bytes.
            Bytes payload(rng() % 3 == 0 ? ZRLINK_MAX_PAYLOAD : rng() % 300);
            for (uint8_t &b : payload)
                b = byte();
            sent.push_back(make_frame(payload, byte() % 3, static_cast<uint16_t>(rng()), byte(), byte()));
            stream.insert(stream.end(), sent.back().begin(), sent.back().end());
        }
        std::vector<Bytes> got;
        // pos and remain fit uint16_t. Growth stops once 40000 is reached, and the last step adds
        // at most 39 junk bytes and one 1023-byte frame, well under 65536.
        uint16_t pos = 0;
        uint16_t remain = static_cast<uint16_t>(stream.size());
        // Captured only to keep the many rejection messages out of the test output.
        testing::internal::CaptureStderr();
        while (remain > 0) {
            std::array<uint8_t, ZRLINK_MAX_LEN> out;
            uint16_t consumed = 0;
            if (zrlink_extract(stream.data() + pos, remain, out.data(), &consumed) == 0)
                got.emplace_back(out.begin(), out.begin() + zrlink_get_len(out.data()));
            // Each call must consume at least one byte and no more than is left, or the walk could
            // stall or run past the stream.
            ASSERT_GT(consumed, 0);
            ASSERT_LE(consumed, remain);
            pos = static_cast<uint16_t>(pos + consumed);
            remain = static_cast<uint16_t>(remain - consumed);
        }
        testing::internal::GetCapturedStderr();
        // Every sent frame must come back in order, with no extra frame made from junk.
        EXPECT_EQ(sent, got) << "round " << round;
    }
}
