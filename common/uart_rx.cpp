/*
 * Turns the bytes a caller reads into whole packets: uart_rx_room hands out space after the held
 * bytes, uart_rx_commit records how many arrived and when, and uart_rx_next is called until it
 * returns UART_RX_NONE. Each step drops bytes up to the next magic byte, drops one magic byte that
 * cannot start a packet, or takes a whole packet whose checks passed. start and end bound the
 * bytes not yet taken, and last_rx_us lets a partial packet go once its bytes stop coming.
 */
#include "uart_rx.h"

#include <cstring>
#include <ctime>

#include "byteorder.h"

// A frame's header CRC covers bytes 0-9 and sits at 10-11: judged before the
// rest arrives, so a stray magic byte does not hold up the packets behind it.
static constexpr uint16_t FRAME_HEAD_CRC_END = 12;
// Version and length are the two bytes after the magic byte.
static constexpr uint16_t LEN_FIELD_END = 3;

void uart_rx_init(struct uart_rx *rx, bool shorts)
{
    uart_rx_reset(rx);
    rx->shorts = shorts;
}

void uart_rx_reset(struct uart_rx *rx)
{
    rx->start = 0;
    rx->end = 0;
    rx->last_rx_us = 0;
}

uint8_t *uart_rx_room(struct uart_rx *rx, size_t *room)
{
    // Compacting here moves the bytes that an earlier packet's data pointer still points into.
    if (rx->start > 0) {
        memmove(rx->buf, rx->buf + rx->start, rx->end - rx->start);
        rx->end = static_cast<uint16_t>(rx->end - rx->start);
        rx->start = 0;
    }
    *room = UART_RX_BUF_LEN - rx->end;
    return rx->buf + rx->end;
}

void uart_rx_commit(struct uart_rx *rx, size_t n, int64_t now_us)
{
    if (n == 0)
        return;
    // Clamped so that end never passes the buffer, even if n exceeds the room handed out.
    size_t room = UART_RX_BUF_LEN - rx->end;
    rx->end = static_cast<uint16_t>(rx->end + (n < room ? n : room));
    rx->last_rx_us = now_us;
}

static uart_rx_event take(struct uart_rx *rx, uint16_t n, uart_rx_event event)
{
    rx->start = static_cast<uint16_t>(rx->start + n);
    return event;
}

static uart_rx_event judge_frame(struct uart_rx *rx, const uint8_t *p, uint16_t held,
                                 struct uart_rx_packet *pkt)
{
    uint16_t len = zrlink_get_len(p);
    // Dropping only the magic byte lets the search resume at the very next byte, where a real
    // frame may start.
    if (len < ZRLINK_HEAD_LEN)
        return take(rx, 1, UART_RX_BAD_HEADER);
    if (held < FRAME_HEAD_CRC_END)
        return UART_RX_NONE;
    // Set before the header check so that UART_RX_DAMAGED reports the announced length.
    pkt->len = len;
    if (zrlink_crc16(p, 10) != get_le16(p + 10))
        return take(rx, 1, UART_RX_DAMAGED);
    // A good header announcing 100 bytes with 50 held waits; at 120 held the frame is taken and
    // the other 20 stay.
    if (held < len)
        return UART_RX_NONE;
    if (!zrlink_verify(p))
        return take(rx, 1, UART_RX_DAMAGED);
    pkt->data = p;
    pkt->kind = UART_RX_FRAME;
    return take(rx, len, UART_RX_PACKET);
}

static uart_rx_event judge_short(struct uart_rx *rx, const uint8_t *p, uint16_t held,
                                 struct uart_rx_packet *pkt)
{
    uint16_t len = zrlink_get_len(p);
    if (len < UART_RX_SHORT_MIN_LEN)
        return take(rx, 1, UART_RX_BAD_HEADER);
    if (held < len)
        return UART_RX_NONE;
    pkt->len = len;
    if (!zrlink_verify41(p))
        return take(rx, 1, UART_RX_DAMAGED);
    pkt->data = p;
    pkt->kind = UART_RX_SHORT;
    return take(rx, len, UART_RX_PACKET);
}

uart_rx_event uart_rx_next(struct uart_rx *rx, int64_t now_us, struct uart_rx_packet *pkt)
{
    uint16_t held = static_cast<uint16_t>(rx->end - rx->start);
    if (held == 0)
        return UART_RX_NONE;
    const uint8_t *p = rx->buf + rx->start;
    if (p[0] != ZRLINK_MAGIC) {
        int at = zrlink_find_magic(p, held);
        // at is never 0 here, since p[0] is not the magic byte, so every call makes progress.
        return take(rx, at < 0 ? held : static_cast<uint16_t>(at), UART_RX_NOISE);
    }
    uart_rx_event event = UART_RX_NONE;
    if (held >= LEN_FIELD_END) {
        uint8_t ver = p[1] & 0x1F;
        if (ver == ZRLINK_VER)
            event = judge_frame(rx, p, held, pkt);
        else if (ver == ZRLINK_SHORT_VER && rx->shorts)
            event = judge_short(rx, p, held, pkt);
        else
            event = take(rx, 1, UART_RX_BAD_HEADER);
    }
    // Stale only when nothing moved: with last_rx_us 1000000 and now_us 1050000 the magic byte
    // goes, and the next call scans the rest again.
    if (event == UART_RX_NONE && now_us - rx->last_rx_us >= UART_RX_STALE_US)
        return take(rx, 1, UART_RX_STALE);
    return event;
}

int64_t uart_rx_wait_us(const struct uart_rx *rx, int64_t now_us)
{
    if (rx->start == rx->end)
        return -1;
    int64_t left = rx->last_rx_us + UART_RX_STALE_US - now_us;
    return left > 0 ? left : 0;
}

int64_t uart_rx_clock_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}
