#pragma once
// The simulator's log: one line per event, led by CLOCK_MONOTONIC in
// microseconds, so a test can order what the board saw and did.

#include <cstdint>
#include <cstdio>

int64_t now_ns();
int64_t now_us();
int log_open(const char *path);
__attribute__((format(printf, 1, 2))) void log_line(const char *fmt, ...);
// Stamped with the moment of an event already past, such as the read or
// write that a line reports.
__attribute__((format(printf, 2, 3))) void log_line_at(int64_t us, const char *fmt, ...);
