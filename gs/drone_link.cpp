#include "drone_link.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include "app_link.h"
#include "bus.h"
#include "heartbeat.h"
#include "rc_uart.h"
#include "rc_update.h"
#include "shell.h"
#include "sockets.h"
#include "thread.h"
#include "zrlink.h"

static const char DRONE_IP[] = "192.168.40.210";
static const char GS_IP[] = "192.168.40.100";
static constexpr size_t DRONE_DATAGRAM_LEN = 1472;
// Two seconds of silence, counted in the loop's half-second waits.
static constexpr int SILENT_WAITS_LOST = 4;
static constexpr int SELECT_FAILURES_LOST = 5;

static constexpr uint8_t GROUP_TXPOWER = 0x0C;
static constexpr uint8_t MSGID_TXPOWER = 0x23;
static constexpr uint16_t TXPOWER_BIT_OFFSET = ZRLINK_HEAD_LEN + 5;

std::atomic<int> drone_sock{-1};
std::atomic<int> drone_connected{0};
std::atomic<uint8_t> rc_ver_known{0};
std::atomic<uint32_t> drone_rx_cnt{0};
std::atomic<uint32_t> drone_parse_err_cnt{0};
std::atomic<uint32_t> drone_tx_cnt{0};
std::atomic<uint32_t> drone_tx_err_cnt{0};

// Network byte order. Senders on other threads read the two halves apart;
// only the port ever changes while they run.
static std::atomic<uint32_t> drone_ip{0};
static std::atomic<uint16_t> drone_port{0};
// Last seen transmit-power trigger bit; the main thread alone keeps it.
static int txpower_trigger = 0;

void drone_addr_set(const struct sockaddr_in *addr)
{
    drone_ip = addr->sin_addr.s_addr;
    drone_port = addr->sin_port;
}

struct sockaddr_in drone_addr_get(void)
{
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = drone_ip;
    sa.sin_port = drone_port;
    return sa;
}

int drone_addr_init(void)
{
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(DRONE_PORT);
    if (inet_aton(DRONE_IP, &sa.sin_addr) == 0)
        return -1;
    drone_addr_set(&sa);
    return 0;
}

void drone_sock_open(const char *caller)
{
    int fd = bind_udp_socket(GS_IP, DRONE_PORT);
    if (fd < 0) {
        syslog(LOG_ERR, "%s: bind UDP socket failed!\n", caller);
        return;
    }
    drone_sock = fd;
}

// netd hears of the link state from a thread of its own: the bus daemon
// never answers a call to an object whose owner died, and the CLI then waits
// 30 s, which must not stall the drone link. One command runs at a time, in
// order, and only the latest state is worth telling.
// Plain pthread objects: they have no destructor for the process's exit to
// wait on while the thread still waits on them.
static pthread_mutex_t peer_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t peer_wake = PTHREAD_COND_INITIALIZER;
static int peer_wanted = -1;
static bool peer_notifier_running = false;

static void tell_netd(int connected)
{
    shell_run(connected ? "ubus call netd set_peer '{\"peer_connected\":1}'"
                        : "ubus call netd set_peer '{\"peer_connected\":0}'");
}

static void *peer_notifier(void *)
{
    int told = -1;
    pthread_mutex_lock(&peer_lock);
    for (;;) {
        while (peer_wanted == told)
            pthread_cond_wait(&peer_wake, &peer_lock);
        int state = peer_wanted;
        pthread_mutex_unlock(&peer_lock);
        tell_netd(state);
        told = state;
        pthread_mutex_lock(&peer_lock);
    }
}

static void report_peer(int connected)
{
    pthread_mutex_lock(&peer_lock);
    peer_wanted = connected;
    int err = 0;
    if (!peer_notifier_running) {
        err = start_detached_thread(peer_notifier);
        peer_notifier_running = err == 0;
    }
    if (peer_notifier_running)
        pthread_cond_signal(&peer_wake);
    pthread_mutex_unlock(&peer_lock);
    if (err == 0)
        return;
    // Without the thread netd is still told, at the cost of a wait here;
    // the next change tries to start it again.
    syslog(LOG_ERR, "%s: netd notifier start failed: %s", __func__, strerror(err));
    tell_netd(connected);
}

static void drone_link_lost(void)
{
    drone_connected = 0;
    send_heartbeat_to_rc();
    report_peer(0);
}

static bool same_ip(const struct sockaddr_in *a, const struct sockaddr_in *b)
{
    return a->sin_addr.s_addr == b->sin_addr.s_addr;
}

// A valid frame opens the link; the drone relay may change its source port
// and replies follow it, but a sender with another address never takes over.
static void note_drone_sender(const struct sockaddr_in *from)
{
    struct sockaddr_in cur = drone_addr_get();
    if (!drone_connected) {
        drone_connected = 1;
        g_pairing = 0;
        if (same_ip(from, &cur))
            drone_addr_set(from);
        send_heartbeat_to_rc();
        report_peer(1);
        cur = drone_addr_get();
    }
    if (same_ip(from, &cur) && from->sin_port != cur.sin_port)
        drone_addr_set(from);
}

static void route_drone_frame(const uint8_t *frame)
{
    uint8_t type = frame[3], src = frame[4], dst = frame[5];
    uint16_t len = zrlink_get_len(frame);
    if (dst == DEV_GS_RELAY || dst == DEV_DRONE_RELAY)
        return;
    if (dst == DEV_RC) {
        send_to_rc(frame, len);
        return;
    }
    if (src == DEV_CAMERA && type == 0) {
        send_to_rc(frame, len);
        if (dst == DEV_APP)
            send_zrcg_msg(frame, len, 0);
        return;
    }
    if (dst == DEV_APP)
        send_zrcg_msg(frame, len, 0);
}

// The flight controller raises the radio's power again after the board's
// update lowered it. A frame too short to hold the bit is not this command:
// the byte behind it would be left over from an earlier frame.
static void apply_txpower_rule(const uint8_t *frame)
{
    uint8_t dst = frame[5], src = frame[4];
    uint8_t group = frame[ZRLINK_HEAD_LEN], msgid = frame[ZRLINK_HEAD_LEN + 1];
    if ((dst != DEV_GS_RELAY && dst != DEV_DRONE_RELAY) || src != DEV_FC ||
        group != GROUP_TXPOWER || msgid != MSGID_TXPOWER ||
        zrlink_get_len(frame) <= TXPOWER_BIT_OFFSET)
        return;
    int bit = frame[TXPOWER_BIT_OFFSET] & 1;
    if (bit == txpower_trigger)
        return;
    txpower_trigger = bit;
    if (bit) {
        shell_run("iwconfig ath0 txpower 27");
        printf("group 0x%x msgid 0x%x set ath0 txpower 27 \n", group, msgid);
    }
}

static void walk_drone_datagram(const uint8_t *buf, uint16_t size, uint8_t *frame,
                                const struct sockaddr_in *from)
{
    uint16_t pos = 0;
    while (pos < size) {
        uint16_t consumed = 0;
        if (zrlink_extract(buf + pos, static_cast<uint16_t>(size - pos), frame, &consumed) != 0) {
            uint32_t cnt = ++drone_parse_err_cnt;
            syslog(LOG_ERR, "%s: parse zrlink failed. Err_cnt: %d", "handle_data_from_drone",
                   static_cast<int>(cnt));
        } else {
            note_drone_sender(from);
            route_drone_frame(frame);
            apply_txpower_rule(frame);
        }
        if (consumed == 0)
            break;
        pos = static_cast<uint16_t>(pos + consumed);
    }
}

void handle_data_from_drone(void)
{
    uint8_t *frame = static_cast<uint8_t *>(calloc(1, ZRLINK_MAX_LEN));
    uint8_t *buf = static_cast<uint8_t *>(malloc(DRONE_DATAGRAM_LEN));
    if (!frame || !buf) {
        syslog(LOG_ERR, "%s: malloc() failed: %s", __func__, strerror(errno));
        free(frame);
        free(buf);
        return;
    }
    for (;;) {
        memset(buf, 0, DRONE_DATAGRAM_LEN);
        struct sockaddr_in from;
        socklen_t from_len = sizeof(from);
        memset(&from, 0, sizeof(from));
        ssize_t n = recvfrom(drone_sock, buf, DRONE_DATAGRAM_LEN, MSG_DONTWAIT,
                             reinterpret_cast<struct sockaddr *>(&from), &from_len);
        if (n < 0)
            break;
        if (n == 0)
            continue;
        drone_rx_cnt++;
        walk_drone_datagram(buf, static_cast<uint16_t>(n), frame, &from);
    }
    free(buf);
    free(frame);
}

int send_to_drone(const uint8_t *buf, size_t len)
{
    if (!drone_connected || !buf || len == 0)
        return -1;
    struct sockaddr_in to = drone_addr_get();
    ssize_t n = sendto(drone_sock, buf, len, MSG_DONTWAIT, reinterpret_cast<struct sockaddr *>(&to),
                       sizeof(to));
    if (n < 0) {
        uint32_t cnt = ++drone_tx_err_cnt;
        syslog(LOG_ERR, "%s: sendto failed: %s. Err_cnt %u", __func__, strerror(errno), cnt);
        return -1;
    }
    drone_tx_cnt++;
    return static_cast<int>(n);
}

void drone_link_wait(struct drone_link_watch *watch)
{
    int fd = drone_sock;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    struct timeval timeout = {0, 500000};
    int ready = select(fd + 1, &readable, nullptr, nullptr, &timeout);
    int select_errno = errno;
    if (ready > 0) {
        if (FD_ISSET(fd, &readable))
            handle_data_from_drone();
        watch->silent = 0;
        watch->failures = 0;
        return;
    }
    if (!drone_connected)
        return;
    if (ready == 0) {
        watch->failures = 0;
        if (++watch->silent < SILENT_WAITS_LOST)
            return;
        watch->silent = 0;
        drone_link_lost();
        syslog(LOG_ERR, "%s: Connection from drone is lost!", "gs_main_loop");
        return;
    }
    if (++watch->failures < SELECT_FAILURES_LOST)
        return;
    drone_link_lost();
    syslog(LOG_ERR, "%s: select failed: %s, cnt %d", "gs_main_loop", strerror(select_errno),
           watch->failures);
    watch->failures = 0;
}

void gs_main_loop(void)
{
    while (drone_sock == -1) {
        drone_sock_open(__func__);
        if (drone_sock == -1)
            sleep(1);
    }
    // Nothing from the drone is forwarded until the board has told its version.
    while (!rc_ver_known) {
        send_get_rv_ver();
        sleep(1);
    }
    struct drone_link_watch watch = {0, 0};
    for (;;)
        drone_link_wait(&watch);
}
