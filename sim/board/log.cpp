/*
 * Writes the simulator's event log. log_open opens the file for appending, and each line is
 * stamped with CLOCK_MONOTONIC microseconds, either now or a moment passed in, before being
 * flushed. log_open must have succeeded before any line is written.
 */
#include "log.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>

static FILE *log_file;

int64_t now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Seconds are scaled to nanoseconds in 64 bits. The monotonic clock ignores wall-clock
    // changes, so stamps stay ordered.
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t now_us()
{
    return now_ns() / 1000;
}

int log_open(const char *path)
{
    // Append mode keeps the lines of earlier runs.
    log_file = fopen(path, "a");
    if (!log_file) {
        fprintf(stderr, "board_sim: %s: %s\n", path, strerror(errno));
        return -1;
    }
    return 0;
}

__attribute__((format(printf, 2, 0))) static void log_vline(int64_t us, const char *fmt, va_list ap)
{
    fprintf(log_file, "%lld ", static_cast<long long>(us));
    vfprintf(log_file, fmt, ap);
    fputc('\n', log_file);
    // Tests read the log while the simulator runs.
    fflush(log_file);
}

void log_line(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    log_vline(now_us(), fmt, ap);
    va_end(ap);
}

void log_line_at(int64_t us, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    log_vline(us, fmt, ap);
    va_end(ap);
}
