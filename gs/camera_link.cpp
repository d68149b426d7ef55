// The camera host at 192.168.40.10: a TCP connection carrying zrcg messages
// both ways between the camera and the application, and single datagrams
// carrying zrlink frames for the devices behind it.
//
// camera_thread alone reads and closes camera_sock. Any thread may end the
// link: it marks it down and shuts the socket down, which wakes
// camera_thread; camera_tcp_loop then closes the socket under
// camera_sock_mutex, which send_to_camera holds while it uses the
// descriptor, so a descriptor is never closed twice or while in use.

#include "camera_link.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include "app_link.h"
#include "drone_link.h"
#include "zrcg.h"

std::atomic<int> camera_connected{0};

static constexpr char CAMERA_HOST[] = "192.168.40.10";
static constexpr uint16_t CAMERA_TCP_PORT = 10010;
static constexpr uint16_t CAMERA_UDP_PORT = 8888;

static constexpr useconds_t CAMERA_RETRY_PAUSE_US = 100000;
static constexpr int CAMERA_POLL_TIMEOUT_MS = 2000;
static constexpr time_t CAMERA_RECV_TIMEOUT_S = 1;
static constexpr int CAMERA_RECV_FAIL_LIMIT = 10;
// The application's thread sends to the camera: one send waits at most this
// long for room, and a message gets this long in all before it is given up.
static constexpr suseconds_t CAMERA_SEND_TIMEOUT_US = 100000;
static constexpr long long CAMERA_SEND_DEADLINE_US = 300000;

// The longest message accepted from the camera.
static constexpr uint16_t CAMERA_MSG_MAX = 1052;
static_assert(sizeof(camera_rx::buf) > CAMERA_MSG_MAX, "a message always fits behind the front");

static std::atomic<int> camera_sock{-1};
// Held while a thread other than camera_thread uses camera_sock, and around its close.
static std::mutex camera_sock_mutex;

static std::atomic<int> cammsg_sock{-1};
static std::mutex cammsg_create_mutex;

static struct sockaddr_in camera_address(uint16_t port)
{
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_aton(CAMERA_HOST, &addr.sin_addr);
    return addr;
}

// The caller keeps camera_sock open: it is camera_thread or holds camera_sock_mutex.
static void end_camera_link(void)
{
    camera_connected.store(0);
    int fd = camera_sock.load();
    if (fd >= 0)
        shutdown(fd, SHUT_RDWR);
}

static void close_camera_sock(void)
{
    std::lock_guard<std::mutex> lock(camera_sock_mutex);
    close(camera_sock.load());
    camera_sock.store(-1);
}

void camera_tcp_loop(void)
{
    camera_connected.store(0);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        syslog(LOG_ERR, "%s: Open socket failed: %s", __func__, strerror(errno));
        // A pause keeps a lasting failure (no descriptors left) from flooding the log.
        usleep(CAMERA_RETRY_PAUSE_US);
        return;
    }
    camera_sock.store(fd);
    struct sockaddr_in addr = camera_address(CAMERA_TCP_PORT);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
        usleep(CAMERA_RETRY_PAUSE_US);
        close_camera_sock();
        return;
    }
    struct timeval timeout = {CAMERA_RECV_TIMEOUT_S, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    struct timeval send_timeout = {0, CAMERA_SEND_TIMEOUT_US};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof(send_timeout));
    camera_connected.store(1);
    camera_select_loop();
    // A sender blocked on the socket must wake before the close can take the mutex.
    end_camera_link();
    close_camera_sock();
}

int camera_select_loop(void)
{
    for (;;) {
        struct pollfd p = {camera_sock.load(), POLLIN, 0};
        int n = poll(&p, 1, CAMERA_POLL_TIMEOUT_MS);
        // A signal for another part of the process (a shell tool ending)
        // says nothing about the camera.
        if (n == 0 || (n < 0 && errno == EINTR))
            continue;
        if (n < 0) {
            int err = errno;
            printf("K19 select %d, %d, %s\n", n, err, strerror(err));
            errno = err;
            perror("select");
            return -1;
        }
        if (read_data_from_camera() < 0)
            return -1;
    }
}

// A header is trusted only whole: it must carry the magic, the version, a
// right sum and a length the camera can send.
static bool camera_head_at(const uint8_t *p, uint16_t *len)
{
    return zrcg_parse_head(p, len) == 0 && *len >= ZRCG_HEAD_LEN && *len <= CAMERA_MSG_MAX;
}

uint16_t camera_rx_message(struct camera_rx *rx)
{
    size_t start = 0;
    uint16_t len = 0;
    while (start < rx->have) {
        if (rx->buf[start] == ZRCG_MAGIC) {
            if (rx->have - start < ZRCG_HEAD_LEN || camera_head_at(rx->buf + start, &len))
                break;
        }
        start++;
    }
    camera_rx_drop(rx, start);
    if (rx->have < ZRCG_HEAD_LEN || !camera_head_at(rx->buf, &len) || rx->have < len)
        return 0;
    return len;
}

void camera_rx_drop(struct camera_rx *rx, size_t len)
{
    len = std::min(len, rx->have);
    memmove(rx->buf, rx->buf + len, rx->have - len);
    rx->have -= len;
}

int read_data_from_camera(void)
{
    // What this connection has delivered so far but not yet formed a
    // message: a receive time-out in the middle of one costs nothing.
    struct camera_rx rx;
    rx.have = 0;
    int fd = camera_sock.load();
    while (camera_connected.load() == 1) {
        int n = socket_read_len(fd, rx.buf + rx.have, sizeof(rx.buf) - rx.have);
        // Every failure marks the link down, which ends the loop.
        if (n < 0)
            break;
        rx.have += static_cast<size_t>(n);
        for (uint16_t len; (len = camera_rx_message(&rx)) > 0;) {
            send_to_usb(rx.buf, len, 0);
            camera_rx_drop(&rx, len);
        }
    }
    return -1;
}

int socket_read_len(int fd, uint8_t *buf, size_t len)
{
    int failures = 0;
    for (;;) {
        if (drone_connected.load() == 0) {
            end_camera_link();
            return -1;
        }
        ssize_t n = recv(fd, buf, len, 0);
        if (n > 0)
            return static_cast<int>(n);
        if (n == 0) {
            camera_connected.store(0);
            syslog(LOG_ERR, "%s: peer shutdown connection.", __func__);
            return -1;
        }
        int err = errno;
        // The socket has a receive time-out, so the call is not restarted
        // after a signal handler ran; that is no fault of the link.
        if (err == EINTR)
            continue;
        if (err == EAGAIN || err == EWOULDBLOCK)
            return 0;
        if (err == ECONNRESET || err == ECONNREFUSED || err == ENOTCONN) {
            syslog(LOG_ERR, "%s: peer disconnected. recvfrom failed: %s %d", __func__,
                   strerror(err), err);
            camera_connected.store(0);
            return -1;
        }
        failures++;
        if (failures < CAMERA_RECV_FAIL_LIMIT) {
            fprintf(stderr, "%s: recvfrom failed: %s %d. Err_cnt %d\n\n", __func__, strerror(err),
                    err, failures);
            continue;
        }
        printf("recvfrom failed: %s %d. Err_cnt %d", strerror(err), err, failures);
        camera_connected.store(0);
        return -1;
    }
}

// Ends the link when the drone is gone; 1 while camera_sock may be used.
static bool camera_link_usable(void)
{
    if (drone_connected.load() == 0) {
        end_camera_link();
        return false;
    }
    return camera_connected.load() == 1;
}

static long long camera_now_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int send_to_camera(const uint8_t *buf, size_t len)
{
    std::lock_guard<std::mutex> lock(camera_sock_mutex);
    if (!camera_link_usable() || !buf || len == 0)
        return -1;
    int fd = camera_sock.load();
    const long long deadline = camera_now_us() + CAMERA_SEND_DEADLINE_US;
    size_t sent = 0;
    while (sent < len) {
        // No signal: a closed connection must come back as EPIPE whatever the process set up.
        ssize_t n = send(fd, buf + sent, len - sent, MSG_NOSIGNAL);
        if (n >= 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        int err = errno;
        if (err == EINTR)
            continue;
        if (err == ECONNRESET || err == ENOTCONN || err == EPIPE) {
            syslog(LOG_ERR, "%s: peer disconnected. sendto failed: %s %d", __func__,
                   strerror(err), err);
            end_camera_link();
            return -1;
        }
        printf("error:camera socket errno = %d \n", err);
        long long left_us = deadline - camera_now_us();
        if (left_us <= 0 || !camera_link_usable())
            break;
        // A full socket has already waited its send time-out.
        if (err != EAGAIN && err != EWOULDBLOCK)
            usleep(static_cast<useconds_t>(std::min<long long>(left_us, CAMERA_RETRY_PAUSE_US)));
    }
    if (sent == len)
        return static_cast<int>(sent);
    if (sent > 0) {
        // The camera would read the rest of the next message as the end of
        // this one: a new connection starts it in step again.
        syslog(LOG_ERR, "%s: message cut after %zu of %zu bytes, link restarted", __func__, sent,
               len);
        end_camera_link();
    }
    return -1;
}

// Two threads may make the first call together; the socket is created once.
static int cammsg_sock_get(void)
{
    int fd = cammsg_sock.load();
    if (fd >= 0)
        return fd;
    std::lock_guard<std::mutex> lock(cammsg_create_mutex);
    fd = cammsg_sock.load();
    if (fd >= 0)
        return fd;
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        syslog(LOG_ERR, "%s: bind UDP socket failed!\n", "send_zrlink_cammsg");
        return -1;
    }
    cammsg_sock.store(fd);
    return fd;
}

int send_zrlink_cammsg(const uint8_t *buf, size_t len)
{
    int fd = cammsg_sock_get();
    if (fd < 0)
        return -1;
    struct sockaddr_in addr = camera_address(CAMERA_UDP_PORT);
    ssize_t n = sendto(fd, buf, len, MSG_DONTWAIT, reinterpret_cast<struct sockaddr *>(&addr),
                       sizeof(addr));
    if (n < 0) {
        syslog(LOG_ERR, "%s: sendto failed: %s.", __func__, strerror(errno));
        return -1;
    }
    return static_cast<int>(n);
}
