// The FPV stream: the camera pipeline sends datagrams to port 9000; each is
// wrapped in zrcg messages of type 2 and sent on to the phone bridge on the
// remote controller, uninterpreted. One thread owns both sockets and the
// wrap buffer.

#include "fpv.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include "sockets.h"
#include "zrcg.h"

std::atomic<int> fpv_sock{-1};
std::atomic<int> fpv_fwd_sock{-1};

static const char FPV_HOST[] = "192.168.40.210";
static const char FPV_FORWARD_HOST[] = "192.168.40.100";
static constexpr uint8_t FPV_ZRCG_TYPE = 2;
static constexpr size_t FPV_DATAGRAM_MAX = 1460;
// The most of a datagram one wrapped message carries; a longer datagram goes in two.
static constexpr size_t FPV_CHUNK_MAX = 1419;
static_assert(FPV_CHUNK_MAX + ZRCG_HEAD_LEN <= ZRCG_MAX_LEN, "a wrapped chunk fits the wrap buffer");
static constexpr unsigned BIND_RETRY_PAUSE_S = 1;
static constexpr useconds_t OPEN_RETRY_PAUSE_US = 100000;
static constexpr long SELECT_TIMEOUT_US = 500000;
// From this many consecutive failed receives on, the drain gives up and says so in the log.
static constexpr int RECV_FAIL_LIMIT = 10;

// Written by drone2usb_socket_create before fpv_fwd_sock is published, read only after.
static struct sockaddr_in fpv_fwd_addr;
static uint8_t *wrap_buf = nullptr;
static int recv_fail_cnt = 0;

static void fpv_sock_open(void)
{
    while (fpv_sock.load(std::memory_order_acquire) < 0) {
        int fd = bind_udp_socket(FPV_HOST, FPV_PORT);
        if (fd < 0) {
            syslog(LOG_ERR, "%s: bind UDP socket failed!\n", "fpv_udp_loop");
            sleep(BIND_RETRY_PAUSE_S);
            continue;
        }
        fpv_sock.store(fd, std::memory_order_release);
    }
}

void drone2usb_socket_create(void)
{
    while (fpv_fwd_sock.load(std::memory_order_acquire) < 0) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
        if (fd < 0) {
            syslog(LOG_ERR, "%s: Open socket failed: %s", __func__, strerror(errno));
            // A pause keeps a lasting failure (no descriptors left) from flooding the log.
            usleep(OPEN_RETRY_PAUSE_US);
            continue;
        }
        memset(&fpv_fwd_addr, 0, sizeof(fpv_fwd_addr));
        fpv_fwd_addr.sin_family = AF_INET;
        fpv_fwd_addr.sin_port = htons(FPV_FORWARD_PORT);
        inet_aton(FPV_FORWARD_HOST, &fpv_fwd_addr.sin_addr);
        fpv_fwd_sock.store(fd, std::memory_order_release);
    }
}

int fpv_link_open(void)
{
    fpv_sock_open();
    drone2usb_socket_create();
    if (wrap_buf)
        return 0;
    wrap_buf = static_cast<uint8_t *>(calloc(ZRCG_MAX_LEN, 1));
    if (!wrap_buf) {
        syslog(LOG_ERR, "%s: malloc error\n", "fpv_udp_loop");
        return -1;
    }
    return 0;
}

// A failed send is not noticed: the stream goes on with the next datagram.
static void send_wrapped(const uint8_t *data, size_t len)
{
    memcpy(wrap_buf + ZRCG_HEAD_LEN, data, len);
    uint16_t total = zrcg_pack(wrap_buf, static_cast<uint16_t>(len), FPV_ZRCG_TYPE);
    sendto(fpv_fwd_sock.load(std::memory_order_acquire), wrap_buf, total, MSG_DONTWAIT,
           reinterpret_cast<const struct sockaddr *>(&fpv_fwd_addr), sizeof(fpv_fwd_addr));
}

// A datagram too long for one message is split, bytes kept in order.
static void forward_fpv(const uint8_t *data, size_t len)
{
    for (size_t done = 0; done < len;) {
        size_t chunk = std::min(len - done, FPV_CHUNK_MAX);
        send_wrapped(data + done, chunk);
        done += chunk;
    }
}

int read_data_from_fpv(void)
{
    uint8_t buf[FPV_DATAGRAM_MAX];
    for (;;) {
        memset(buf, 0, sizeof(buf));
        ssize_t n = recv(fpv_sock.load(std::memory_order_acquire), buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) {
            recv_fail_cnt = 0;
            forward_fpv(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) {
            syslog(LOG_ERR, "%s: peer shutdown connection.", __func__);
            return -1;
        }
        int err = errno;
        if (err == EAGAIN)
            return 0;
        if (err == ECONNRESET || err == ENOTCONN || err == ECONNREFUSED) {
            syslog(LOG_ERR, "%s: peer disconnected. recvfrom failed: %s %d", __func__,
                   strerror(err), err);
            return -1;
        }
        recv_fail_cnt++;
        if (recv_fail_cnt < RECV_FAIL_LIMIT) {
            fprintf(stderr, "%s: recvfrom failed: %s %d. Err_cnt %d\n\n", __func__, strerror(err),
                    err, recv_fail_cnt);
            continue;
        }
        syslog(LOG_ERR, "%s: recvfrom failed: %s %d. Err_cnt %d", __func__, strerror(err), err,
               recv_fail_cnt);
        return -1;
    }
}

int fpv_udp_loop(void)
{
    if (fpv_link_open() != 0)
        return -1;
    for (;;) {
        int fd = fpv_sock.load(std::memory_order_acquire);
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        struct timeval timeout = {0, SELECT_TIMEOUT_US};
        if (select(fd + 1, &readable, nullptr, nullptr, &timeout) > 0 && FD_ISSET(fd, &readable))
            read_data_from_fpv();
    }
}
