#pragma once
// The UART between the board and the relay. A pseudo-terminal has no baud
// rate: left alone it hands the relay each write whole and takes whatever
// the relay writes as fast as it comes. The line gives it one: the board's
// bytes leave in chunks of 1 to 16 at 921600 baud, what the relay writes is
// taken from the pty as it comes and reaches the board no faster than the
// line carries it, and the relay's port holds about the 4 KiB queue of a
// board's serial driver.

#include <cstddef>
#include <cstdint>

// 921600 baud, a start and a stop bit around each byte.
constexpr int64_t LINE_BYTES_PER_S = 92160;
constexpr size_t CHUNK_MAX = 16;
// What the board takes at once after a pause: its receive FIFO.
constexpr size_t RX_FIFO = 64;
// The relay's serial driver queue on a board.
constexpr int DRIVER_QUEUE = 4096;

// whole: each write in one piece and everything read at once, as the
// simulator did before it had a line. slave is the pty's slave, whose
// output is stopped while the relay's queue is full.
void line_open(int master, int slave, bool whole, uint32_t seed);
bool line_whole();
int64_t line_time_ns(size_t n);

// How many of left bytes the next write carries.
size_t line_tx_chunk(size_t left);
// When the line has carried everything written so far.
int64_t line_tx_free_ns();
// An item that became due at due_ns is about to start.
void line_tx_start(int64_t now_ns, int64_t due_ns);
void line_tx_sent(int64_t now_ns, size_t n);

// The relay's bytes, taken from the pty as soon as they arrive and handed
// to the board no faster than the line carries them. Returns -1 when the
// pty could not be read.
int line_rx_pull(int64_t now_ns);
// The bytes the line has carried to the board by now, at most RX_FIFO
// after a pause; *data points at them until line_rx_taken.
size_t line_rx_ready(int64_t now_ns, const uint8_t **data);
// After n of the ready bytes went to the board. Returns -1 when the
// relay's queue could not be measured or its flow set.
int line_rx_taken(int64_t now_ns, size_t n);
// Bytes wait for the line: hand them over at line_rx_due_ns().
bool line_rx_waiting();
int64_t line_rx_due_ns();
// The line holds as much of the relay's output as it keeps: leave the rest
// in the pty until some has gone to the board.
bool line_rx_full();
