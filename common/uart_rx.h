#pragma once
// Reassembly of the packets a board sends on its UART, one buffer per port:
// bytes that do not form a whole packet yet wait for the next read. Time is
// passed in by the caller (CLOCK_MONOTONIC microseconds, uart_rx_clock_us).

#include <cstddef>
#include <cstdint>

#include "zrlink.h"

// Twice the longest packet: after the whole packets are taken out, a read
// always has room for more than the rest of the longest one.
constexpr uint16_t UART_RX_BUF_LEN = 2048;
static_assert(UART_RX_BUF_LEN >= 2 * ZRLINK_MAX_LEN, "room for a partial packet and a whole one");
// The shortest packet either reader takes: a short frame with a 4-byte body.
constexpr uint16_t UART_RX_SHORT_MIN_LEN = 9;
// A 1023-byte frame takes 11.1 ms at 921600 baud: a packet whose bytes
// stopped coming for this long will not be completed.
constexpr int64_t UART_RX_STALE_US = 50000;

enum uart_rx_event {
    UART_RX_NONE,       // nothing more until more bytes arrive or time passes
    UART_RX_PACKET,     // a whole packet that passed its check
    UART_RX_NOISE,      // bytes before the next magic byte, dropped
    UART_RX_BAD_HEADER, // a magic byte whose version or length cannot start a packet
    UART_RX_DAMAGED,    // a packet that failed its CRC (header or body)
    UART_RX_STALE,      // a partial packet whose rest never came
};

enum uart_rx_kind : uint8_t { UART_RX_FRAME, UART_RX_SHORT };

struct uart_rx {
    uint8_t buf[UART_RX_BUF_LEN];
    uint16_t start; // first byte not taken yet
    uint16_t end;   // end of the bytes held
    int64_t last_rx_us;
    bool shorts; // short frames (version 2) are packets too
};

// For UART_RX_PACKET: the packet inside the buffer, valid until the next
// uart_rx_room. For UART_RX_DAMAGED: len is the length the header announced.
struct uart_rx_packet {
    const uint8_t *data;
    uint16_t len;
    uart_rx_kind kind;
};

void uart_rx_init(struct uart_rx *rx, bool shorts);
// Forgets every byte held.
void uart_rx_reset(struct uart_rx *rx);
// Where the next bytes go and how many fit; moves what is held to the front.
uint8_t *uart_rx_room(struct uart_rx *rx, size_t *room);
// n bytes were written at uart_rx_room's pointer at now_us.
void uart_rx_commit(struct uart_rx *rx, size_t n, int64_t now_us);
// Takes the next step through the bytes held; call until UART_RX_NONE.
uart_rx_event uart_rx_next(struct uart_rx *rx, int64_t now_us, struct uart_rx_packet *pkt);
// Microseconds until a partial packet held goes stale, or -1 when none waits.
int64_t uart_rx_wait_us(const struct uart_rx *rx, int64_t now_us);
int64_t uart_rx_clock_us(void);
