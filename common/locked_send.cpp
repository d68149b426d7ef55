/*
 * Serializes sends on a datagram socket shared by threads. locked_send validates its arguments and
 * takes the mutex through lock_sender, retrying a busy lock. It then sends without blocking,
 * releases the lock, and either updates the caller's atomic counters or passes the error to
 * report_send_failure.
 */
#include "locked_send.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include "thread.h"

// Upper bound applied to the caller's retries.
static constexpr int RETRIES_MAX = 3;
static constexpr useconds_t LOCK_RETRY_PAUSE_US = 1000;
static constexpr uint32_t TX_FAIL_LOG_FROM = 10;

// The failure message shows the retries the caller was allowed.
static int lock_sender(const struct locked_sender &s, int retries)
{
    // Example with retries 2: up to three attempts with two 1 ms pauses. An error other than EBUSY
    // fails on the first attempt.
    for (int left = retries;;) {
        int err = mutex_lock_within(s.mutex, s.lock_wait_us);
        if (err == 0)
            return 0;
        if (err == EBUSY && left > 0) {
            usleep(LOCK_RETRY_PAUSE_US);
            left--;
            continue;
        }
        uint32_t fails = ++*s.lock_fail_cnt;
        syslog(LOG_ERR, "%s: mutex lock failed: %s Retry %d Cnt %d Send cnt %d", s.name, strerror(err),
               retries, static_cast<int>(fails), static_cast<int>(s.tx_cnt->load(std::memory_order_relaxed)));
        return -1;
    }
}

static void report_send_failure(const struct locked_sender &s, int err)
{
    // Disconnections are logged but not counted as failures.
    if (err == ECONNRESET || err == ENOTCONN) {
        syslog(LOG_ERR, "%s: peer disconnected. sendto failed: %s %d", s.name, strerror(err), err);
        return;
    }
    uint32_t fails = ++*s.tx_fail_cnt;
    // Counts consecutive failures; the count is reset to 0 at each successful send.
    if (fails >= TX_FAIL_LOG_FROM)
        syslog(LOG_ERR, "%s: sendto failed: %s %d. Err_cnt %d", s.name, strerror(err), err,
               static_cast<int>(fails));
    else if (s.early_failures_to_stderr)
        fprintf(stderr, "%s: sendto failed: %s %d. Err_cnt %d\n", s.name, strerror(err), err,
                static_cast<int>(fails));
}

int locked_send(const struct locked_sender &s, const uint8_t *buf, size_t len, int retries)
{
    if (!buf || len == 0)
        return -1;
    if (retries < 0)
        retries = 0;
    if (retries > RETRIES_MAX)
        retries = RETRIES_MAX;
    if (lock_sender(s, retries) != 0)
        return -1;
    // fd may be -1, in which case sendto fails with EBADF and is reported like any other failure.
    int fd = s.sock->load(std::memory_order_acquire);
    // Without a socket the address may still be being filled in: it is not handed over.
    const struct sockaddr *to = fd >= 0 ? reinterpret_cast<const struct sockaddr *>(s.addr) : nullptr;
    ssize_t sent = sendto(fd, buf, len, MSG_DONTWAIT, to, to ? sizeof(*s.addr) : 0);
    // Saved before the unlock, which could change errno.
    int err = errno;
    pthread_mutex_unlock(s.mutex);
    if (sent < 0) {
        report_send_failure(s, err);
        return -1;
    }
    s.tx_fail_cnt->store(0, std::memory_order_relaxed);
    s.tx_cnt->fetch_add(1, std::memory_order_relaxed);
    return static_cast<int>(sent);
}
