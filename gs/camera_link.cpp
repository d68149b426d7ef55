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
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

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

// The read buffer, and the longest message accepted from the camera.
static constexpr size_t CAMERA_BUF_LEN = 1062;
static constexpr uint16_t CAMERA_MSG_MAX = 1052;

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
        if (n == 0)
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

int read_data_from_camera(void)
{
    std::vector<uint8_t> buf(CAMERA_BUF_LEN, 0);
    int fd = camera_sock.load();
    while (camera_connected.load() == 1) {
        std::fill_n(buf.begin(), CAMERA_MSG_MAX, 0);
        int n = socket_read_len(fd, buf.data(), ZRCG_HEAD_LEN);
        // Every failure marks the link down, which ends the loop.
        if (n < 0)
            break;
        // A timeout may leave part of a header behind; it is dropped, never parsed.
        if (n == 0)
            continue;
        uint16_t len = 0;
        if (zrcg_parse_head(buf.data(), &len) != 0)
            continue;
        if (len < ZRCG_HEAD_LEN || len > CAMERA_MSG_MAX)
            continue;
        if (socket_read_len(fd, buf.data() + ZRCG_HEAD_LEN, len - ZRCG_HEAD_LEN) <= 0)
            continue;
        send_to_usb(buf.data(), len, 0);
    }
    return -1;
}

int socket_read_len(int fd, uint8_t *buf, size_t len)
{
    size_t total = 0;
    int failures = 0;
    while (total < len) {
        if (drone_connected.load() == 0) {
            end_camera_link();
            return -1;
        }
        ssize_t n = recv(fd, buf + total, len - total, 0);
        if (n == 0) {
            camera_connected.store(0);
            syslog(LOG_ERR, "%s: peer shutdown connection.", __func__);
            return -1;
        }
        if (n > 0) {
            total += static_cast<size_t>(n);
            continue;
        }
        int err = errno;
        if (err == EAGAIN)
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
    return static_cast<int>(len);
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

int send_to_camera(const uint8_t *buf, size_t len)
{
    std::lock_guard<std::mutex> lock(camera_sock_mutex);
    if (!camera_link_usable() || !buf || len == 0)
        return -1;
    int fd = camera_sock.load();
    size_t sent = 0;
    while (sent < len) {
        // No signal: a closed connection must come back as EPIPE whatever the process set up.
        ssize_t n = send(fd, buf + sent, len - sent, MSG_NOSIGNAL);
        if (n >= 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        int err = errno;
        if (err == ECONNRESET || err == ENOTCONN || err == EPIPE) {
            syslog(LOG_ERR, "%s: peer disconnected. sendto failed: %s %d", __func__,
                   strerror(err), err);
            end_camera_link();
            return -1;
        }
        printf("error:camera socket errno = %d \n", err);
        usleep(CAMERA_RETRY_PAUSE_US);
        if (!camera_link_usable())
            return -1;
    }
    return static_cast<int>(sent);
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
