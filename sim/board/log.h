#pragma once
// The simulator's log: one line per event, led by CLOCK_MONOTONIC in
// microseconds, so a test can order what the board saw and did.

#include <cstdint>
#include <cstdio>

int64_t now_us();
int log_open(const char *path);
__attribute__((format(printf, 1, 2))) void log_line(const char *fmt, ...);
