#pragma once
// A datagram socket that several threads send on: one lock around each send,
// its counters, and the messages of its failures.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <pthread.h>

struct locked_sender {
    const char *name;  // the sending function, as its messages name it
    std::atomic<int> *sock;
    const struct sockaddr_in *addr;  // handed to sendto only with an open socket
    pthread_mutex_t *mutex;
    // How long one try at the lock waits for another sender (0: tried once).
    unsigned lock_wait_us;
    std::atomic<uint32_t> *tx_cnt, *lock_fail_cnt, *tx_fail_cnt;
    // Failed sends before the tenth in a row go to the standard error
    // stream rather than nowhere; from the tenth on they go to the system log.
    bool early_failures_to_stderr;
};

// Sends one datagram under the sender's lock: the byte count sent, or -1.
// A busy lock is tried again up to retries more times (at most 3), 1 ms apart.
int locked_send(const struct locked_sender &s, const uint8_t *buf, size_t len, int retries);
