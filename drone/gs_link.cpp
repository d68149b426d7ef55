#include "gs_link.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>

#include "byteorder.h"
#include "fc_uart.h"
#include "heartbeat.h"
#include "version.h"
#include "vision.h"
#include "zrlink.h"

std::atomic<int> gs_sock{-1};
std::atomic<int> gs_connected{0};
std::atomic<int> udp_uplink_ready{0};
std::atomic<int> rc_uplink_ready{0};

std::atomic<uint32_t> nl_r{0};
std::atomic<uint32_t> udp_r{0};
std::atomic<uint32_t> udp_w{0};
std::atomic<uint32_t> tty_r_err{0};
std::atomic<uint32_t> tty_w_err{0};
std::atomic<uint32_t> tty_r{0};
std::atomic<uint32_t> t2u{0};

static const char GS_IP[] = "192.168.40.100";
// The loop's log lines carry the name of the loop, of which one wait is a pass.
static const char LOOP_NAME[] = "drone_main_loop";
static constexpr size_t GS_DATAGRAM_LEN = 1472;
static constexpr uint16_t BATCH_LEN = 256;
static constexpr int WAIT_MS = 500;
// Two seconds of silence, counted in the loop's half-second waits.
static constexpr int SILENT_WAITS_LOST = 4;
static constexpr int FAILED_WAITS_LOGGED = 5;
// What the drone relay tells in its answer to the version query.
static constexpr uint8_t VERSION_BOARD_KIND = 12;
static constexpr uint16_t VERSION_NUMBER = 1;
// Frames that matched no route, between two statistics lines.
static constexpr unsigned STATS_EVERY = 240;


// Network byte order. Written before the other threads start (and again by
// tests while they run alone); an atomic keeps any late reader well defined.
static std::atomic<uint32_t> gs_ip{0};

// The main thread alone walks datagrams, so the tick needs no atomic.
static unsigned stats_tick = 0;

struct gs_batch {
    uint8_t bytes[BATCH_LEN];
    uint16_t len;
};

int gs_addr_init(void)
{
    struct in_addr ip;
    if (inet_aton(GS_IP, &ip) == 0)
        return -1;
    gs_ip = ip.s_addr;
    return 0;
}

int send_to_gs(const uint8_t *buf, size_t len)
{
    if (!buf || len == 0)
        return -1;
    struct sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons(GS_PORT);
    to.sin_addr.s_addr = gs_ip;
    ssize_t n = sendto(gs_sock, buf, len, MSG_DONTWAIT, reinterpret_cast<struct sockaddr *>(&to),
                       sizeof(to));
    if (n < 0)
        return -1;
    udp_w.fetch_add(1, std::memory_order_relaxed);
    return static_cast<int>(n);
}

static void log_statistics(void)
{
    syslog(LOG_DEBUG, "fl_dr: nl_r %u udp_r %u udp_w %u tty_r_err %u tty_w_err %u tty_r %u t2u %u",
           nl_r.load(), udp_r.load(), udp_w.load(), tty_r_err.load(), tty_w_err.load(),
           tty_r.load(), t2u.load());
}

static void count_unrouted(void)
{
    if (++stats_tick < STATS_EVERY)
        return;
    stats_tick = 0;
    log_statistics();
}

// The request's bytes are overwritten: every frame for the relay itself is
// answered with the version, whatever it asked.
static void answer_version(uint8_t *frame)
{
    uint16_t seq = get_le16(frame + 8);
    fill_version_answer(frame + ZRLINK_HEAD_LEN, VERSION_BOARD_KIND, VERSION_NUMBER);
    uint16_t len = zrlink_pack(frame, VERSION_ANSWER_PAYLOAD_LEN, VERSION_ANSWER_TYPE, seq,
                               DEV_DRONE_RELAY, DEV_APP);
    send_to_gs(frame, len);
}

static void flush_fc(struct gs_batch *batch)
{
    if (batch->len > 0)
        send_to_fc(batch->bytes, batch->len);
    batch->len = 0;
}

static void flush_vision(struct gs_batch *batch)
{
    if (batch->len > 0)
        send_to_vision(batch->bytes, batch->len, 1);
    batch->len = 0;
}

// A frame that would overflow the batch sends the batch first; one that
// could never fit is passed on by itself.
static void batch_fc_frame(struct gs_batch *batch, const uint8_t *frame, uint16_t len,
                           uint16_t datagram_len)
{
    unsigned sum = batch->len + len;
    if (sum > BATCH_LEN) {
        syslog(LOG_ERR, "%s: send buffer overflow %u total read %d", "handle_data_from_gs", sum,
               datagram_len);
        flush_fc(batch);
        if (len > BATCH_LEN) {
            send_to_fc(frame, len);
            return;
        }
    }
    memcpy(batch->bytes + batch->len, frame, len);
    batch->len = static_cast<uint16_t>(batch->len + len);
}

static void batch_vision_frame(struct gs_batch *batch, const uint8_t *frame, uint16_t len)
{
    if (batch->len + len > BATCH_LEN) {
        flush_vision(batch);
        if (len > BATCH_LEN) {
            send_to_vision(frame, len, 1);
            return;
        }
    }
    memcpy(batch->bytes + batch->len, frame, len);
    batch->len = static_cast<uint16_t>(batch->len + len);
}

static void route_gs_frame(uint8_t *frame, uint16_t datagram_len, struct gs_batch *fc,
                           struct gs_batch *vision)
{
    uint16_t len = zrlink_get_len(frame);
    switch (frame[5]) {
    // The flight controller and the devices behind its UART.
    case DEV_FC:
    case DEV_FC_PEER:
    case 15:
    case 17:
    case 18:
    case 19:
    case 22:
        batch_fc_frame(fc, frame, len, datagram_len);
        break;
    case DEV_VISION:
        batch_vision_frame(vision, frame, len);
        break;
    case DEV_DRONE_RELAY:
        answer_version(frame);
        break;
    default:
        count_unrouted();
        break;
    }
}

static void walk_gs_datagram(const uint8_t *buf, uint16_t size, uint8_t *frame)
{
    struct gs_batch fc, vision;
    memset(&fc, 0, sizeof(fc));
    memset(&vision, 0, sizeof(vision));
    uint16_t pos = 0;
    while (pos < size) {
        uint16_t consumed = 0;
        if (zrlink_extract(buf + pos, static_cast<uint16_t>(size - pos), frame, &consumed) == 0)
            route_gs_frame(frame, size, &fc, &vision);
        if (consumed == 0)
            break;
        pos = static_cast<uint16_t>(pos + consumed);
    }
    flush_fc(&fc);
    flush_vision(&vision);
}

void handle_data_from_gs(void)
{
    uint8_t *frame = static_cast<uint8_t *>(calloc(1, ZRLINK_MAX_LEN));
    if (!frame) {
        fprintf(stderr, "%s: handle_data_from_gs:malloc error\n\n", __func__);
        return;
    }
    uint8_t buf[GS_DATAGRAM_LEN];
    for (;;) {
        memset(buf, 0, sizeof(buf));
        ssize_t n = recv(gs_sock, buf, sizeof(buf), MSG_DONTWAIT);
        if (n < 0)
            break;
        if (n == 0)
            continue;
        udp_r.fetch_add(1, std::memory_order_relaxed);
        walk_gs_datagram(buf, static_cast<uint16_t>(n), frame);
    }
    free(frame);
}

// The state of the link changes only here and in the netlink uplink; each
// change is told to the flight controller at once.
static void gs_link_up(void)
{
    if (udp_uplink_ready.exchange(1) == 0)
        syslog(LOG_ERR, "%s: UDP uplink data ready!", LOOP_NAME);
    if (gs_connected.exchange(1) == 0) {
        send_heartbeat_to_fc();
        syslog(LOG_ERR, "%s: Connection with ground station is ready!", LOOP_NAME);
    }
}

static void gs_link_silent(void)
{
    if (udp_uplink_ready.exchange(0) == 1)
        syslog(LOG_ERR, "%s: UDP uplink timeout while peer connected!", LOOP_NAME);
    // The netlink uplink may have ended the connection meanwhile: told once.
    if (rc_uplink_ready || gs_connected.exchange(0) == 0)
        return;
    send_heartbeat_to_fc();
    syslog(LOG_ERR, "%s: Uplink data timeout. Lost connection with ground station!", LOOP_NAME);
}

// 1 readable, 0 timed out, -1 failed with errno set. An error pending on the
// socket counts as readable: the receive collects it.
static int wait_gs_readable(void)
{
    struct pollfd p = {gs_sock, POLLIN, 0};
    int ready = poll(&p, 1, WAIT_MS);
    if (ready <= 0)
        return ready;
    if (p.revents & POLLNVAL) {
        errno = EBADF;
        return -1;
    }
    return 1;
}

void gs_link_wait(struct gs_link_watch *watch)
{
    int ready = wait_gs_readable();
    int wait_errno = errno;
    if (ready > 0) {
        gs_link_up();
        handle_data_from_gs();
        watch->silent = 0;
        watch->failures = 0;
        return;
    }
    if (!gs_connected)
        return;
    if (ready < 0) {
        if (++watch->failures < FAILED_WAITS_LOGGED)
            return;
        syslog(LOG_ERR, "%s: select failed: %s, cnt %d", LOOP_NAME, strerror(wait_errno),
               watch->failures);
        watch->failures = 0;
        return;
    }
    watch->failures = 0;
    if (++watch->silent < SILENT_WAITS_LOST)
        return;
    watch->silent = 0;
    gs_link_silent();
}

void drone_main_loop(void)
{
    struct gs_link_watch watch = {0, 0};
    for (;;)
        gs_link_wait(&watch);
}
