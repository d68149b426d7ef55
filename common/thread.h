#pragma once
// The relays' threads: started once, never joined, and the locks their
// senders share.

#include <pthread.h>

// Starts body on a detached thread: 0, or the creation's error code.
int start_detached_thread(void *(*body)(void *));

// Takes the mutex, waiting at most wait_us for another holder to let go:
// 0, or the error code of the last try (EBUSY when the holder kept it).
// The senders' locks guard one message each: a datagram sent without
// blocking, held for microseconds, or a frame to the UART, held until the
// port has taken all of it. A sender that meets another one waits its turn
// instead of losing its message, and the bound keeps a stuck holder from
// stalling it.
int mutex_lock_within(pthread_mutex_t *mutex, unsigned wait_us);
