#pragma once
// The serial port to the board's microcontroller. Writes from any thread;
// reads are done by the owning loop directly on tty_fd().

#include <cstdint>

// Opens /dev/ttyATH0 raw at the given rate: the descriptor, or -1.
int tty_init(int rate);
int tty_init_path(const char *path, int rate);
// 0, or -1 (also when the port is not open).
int tty_set_baudrate(int fd, int rate);
// Bytes written, or -1; a write that meets another one in progress is dropped.
int tty_write(const uint8_t *buf, uint16_t len);
// Discards both queues: the result of the flush, or -1 when the port is not open.
int tty_flush(void);
int tty_fd(void);
void tty_close(void);
