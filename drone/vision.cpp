#include "vision.h"

#include <netinet/in.h>

#include "locked_send.h"

// Nothing on the drone tells where the vision computer listens, so the
// socket is never opened: every send fails and frames for it are dropped.
std::atomic<int> vision_sock{-1};
pthread_mutex_t vision_mutex = PTHREAD_MUTEX_INITIALIZER;

std::atomic<uint32_t> vision_tx_cnt{0};
std::atomic<uint32_t> vision_lock_fail_cnt{0};
std::atomic<uint32_t> vision_tx_fail_cnt{0};

// Its destination, never filled either; it is handed to sendto only with an
// open socket.
static struct sockaddr_in vision_addr;

// Only tried once, and failures before the tenth in a row pass silently.
static const struct locked_sender VISION_SENDER = {
    "send_to_vision", &vision_sock, &vision_addr, &vision_mutex, 0,
    &vision_tx_cnt, &vision_lock_fail_cnt, &vision_tx_fail_cnt, false,
};

int send_to_vision(const uint8_t *buf, size_t len, int retries)
{
    return locked_send(VISION_SENDER, buf, len, retries);
}
