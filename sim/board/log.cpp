#include "log.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>

static FILE *log_file;

int64_t now_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int log_open(const char *path)
{
    log_file = fopen(path, "a");
    if (!log_file) {
        fprintf(stderr, "board_sim: %s: %s\n", path, strerror(errno));
        return -1;
    }
    return 0;
}

void log_line(const char *fmt, ...)
{
    fprintf(log_file, "%lld ", static_cast<long long>(now_us()));
    va_list ap;
    va_start(ap, fmt);
    vfprintf(log_file, fmt, ap);
    va_end(ap);
    fputc('\n', log_file);
    // Tests read the log while the simulator runs.
    fflush(log_file);
}
