#pragma once
// How many descriptors the test process holds: a routine that fails must not
// leave one open.

#include <cstddef>
#include <dirent.h>

inline size_t open_fd_count()
{
    size_t n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (d && readdir(d))
        n++;
    if (d)
        closedir(d);
    return n;
}
