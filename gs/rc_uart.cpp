#include "rc_uart.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include "app_link.h"
#include "bus.h"
#include "camera_link.h"
#include "drone_link.h"
#include "fwupd.h"
#include "rc_update.h"
#include "thread.h"
#include "tty.h"
#include "wifi_driver.h"
#include "zrlink.h"

static constexpr size_t RC_BATCH_LEN = 1460;
static constexpr uint8_t SHORT_KIND_OFFSET = 7;
static constexpr uint8_t SHORT_KIND_CONTROL = 2;
// A port that reads nothing after select said it was readable has hung up:
// the pause keeps the loop from spinning on it.
static constexpr useconds_t READ_RETRY_US = 2000;
static constexpr useconds_t CONTROL_SPACING_US = 3000;
static constexpr useconds_t POWERMGM_FLUSH_US = 20000;
// A wait bounded so that an update or power-management request is taken up
// even while the board says nothing.
static constexpr long RC_SELECT_TIMEOUT_US = 500000;
static constexpr long SLOW_DISPATCH_US = 10000;

static constexpr uint8_t MSGID_VERSION = 0xB1;
static constexpr uint16_t MSGID_OFFSET = ZRLINK_HEAD_LEN + 1;
static constexpr uint16_t VERSION_HI_OFFSET = ZRLINK_HEAD_LEN + 9;
static constexpr uint16_t VERSION_LO_OFFSET = ZRLINK_HEAD_LEN + 10;
// The answers of the board's update dialogue, 0xC2 to 0xC9.
static constexpr uint8_t MSGID_UPDATE_FIRST = 0xC2;
static constexpr uint8_t MSGID_UPDATE_LAST = 0xC9;

std::atomic<uint32_t> g_cnt{0};
std::atomic<uint32_t> rc_uart_err_cnt{0};
std::atomic<uint32_t> rc_write_err_cnt{0};

// EAGAIN is a wake-up whose bytes another read already took, or a wait that
// timed out: only stale packets are then looked at.
static void read_into(struct uart_rx *rx, int64_t now_us)
{
    size_t room = 0;
    uint8_t *at = uart_rx_room(rx, &room);
    if (room == 0)
        return;
    ssize_t got = read(tty_fd(), at, room);
    if (got > 0) {
        uart_rx_commit(rx, static_cast<size_t>(got), now_us);
        return;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    rc_uart_err_cnt++;
    usleep(READ_RETRY_US);
}

// Counts what did not make a packet; false once nothing whole is left.
static bool next_packet(struct uart_rx *rx, int64_t now_us, struct uart_rx_packet *pkt)
{
    for (;;) {
        switch (uart_rx_next(rx, now_us, pkt)) {
        case UART_RX_NONE:
            return false;
        case UART_RX_PACKET:
            g_cnt++;
            return true;
        case UART_RX_NOISE:
            break;
        case UART_RX_DAMAGED: {
            uint32_t cnt = ++rc_uart_err_cnt;
            syslog(LOG_ERR, "%s: UART invalid checksum, Err_cnt %u, %u", "read_parse_zr_packets_fast",
                   cnt, pkt->len);
            break;
        }
        case UART_RX_BAD_HEADER:
        case UART_RX_STALE:
            rc_uart_err_cnt++;
            break;
        }
    }
}

int read_parse_zr_packets_fast(struct uart_rx *rx, struct packet_info *info, int64_t now_us)
{
    read_into(rx, now_us);
    int n = 0;
    struct uart_rx_packet pkt;
    while (n < PACKETS_INFO_MAX && next_packet(rx, now_us, &pkt)) {
        info[n].packet_type = pkt.kind == UART_RX_SHORT ? PACKET_SHORT : PACKET_FRAME;
        info[n].offset = static_cast<int32_t>(pkt.data - rx->buf);
        info[n].length = pkt.len;
        n++;
    }
    return n;
}

enum rc_batch_dest { BATCH_DRONE, BATCH_CAMERA, BATCH_APP, BATCH_COUNT };

struct rc_batch {
    uint8_t data[RC_BATCH_LEN];
    size_t len;
};

static void batch_send(struct rc_batch *b, rc_batch_dest dest)
{
    if (b->len == 0)
        return;
    switch (dest) {
    case BATCH_DRONE:
        send_to_drone(b->data, b->len);
        break;
    case BATCH_CAMERA:
        send_zrlink_cammsg(b->data, b->len);
        break;
    default:
        send_zrcg_msg(b->data, static_cast<uint16_t>(b->len), 0);
        break;
    }
    b->len = 0;
}

// A batch that cannot take the frame leaves first: the frame opens the next one.
static void batch_append(struct rc_batch *batches, rc_batch_dest dest, const uint8_t *frame,
                         uint16_t len)
{
    struct rc_batch *b = &batches[dest];
    if (b->len + len > sizeof(b->data))
        batch_send(b, dest);
    memcpy(b->data + b->len, frame, len);
    b->len += len;
}

static bool is_update_answer(const uint8_t *frame)
{
    return frame[MSGID_OFFSET] >= MSGID_UPDATE_FIRST && frame[MSGID_OFFSET] <= MSGID_UPDATE_LAST;
}

// Frames the board addresses to this relay: its version answer until the
// version is known; after that, the answers of an update dialogue. Only an
// update answer switches the relay into update mode: a second version answer
// to the once-a-second query must not. While an update runs, every answer,
// the version one included, belongs to its dialogue.
static void handle_frame_for_relay(const uint8_t *frame)
{
    if (rc_ver_known) {
        if (!g_rc_update && !is_update_answer(frame))
            return;
        g_rc_update = 1;
        handle_rc_update_reply(frame);
        return;
    }
    if (frame[MSGID_OFFSET] != MSGID_VERSION)
        return;
    uint16_t version = static_cast<uint16_t>(frame[VERSION_HI_OFFSET] << 8 | frame[VERSION_LO_OFFSET]);
    g_rc_ver = version;
    if (version == 0)
        return;
    rc_ver_known = 1;
    fwupd_report_rcver(version);
}

static void send_control_frame(const uint8_t *short_frame, uint16_t len, bool *first, int cfpoll_sock)
{
    if (!*first)
        usleep(CONTROL_SPACING_US);
    *first = false;
    if (drone_connected && wifi_cfpoll_send(cfpoll_sock, short_frame, len) < 0)
        printf("send to driver cfpoll error");
}

static void route_frame(struct rc_batch *batches, const uint8_t *frame, uint16_t len)
{
    switch (frame[5]) {
    case DEV_FC_PEER:
        batch_append(batches, BATCH_DRONE, frame, len);
        break;
    case DEV_CAMERA:
        batch_append(batches, BATCH_CAMERA, frame, len);
        break;
    case DEV_APP:
    case DEV_APP_AUX:
        batch_append(batches, BATCH_APP, frame, len);
        break;
    case DEV_GS_RELAY:
        handle_frame_for_relay(frame);
        break;
    default:
        break;
    }
}

void dispatch_rc_packets(const struct uart_rx *rx, const struct packet_info *info, int n,
                         uint8_t *frame, uint8_t *short_frame, int cfpoll_sock)
{
    struct rc_batch batches[BATCH_COUNT];
    for (struct rc_batch &b : batches)
        b.len = 0;
    bool first_control = true;
    // Copied into cleared work buffers: the handlers may read a little past
    // the end of a short packet.
    for (int j = 0; j < n; j++) {
        const struct packet_info *e = &info[j];
        if (e->packet_type == PACKET_SHORT) {
            memset(short_frame, 0, ZRLINK_MAX_LEN);
            memcpy(short_frame, rx->buf + e->offset, e->length);
            if (short_frame[SHORT_KIND_OFFSET] == SHORT_KIND_CONTROL)
                send_control_frame(short_frame, e->length, &first_control, cfpoll_sock);
            continue;
        }
        memset(frame, 0, ZRLINK_MAX_LEN);
        memcpy(frame, rx->buf + e->offset, e->length);
        route_frame(batches, frame, e->length);
    }
    for (int dest = 0; dest < BATCH_COUNT; dest++)
        batch_send(&batches[dest], static_cast<rc_batch_dest>(dest));
}

// A failed start is retried on a later cycle: the flag goes back to 0.
static void start_update_thread(void)
{
    printf("enter rc update thread ");
    rc_update_thread_running = 1;
    int err = start_detached_thread(rc_update_thread);
    if (err != 0) {
        rc_update_thread_running = 0;
        syslog(LOG_ERR, "%s: app thread create failed: %s", "rc_data_loop", strerror(err));
    }
}

// Wakes when the board sends, and at the latest when a partial packet held goes stale.
static bool wait_for_board(const struct uart_rx *rx)
{
    int fd = tty_fd();
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    int64_t wait_us = uart_rx_wait_us(rx, uart_rx_clock_us());
    if (wait_us < 0 || wait_us > RC_SELECT_TIMEOUT_US)
        wait_us = RC_SELECT_TIMEOUT_US;
    struct timeval timeout = {0, static_cast<suseconds_t>(wait_us)};
    int ready = select(fd + 1, &readable, nullptr, nullptr, &timeout);
    if (ready < 0) {
        uint32_t cnt = ++rc_uart_err_cnt;
        syslog(LOG_ERR, "%s: tty select failed %s. Err_cnt %u", "rc_data_loop", strerror(errno), cnt);
    }
    return ready >= 0;
}

static void log_slow_dispatch(const struct timeval *t0, const struct timeval *t1, int n)
{
    long sec = t1->tv_sec - t0->tv_sec;
    long usec = t1->tv_usec - t0->tv_usec;
    if (usec < 0) {
        sec -= 1;
        usec += 1000000;
    }
    if (sec > 0 || usec >= SLOW_DISPATCH_US)
        syslog(LOG_ERR, "%s: tty2udp took: %ld.%06ld seconds g_cnt: %u packet cnt: %u",
               "rc_data_loop", sec, usec, g_cnt.load(), static_cast<unsigned>(n));
}

static void rc_data_cycle(struct uart_rx *rx, uint8_t *frame, uint8_t *short_frame, int cfpoll_sock)
{
    struct packet_info info[PACKETS_INFO_MAX];
    int n = read_parse_zr_packets_fast(rx, info, uart_rx_clock_us());
    struct timeval t0, t1;
    if (gettimeofday(&t0, nullptr) != 0)
        fprintf(stderr, "%s: gettimeofday failed: %s\n", "rc_data_loop", strerror(errno));
    if (n == 0)
        return;
    dispatch_rc_packets(rx, info, n, frame, short_frame, cfpoll_sock);
    if (gettimeofday(&t1, nullptr) != 0) {
        fprintf(stderr, "%s: gettimeofday failed %s\n", "rc_data_loop", strerror(errno));
        return;
    }
    log_slow_dispatch(&t0, &t1, n);
}

int rc_data_loop(void)
{
    // The driver's private requests go through any socket of the stack.
    int cfpoll_sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (cfpoll_sock < 0) {
        syslog(LOG_ERR, "%s: socket() failed: %s", __func__, strerror(errno));
        return -1;
    }
    struct uart_rx *rx = static_cast<struct uart_rx *>(malloc(sizeof(struct uart_rx)));
    uint8_t *frame = static_cast<uint8_t *>(calloc(1, ZRLINK_MAX_LEN));
    uint8_t *short_frame = static_cast<uint8_t *>(calloc(1, ZRLINK_MAX_LEN));
    if (!rx || !frame || !short_frame) {
        syslog(LOG_ERR, "%s: malloc() failed: %s", __func__, strerror(errno));
        free(rx);
        free(frame);
        free(short_frame);
        close(cfpoll_sock);
        return -1;
    }
    uart_rx_init(rx, true);
    tty_flush();
    for (;;) {
        if (g_rc_update && !rc_update_thread_running)
            start_update_thread();
        // Power management silences the board's traffic: what was queued,
        // a partial packet included, is thrown away.
        if (g_powermgm) {
            tty_flush();
            uart_rx_reset(rx);
            usleep(POWERMGM_FLUSH_US);
            continue;
        }
        if (wait_for_board(rx))
            rc_data_cycle(rx, frame, short_frame, cfpoll_sock);
    }
}

int send_to_rc(const uint8_t *buf, uint16_t len)
{
    if (g_rc_update)
        return len;
    if (!buf || len == 0)
        return -1;
    int n = tty_write(buf, len);
    if (n == -1) {
        uint32_t cnt = ++rc_write_err_cnt;
        syslog(LOG_ERR, "%s: tty write failed: %s. Err_cnt %u", __func__, strerror(errno), cnt);
    }
    return n;
}
