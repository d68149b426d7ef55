#pragma once
// The serial port to the board's microcontroller. Writes from any thread;
// reads are done by the owning loop directly on tty_fd().

#include <cstdint>

// Opens /dev/ttyATH0 raw at the given rate: the descriptor, or -1.
int tty_init(int rate);
int tty_init_path(const char *path, int rate);
// 0, or -1 (also when the port is not open).
int tty_set_baudrate(int fd, int rate);
// len once the whole frame is on its way, or -1: a frame is never cut short
// silently. A full port is waited for within the time the driver's queue and
// the frame take on the line; a writer that meets others writing waits its
// turn, within a bound.
int tty_write(const uint8_t *buf, uint16_t len);
// Discards both queues: the result of the flush, or -1 when the port is not open.
int tty_flush(void);
int tty_fd(void);
void tty_close(void);
// Waits within wait_us for the frame being written, if any, to be finished,
// and keeps every later write off the port (they return -1): 0, or -1 when
// that writer still held the port. The descriptor stays open, as the
// readers still use it until the process ends.
int tty_stop_writes(unsigned wait_us);
