// The WiFi driver hands the remote controller's short frames to this relay
// as netlink messages: a 16-byte netlink header, then the frames back to
// back. They are written to the FC one UART write per frame, unverified.
// The uplink also keeps the ground station's connection up on its own, and
// while the drone has no ground station and is not pairing, the WiFi
// monitor script runs every 18 s of netlink silence.

#include "rc_uplink.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/select.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include "bus.h"
#include "fc_uart.h"
#include "gs_link.h"
#include "heartbeat.h"
#include "shell.h"
#include "sockets.h"
#include "zrlink.h"

static const char THREAD_NAME[] = "rc_uplink_thread";
static const char WIRELESS_MONITOR[] = "/lib/wifi/wireless_monitor";

// A frame's magic and the word holding its length.
static constexpr size_t FRAME_LEAD_LEN = 3;
// Another frame is looked for only while the netlink length leaves more than this behind one.
static constexpr uint32_t WALK_TAIL_MIN = 8;
// 18 s of netlink silence, counted in 1.5 s waits.
static constexpr int IDLE_WAITS_MONITOR = 12;

// Select and receive failures and invalid messages, in one running count.
static std::atomic<uint32_t> nl_err_cnt{0};

// Bytes beyond the received ones read as zero, as they do in the cleared receive buffer.
static void copy_received(uint8_t *out, size_t count, const uint8_t *msg, size_t len, size_t pos)
{
    memset(out, 0, count);
    if (pos < len)
        memcpy(out, msg + pos, std::min(count, len - pos));
}

// The netlink header's length field is in the processor's byte order.
static uint32_t nl_msg_len(const uint8_t *msg, size_t len)
{
    uint8_t field[sizeof(uint32_t)];
    copy_received(field, sizeof(field), msg, len, 0);
    uint32_t value;
    memcpy(&value, field, sizeof(value));
    return value;
}

static uint16_t frame_len_at(const uint8_t *msg, size_t len, size_t pos, bool *magic)
{
    uint8_t lead[FRAME_LEAD_LEN];
    copy_received(lead, sizeof(lead), msg, len, pos);
    *magic = lead[0] == ZRLINK_MAGIC;
    return zrlink_get_len(lead);
}

static void report_invalid(const uint8_t *msg, size_t len, uint16_t first_len)
{
    uint32_t count = ++nl_err_cnt;
    syslog(LOG_ERR, "%s: Recv invalid nl packet. Error cnt %u", THREAD_NAME, count);
    printf("Recv invalid nl packet. Error cnt %u", count);
    size_t start = std::min(len, NL_HEAD_LEN);
    dump_hex(msg + start, static_cast<uint16_t>(std::min<size_t>(first_len, len - start)));
}

static void note_uplink_ready(void)
{
    if (rc_uplink_ready.exchange(1) != 0)
        return;
    syslog(LOG_ERR, "%s: RC uplink data ready!", THREAD_NAME);
    printf("RC uplink data ready!");
    // The UDP uplink may bring the connection up at the same moment: one of them announces it.
    if (gs_connected.exchange(1) != 0)
        return;
    g_pairing = 0;
    send_heartbeat_to_fc();
    syslog(LOG_ERR, "%s: Connection with ground station is ready!", THREAD_NAME);
    printf("Connection with ground station is ready!");
}

// The netlink length bounds the walk as the driver counts it; the received
// bytes bound it as well, so a frame that did not fully arrive is never
// written. A length below a short frame's header cannot be a frame and
// would keep the walk in place for ever.
static void find_frames(const uint8_t *msg, size_t len, uint32_t nlmsg_len, struct nl_walk *walk)
{
    uint32_t rest = nlmsg_len;
    size_t pos = NL_HEAD_LEN;
    uint16_t frame_len = walk->first_len;
    for (;;) {
        if (frame_len < ZRLINK_SHORT_HEAD_LEN || frame_len > len - pos ||
            walk->count == NL_WALK_FRAMES_MAX)
            return;
        walk->frames[walk->count++] = {static_cast<uint16_t>(pos), frame_len};
        if (rest <= frame_len + WALK_TAIL_MIN)
            return;
        pos += frame_len;
        rest -= frame_len;
        bool magic = false;
        frame_len = frame_len_at(msg, len, pos, &magic);
        if (!magic || frame_len > rest)
            return;
    }
}

void nl_walk_message(const uint8_t *msg, size_t len, struct nl_walk *walk)
{
    len = std::min(len, NL_MSG_MAX);
    bool magic = false;
    walk->first_len = frame_len_at(msg, len, NL_HEAD_LEN, &magic);
    walk->valid = magic && nl_msg_len(msg, len) >= walk->first_len;
    walk->count = 0;
    if (walk->valid)
        find_frames(msg, len, nl_msg_len(msg, len), walk);
}

void handle_data_from_nl(const uint8_t *msg, size_t len)
{
    struct nl_walk walk;
    nl_walk_message(msg, len, &walk);
    if (!walk.valid) {
        report_invalid(msg, std::min(len, NL_MSG_MAX), walk.first_len);
        return;
    }
    note_uplink_ready();
    nl_r++;
    for (size_t i = 0; i < walk.count; i++)
        send_to_fc(msg + walk.frames[i].pos, walk.frames[i].len);
}

static void note_uplink_timeout(void)
{
    if (rc_uplink_ready.exchange(0) != 1)
        return;
    syslog(LOG_ERR, "%s: RC uplink data timeout!", THREAD_NAME);
    if (udp_uplink_ready != 0)
        return;
    int connected = 1;
    if (!gs_connected.compare_exchange_strong(connected, 0))
        return;
    send_heartbeat_to_fc();
    syslog(LOG_ERR, "%s: Uplink data timeout. Lost connection with ground station!", THREAD_NAME);
}

static void count_idle_wait(struct rc_uplink_watch *watch)
{
    if (gs_connected == 1 || g_pairing == 1) {
        watch->idle = 0;
        return;
    }
    if (++watch->idle < IDLE_WAITS_MONITOR)
        return;
    shell_run(WIRELESS_MONITOR);
    watch->idle = 0;
}

static void receive_nl_message(int sock)
{
    uint8_t buf[NL_MSG_MAX] = {};
    ssize_t n = recv(sock, buf, sizeof(buf), MSG_DONTWAIT);
    if (n < 0) {
        int err = errno;
        syslog(LOG_ERR, "%s: NL recvfrom failed: %s Err_cnt %u", THREAD_NAME, strerror(err),
               ++nl_err_cnt);
        return;
    }
    handle_data_from_nl(buf, static_cast<size_t>(n));
}

void rc_uplink_wait(int sock, struct rc_uplink_watch *watch)
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(sock, &readable);
    struct timeval timeout = {1, 500000};
    int ready = select(sock + 1, &readable, nullptr, nullptr, &timeout);
    if (ready < 0) {
        int err = errno;
        syslog(LOG_ERR, "%s: NL select failed: %s Err_cnt %u", THREAD_NAME, strerror(err),
               ++nl_err_cnt);
        sleep(1);
        return;
    }
    if (ready == 0) {
        note_uplink_timeout();
        count_idle_wait(watch);
        return;
    }
    watch->idle = 0;
    if (FD_ISSET(sock, &readable))
        receive_nl_message(sock);
}

void *rc_uplink_thread(void *)
{
    int sock = bind_netlink_socket(static_cast<uint32_t>(getpid()), NL_UPLINK_PROTOCOL);
    if (sock < 0) {
        syslog(LOG_ERR, "%s: bind NL socket failed!!", __func__);
        exit(1);
    }
    struct rc_uplink_watch watch = {0};
    for (;;)
        rc_uplink_wait(sock, &watch);
}
