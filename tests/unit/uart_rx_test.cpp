// The reassembly buffer of the UART readers: whatever way a board's bytes
// are cut into reads, every packet that arrived whole comes out once, in
// arrival order, and what is not a packet costs only itself.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "uart_rx.h"
#include "zrlink.h"

namespace {

using bytes = std::vector<uint8_t>;

// A frame whose payload holds no magic byte: marker, then filler.
bytes frame(uint8_t marker, size_t payload_len = 20)
{
    bytes f(ZRLINK_MAX_LEN, 0);
    for (size_t i = 0; i < payload_len; i++)
        f[ZRLINK_HEAD_LEN + i] = static_cast<uint8_t>(i == 1 ? marker : 0x11 + i % 7);
    f.resize(zrlink_pack(f.data(), static_cast<uint16_t>(payload_len), 0, marker, 13, 8));
    return f;
}

bytes short_frame(uint8_t marker, size_t body_len = 4)
{
    uint16_t n = static_cast<uint16_t>(ZRLINK_SHORT_HEAD_LEN + body_len);
    bytes f(n, 0x21);
    f[n - 1] = marker;
    f[0] = ZRLINK_MAGIC;
    uint16_t word = static_cast<uint16_t>(n << 6 | ZRLINK_SHORT_VER);
    f[1] = static_cast<uint8_t>(word);
    f[2] = static_cast<uint8_t>(word >> 8);
    uint16_t crc = zrlink_crc16(f.data() + ZRLINK_SHORT_HEAD_LEN, static_cast<uint16_t>(body_len));
    f[3] = static_cast<uint8_t>(crc);
    f[4] = static_cast<uint8_t>(crc >> 8);
    return f;
}

bytes concat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// What came out of the buffer: the packets, and the faults by kind.
struct outcome {
    std::vector<bytes> packets;
    int bad_header = 0, damaged = 0, stale = 0;
};

class Feeder {
public:
    explicit Feeder(bool shorts) { uart_rx_init(&rx, shorts); }

    // Appends data as one read at now_us, then takes out all it can.
    void feed(const bytes &data, int64_t now_us)
    {
        size_t room = 0;
        uint8_t *at = uart_rx_room(&rx, &room);
        ASSERT_LE(data.size(), room);
        memcpy(at, data.data(), data.size());
        uart_rx_commit(&rx, data.size(), now_us);
        drain(now_us);
    }

    void drain(int64_t now_us)
    {
        struct uart_rx_packet pkt;
        for (;;) {
            switch (uart_rx_next(&rx, now_us, &pkt)) {
            case UART_RX_NONE:
                // What waits is never more than the rest of one packet.
                ASSERT_LT(rx.end - rx.start, ZRLINK_MAX_LEN);
                return;
            case UART_RX_PACKET:
                got.packets.emplace_back(pkt.data, pkt.data + pkt.len);
                break;
            case UART_RX_NOISE:
                break;
            case UART_RX_BAD_HEADER:
                got.bad_header++;
                break;
            case UART_RX_DAMAGED:
                got.damaged++;
                break;
            case UART_RX_STALE:
                got.stale++;
                break;
            }
        }
    }

    // The stream in reads of chunk bytes, all at the same instant.
    void feed_chunked(const bytes &data, size_t chunk, int64_t now_us = 0)
    {
        for (size_t at = 0; at < data.size(); at += chunk) {
            size_t n = std::min(chunk, data.size() - at);
            feed(bytes(data.begin() + at, data.begin() + at + n), now_us);
        }
    }

    struct uart_rx rx;
    outcome got;
};

TEST(UartRx, FrameSplitAtEveryPositionComesOutOnceAndInOrder)
{
    const bytes a = frame(1, 40), b = frame(2, 3), s = short_frame(3);
    for (bool shorts : {false, true}) {
        const bytes stream = shorts ? concat({a, s, b}) : concat({a, b});
        const std::vector<bytes> want = shorts ? std::vector<bytes>{a, s, b} : std::vector<bytes>{a, b};
        for (size_t cut = 1; cut < stream.size(); cut++) {
            SCOPED_TRACE("shorts " + std::to_string(shorts) + ", cut at " + std::to_string(cut));
            Feeder f(shorts);
            f.feed(bytes(stream.begin(), stream.begin() + cut), 0);
            f.feed(bytes(stream.begin() + cut, stream.end()), 1000);
            EXPECT_EQ(f.got.packets, want);
            EXPECT_EQ(f.got.bad_header + f.got.damaged + f.got.stale, 0);
        }
    }
}

TEST(UartRx, ReadsOfOneToSixteenBytesGiveTheSamePackets)
{
    // Garbage, longest and shortest packets, a packet right after another.
    const bytes big = frame(1, ZRLINK_MAX_PAYLOAD), empty = frame(2, 0), mid = frame(3, 300);
    const bytes s1 = short_frame(4), s2 = short_frame(5, 200);
    const bytes stream = concat({{0x00, 0x13, 0x42}, big, s1, empty, {0x77}, mid, s2, frame(6)});
    struct Case {
        bool shorts;
        std::vector<bytes> packets;
        int bad_header;
    };
    const Case cases[] = {
        {true, {big, s1, empty, mid, s2, frame(6)}, 0},
        // The flight controller's reader takes frames only.
        {false, {big, empty, mid, frame(6)}, 2},
    };
    for (const Case &c : cases) {
        for (size_t chunk = 1; chunk <= 16; chunk++) {
            SCOPED_TRACE("shorts " + std::to_string(c.shorts) + ", reads of " + std::to_string(chunk));
            Feeder f(c.shorts);
            f.feed_chunked(stream, chunk);
            EXPECT_EQ(f.got.packets, c.packets);
            EXPECT_EQ(f.got.bad_header, c.bad_header);
            EXPECT_EQ(f.got.damaged + f.got.stale, 0);
        }
    }
}

TEST(UartRx, StrayMagicOrDamagedPacketCostsOnlyItself)
{
    const bytes next = frame(9, 100);
    bytes bad_head = frame(1), bad_payload = frame(2), bad_short = short_frame(3);
    bad_head[8] ^= 0x01;
    bad_payload.back() ^= 0x01;
    bad_short.back() ^= 0x01;
    struct Case {
        const char *name;
        bytes before;
        bool shorts;
        int bad_header, damaged;
    };
    const Case cases[] = {
        // A version-4 header announcing the longest frame: its header CRC
        // rejects it long before 1023 bytes have come.
        {"stray magic, version 4", {0xFE, 0xC4, 0xFF, 0x00}, true, 0, 1},
        // A short frame's header has no CRC: it is judged once the 40 bytes
        // it announces are in, still before the frame behind is whole.
        {"stray magic, version 2, rc", {0xFE, 0x02, 0x0A}, true, 0, 1},
        {"stray magic, version 2, fc", {0xFE, 0x02, 0x0A}, false, 1, 0},
        {"stray magic, other version", {0xFE, 0x05, 0x00}, true, 1, 0},
        {"length below a header", {0xFE, 0x84, 0x02}, true, 1, 0},
        {"header CRC", bad_head, true, 0, 1},
        {"payload CRC", bad_payload, false, 0, 1},
        {"short frame CRC", bad_short, true, 0, 1},
    };
    for (const Case &c : cases) {
        for (size_t chunk : {size_t{1}, size_t{7}, size_t{512}}) {
            SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(chunk));
            Feeder f(c.shorts);
            f.feed_chunked(concat({c.before, next}), chunk);
            EXPECT_EQ(f.got.packets, std::vector<bytes>{next});
            EXPECT_EQ(f.got.bad_header, c.bad_header);
            EXPECT_EQ(f.got.damaged, c.damaged);
            EXPECT_EQ(f.got.stale, 0);
        }
    }
}

TEST(UartRx, PartialPacketGoesStaleOnlyAfterItsBytesStop)
{
    const bytes late = frame(1, 100), next = frame(2);
    Feeder f(true);
    f.feed(bytes(late.begin(), late.begin() + 20), 0);
    f.drain(UART_RX_STALE_US - 1);
    EXPECT_EQ(f.got.stale, 0);
    EXPECT_EQ(uart_rx_wait_us(&f.rx, UART_RX_STALE_US - 1), 1);
    f.drain(UART_RX_STALE_US);
    EXPECT_EQ(f.got.stale, 1);
    EXPECT_EQ(uart_rx_wait_us(&f.rx, UART_RX_STALE_US), -1) << "the stale frame's bytes still held";
    // Its rest comes too late: skipped, and the next frame still arrives.
    f.feed(concat({bytes(late.begin() + 20, late.end()), next}), 2 * UART_RX_STALE_US);
    EXPECT_EQ(f.got.packets, std::vector<bytes>{next});
    EXPECT_EQ(f.got.stale + f.got.damaged + f.got.bad_header, 1);

    // A frame whose bytes keep coming, however slowly, is never stale.
    Feeder slow(false);
    int64_t now = 0;
    for (uint8_t byte : late) {
        slow.feed({byte}, now);
        now += UART_RX_STALE_US - 1;
    }
    EXPECT_EQ(slow.got.packets, std::vector<bytes>{late});
    EXPECT_EQ(slow.got.stale, 0);
}

TEST(UartRx, BufferStaysBoundedWhateverThePeerSends)
{
    bytes long_shorts; // short-frame headers that each announce 1023 bytes
    for (int i = 0; i < 1000; i++)
        long_shorts.insert(long_shorts.end(), {0xFE, 0xC2, 0xFF});
    struct Case {
        const char *name;
        bytes garbage;
        bool shorts;
    };
    const Case cases[] = {
        {"no magic byte", bytes(3 * UART_RX_BUF_LEN, 0x5A), true},
        {"only magic bytes", bytes(3 * UART_RX_BUF_LEN, 0xFE), true},
        {"headers announcing the longest packet", long_shorts, true},
        {"the same for the frames-only reader", long_shorts, false},
    };
    const bytes next = frame(7);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Feeder f(c.shorts);
        // Each read fills all the room there is; drain checks what waits.
        size_t at = 0;
        while (at < c.garbage.size()) {
            size_t room = 0;
            uart_rx_room(&f.rx, &room);
            ASSERT_GT(room, size_t{ZRLINK_MAX_LEN});
            size_t n = std::min(room, c.garbage.size() - at);
            f.feed(bytes(c.garbage.begin() + at, c.garbage.begin() + at + n), 0);
            at += n;
        }
        f.feed(next, 0);
        f.drain(UART_RX_STALE_US);
        EXPECT_EQ(f.got.packets, std::vector<bytes>{next});
    }
}

} // namespace
