#include "thread.h"

#include <cerrno>
#include <ctime>

int start_detached_thread(void *(*body)(void *))
{
    pthread_t thread;
    int err = pthread_create(&thread, nullptr, body, nullptr);
    if (err == 0)
        pthread_detach(thread);
    return err;
}

static long long monotonic_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int mutex_lock_within(pthread_mutex_t *mutex, unsigned wait_us)
{
    // Tried in short pauses rather than with a timed lock: the C libraries
    // of the board offer no timed lock on the monotonic clock, and a
    // wall-clock deadline moves when the clock is set.
    static const struct timespec pause = {0, 20000};
    int err = pthread_mutex_trylock(mutex);
    if (err != EBUSY || wait_us == 0)
        return err;
    // The clock is read only once the lock is found busy: most tries take it at once.
    const long long deadline = monotonic_us() + wait_us;
    do {
        nanosleep(&pause, nullptr);
        err = pthread_mutex_trylock(mutex);
    } while (err == EBUSY && monotonic_us() < deadline);
    return err;
}
