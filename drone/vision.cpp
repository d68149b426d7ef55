#include "vision.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

// Nothing on the drone tells where the vision computer listens, so the
// socket is never opened: every send fails and frames for it are dropped.
std::atomic<int> vision_sock{-1};
pthread_mutex_t vision_mutex = PTHREAD_MUTEX_INITIALIZER;

std::atomic<uint32_t> vision_tx_cnt{0};
std::atomic<uint32_t> vision_lock_fail_cnt{0};
std::atomic<uint32_t> vision_tx_fail_cnt{0};

static constexpr int LOCK_RETRIES_MAX = 3;
static constexpr useconds_t LOCK_RETRY_PAUSE_US = 1000;
// From this many consecutive failures on, they are logged.
static constexpr uint32_t TX_FAIL_LOG_FROM = 10;

// Its destination, never filled either; it is handed to sendto only with an
// open socket.
static struct sockaddr_in vision_addr;

static int lock_vision_mutex(int retries)
{
    int left = retries;
    for (;;) {
        int err = pthread_mutex_trylock(&vision_mutex);
        if (err == 0)
            return 0;
        if (err == EBUSY && left > 0) {
            usleep(LOCK_RETRY_PAUSE_US);
            left--;
            continue;
        }
        uint32_t fails = ++vision_lock_fail_cnt;
        syslog(LOG_ERR, "%s: mutex lock failed: %s Retry %d Cnt %d Send cnt %d", "send_to_vision",
               strerror(err), retries, static_cast<int>(fails),
               static_cast<int>(vision_tx_cnt.load(std::memory_order_relaxed)));
        return -1;
    }
}

static void report_send_failure(int err)
{
    if (err == ECONNRESET || err == ENOTCONN) {
        syslog(LOG_ERR, "%s: peer disconnected. sendto failed: %s %d", "send_to_vision",
               strerror(err), err);
        return;
    }
    uint32_t fails = ++vision_tx_fail_cnt;
    if (fails >= TX_FAIL_LOG_FROM)
        syslog(LOG_ERR, "%s: sendto failed: %s %d. Err_cnt %d", "send_to_vision", strerror(err),
               err, static_cast<int>(fails));
}

int send_to_vision(const uint8_t *buf, size_t len, int retries)
{
    if (!buf || len == 0)
        return -1;
    if (retries < 0)
        retries = 0;
    if (retries > LOCK_RETRIES_MAX)
        retries = LOCK_RETRIES_MAX;
    if (lock_vision_mutex(retries) != 0)
        return -1;
    int fd = vision_sock.load(std::memory_order_acquire);
    const struct sockaddr *to = fd >= 0 ? reinterpret_cast<const struct sockaddr *>(&vision_addr)
                                        : nullptr;
    ssize_t sent = sendto(fd, buf, len, MSG_DONTWAIT, to, to ? sizeof(vision_addr) : 0);
    int err = errno;
    pthread_mutex_unlock(&vision_mutex);
    if (sent < 0) {
        report_send_failure(err);
        return -1;
    }
    vision_tx_fail_cnt.store(0, std::memory_order_relaxed);
    vision_tx_cnt.fetch_add(1, std::memory_order_relaxed);
    return static_cast<int>(sent);
}
