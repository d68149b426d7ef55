// Feeds one byte stream to the UART reassembly buffer whole and in reads cut
// as the input says, for both readers' settings: the same packets must come
// out. A third run spaces the reads in time, so partial packets go stale:
// whatever comes out must still be valid packets of the stream, in order.
// Input: byte 0 gives how many of the next bytes are the chunking (1-32);
// each of those is a read length (low 6 bits, plus 1) and a pause before
// the read (high 2 bits, in units of a little more than half the bound).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "uart_rx.h"
#include "zrlink.h"

namespace {

using bytes = std::vector<uint8_t>;

struct run {
    struct uart_rx rx;
    std::vector<bytes> packets;
};

void drain(run *r, int64_t now_us)
{
    struct uart_rx_packet pkt;
    for (;;) {
        uart_rx_event ev = uart_rx_next(&r->rx, now_us, &pkt);
        if (r->rx.start > r->rx.end || r->rx.end > UART_RX_BUF_LEN)
            abort();
        if (ev == UART_RX_NONE)
            break;
        if (ev != UART_RX_PACKET)
            continue;
        if (pkt.data < r->rx.buf || pkt.data + pkt.len > r->rx.buf + r->rx.start)
            abort();
        r->packets.emplace_back(pkt.data, pkt.data + pkt.len);
    }
    // What waits is at most the rest of one packet.
    if (r->rx.end - r->rx.start >= ZRLINK_MAX_LEN)
        abort();
}

// Writes up to want bytes of the stream as one read: how many went in.
size_t feed(run *r, const uint8_t *data, size_t want, int64_t now_us)
{
    size_t room = 0;
    uint8_t *at = uart_rx_room(&r->rx, &room);
    if (room <= ZRLINK_MAX_LEN && want > 0)
        abort();
    size_t n = want < room ? want : room;
    memcpy(at, data, n);
    uart_rx_commit(&r->rx, n, now_us);
    drain(r, now_us);
    return n;
}

bool valid_packet(const bytes &p, bool shorts)
{
    if (p.size() >= ZRLINK_HEAD_LEN && (p[1] & 0x1F) == ZRLINK_VER)
        return zrlink_get_len(p.data()) == p.size() && zrlink_verify(p.data());
    return shorts && p.size() >= UART_RX_SHORT_MIN_LEN && zrlink_get_len(p.data()) == p.size() &&
           zrlink_verify41(p.data());
}

// Each packet is a piece of the stream, after the one before it.
bool in_order_within(const std::vector<bytes> &packets, const uint8_t *stream, size_t size)
{
    size_t from = 0;
    for (const bytes &p : packets) {
        const uint8_t *hit = nullptr;
        for (size_t at = from; at + p.size() <= size && !hit; at++)
            if (memcmp(stream + at, p.data(), p.size()) == 0)
                hit = stream + at;
        if (!hit)
            return false;
        from = static_cast<size_t>(hit - stream) + p.size();
    }
    return true;
}

void check_setting(const uint8_t *cuts, size_t ncuts, const uint8_t *stream, size_t size, bool shorts)
{
    run whole, chunked, timed;
    uart_rx_init(&whole.rx, shorts);
    uart_rx_init(&chunked.rx, shorts);
    uart_rx_init(&timed.rx, shorts);
    for (size_t at = 0; at < size;)
        at += feed(&whole, stream + at, size - at, 0);
    int64_t now = 0;
    for (size_t at = 0, i = 0; at < size; i++) {
        uint8_t cut = cuts[i % ncuts];
        size_t want = static_cast<size_t>(cut & 0x3F) + 1;
        if (want > size - at)
            want = size - at;
        feed(&chunked, stream + at, want, 0);
        now += (cut >> 6) * (UART_RX_STALE_US / 2 + 1);
        drain(&timed, now);
        at += feed(&timed, stream + at, want, now);
    }
    if (whole.packets != chunked.packets)
        abort();
    for (const bytes &p : timed.packets)
        if (!valid_packet(p, shorts))
            abort();
    if (!in_order_within(timed.packets, stream, size))
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    size_t ncuts = static_cast<size_t>(data[0] % 32) + 1;
    if (size < 1 + ncuts)
        return 0;
    const uint8_t *stream = data + 1 + ncuts;
    size_t stream_len = size - 1 - ncuts;
    check_setting(data + 1, ncuts, stream, stream_len, true);
    check_setting(data + 1, ncuts, stream, stream_len, false);
    return 0;
}
