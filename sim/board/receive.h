#pragma once
// What the relay writes to the board: a byte stream cut into frames, each
// logged with its header fields; bytes that belong to no valid frame are
// counted as garbage.

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// Called for each frame of the update family (the version query among them)
// addressed to the board: a valid frame of len bytes, group and msgid included.
using request_handler = void (*)(const uint8_t *frame, uint16_t len);

// Bounded so that a runaway stream cannot grow it; a frame is at most
// 1023 bytes, so a full buffer always holds a decision.
constexpr size_t RX_BUF_SIZE = 4096;

struct rx_stream {
    uint8_t buf[RX_BUF_SIZE];
    size_t len;
    int64_t last_byte_us;
    uint64_t garbage_total;
    uint64_t invalid_total;
    request_handler on_request;
};

// Reads what the descriptor holds (non-blocking), at most max bytes; the
// lines of what they complete are stamped now. Returns the bytes read, or
// -1 when reading failed for another reason than an empty queue.
ssize_t rx_read(rx_stream *rx, int fd, int64_t now, size_t max);
// The same for n bytes already read.
void rx_feed(rx_stream *rx, const uint8_t *data, size_t n, int64_t now);
// A frame whose tail never came is given up after this pause, so that a
// stray magic byte cannot stall the stream for ever. Long enough that a
// writer delayed by a loaded machine between two parts of a frame is not
// taken for one that stalled.
constexpr int64_t RX_STALL_US = 150000;
void rx_expire_stalled(rx_stream *rx, int64_t now);
