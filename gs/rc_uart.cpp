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
static constexpr uint16_t FRAME_MIN_LEN = ZRLINK_HEAD_LEN + 1;
static constexpr uint16_t SHORT_MIN_LEN = 9;
// A short frame's header is only usable once its kind byte has arrived.
static constexpr int SHORT_HEAD_NEED = 8;
static constexpr uint8_t SHORT_KIND_OFFSET = 7;
static constexpr uint8_t SHORT_KIND_CONTROL = 2;
static constexpr useconds_t READ_RETRY_US = 2000;
static constexpr useconds_t CONTROL_SPACING_US = 3000;
static constexpr useconds_t POWERMGM_FLUSH_US = 20000;
// A wait bounded so that an update or power-management request is taken up
// even while the board says nothing.
static constexpr long RC_SELECT_TIMEOUT_US = 500000;
static constexpr long SLOW_DISPATCH_US = 10000;

static constexpr uint8_t MSGID_VERSION = 0xB1;
static constexpr uint16_t VERSION_HI_OFFSET = ZRLINK_HEAD_LEN + 9;
static constexpr uint16_t VERSION_LO_OFFSET = ZRLINK_HEAD_LEN + 10;

std::atomic<uint32_t> g_cnt{0};
std::atomic<uint32_t> rc_uart_err_cnt{0};
std::atomic<uint32_t> rc_write_err_cnt{0};

static void reset_packet(struct packet_info *e)
{
    e->packet_type = PACKET_NONE;
    e->offset = -1;
    e->length = 0;
    e->valid = 0;
}

static bool packet_checks(const uint8_t *buf, const struct packet_info *e, uint8_t *frame,
                          uint8_t *short_frame)
{
    uint8_t *work = e->packet_type == PACKET_FRAME ? frame : short_frame;
    memset(work, 0, ZRLINK_MAX_LEN);
    memcpy(work, buf + e->offset, e->length);
    return e->packet_type == PACKET_FRAME ? zrlink_verify(work) : zrlink_verify41(work);
}

static unsigned packets_len_sum(const struct packet_info *info)
{
    unsigned sum = 0;
    for (int j = 0; j < PACKETS_INFO_MAX; j++)
        sum += info[j].length;
    return sum;
}

int read_parse_zr_packets_fast(uint8_t *buf, struct packet_info *info, uint8_t *frame,
                               uint8_t *short_frame)
{
    int total = 0, room = RC_READ_BUF_LEN, p = 0, avail = 0, i = 0;
    bool retried = false;
    memset(buf, 0, RC_READ_BUF_LEN);
    for (;;) {
        ssize_t got = read(tty_fd(), buf + total, static_cast<size_t>(room));
        // An empty read only happens once the far end has hung up: it must
        // not keep this loop reading for ever.
        if (got <= 0) {
            if (!retried) {
                retried = true;
                usleep(READ_RETRY_US);
                continue;
            }
            rc_uart_err_cnt++;
            return i;
        }
        int k = static_cast<int>(got);
        avail += k;
        int d = total + k;
        for (;;) {
            int at = zrlink_find_magic(buf + p, static_cast<uint16_t>(avail));
            if (at < 0)
                return i;
            struct packet_info *e = &info[i];
            int offset = p + at;
            e->offset = offset;
            int have = d - offset;
            // A header that cannot start a packet (an unknown version, a
            // length below the minimum) is skipped past its magic byte: more
            // bytes would not change it, and waiting at it would lose every
            // packet behind it in this cycle. Only a packet not complete yet
            // is waited for.
            bool wait = false, skip = false;
            uint8_t ver = have >= 2 ? (buf[offset + 1] & 0x1F) : 0;
            if (have < 2) {
                rc_uart_err_cnt++;
                wait = true;
            } else if (ver == ZRLINK_VER) {
                e->packet_type = PACKET_FRAME;
            } else if (ver == ZRLINK_SHORT_VER) {
                e->packet_type = PACKET_SHORT;
            } else {
                rc_uart_err_cnt++;
                skip = true;
            }
            if (!wait && !skip) {
                bool is_frame = e->packet_type == PACKET_FRAME;
                if (have < (is_frame ? ZRLINK_HEAD_LEN : SHORT_HEAD_NEED)) {
                    rc_uart_err_cnt++;
                    wait = true;
                } else {
                    e->length = zrlink_get_len(buf + offset);
                    skip = e->length < (is_frame ? FRAME_MIN_LEN : SHORT_MIN_LEN);
                    wait = !skip && have < e->length;
                }
            }
            if (skip) {
                reset_packet(e);
                p = offset + 1;
                avail = d - p;
                continue;
            }
            if (wait) {
                reset_packet(e);
                retried = false;
                total = d;
                room -= k;
                if (room <= 0)
                    return i;
                break;
            }
            if (!packet_checks(buf, e, frame, short_frame)) {
                uint32_t cnt = ++rc_uart_err_cnt;
                syslog(LOG_ERR, "%s: UART invalid checksum, Err_cnt %u, %u", __func__, cnt,
                       e->length);
                reset_packet(e);
                p = offset + 1;
                avail = d - p;
                continue;
            }
            e->valid = 1;
            g_cnt++;
            if (i == PACKETS_INFO_MAX - 1) {
                if (!g_powermgm)
                    fprintf(stderr, "%s: !packets_info overflow %u! Read %d valid %d\n", __func__,
                            static_cast<unsigned>(PACKETS_INFO_MAX), k,
                            static_cast<int>(packets_len_sum(info)));
                return PACKETS_INFO_MAX - 1;
            }
            if (e->length >= have)
                return i + 1;
            reset_packet(&info[i + 1]);
            p = offset + e->length;
            avail = d - p;
            i++;
        }
    }
}

struct rc_batch {
    uint8_t data[RC_BATCH_LEN];
    size_t len;
};

static void batch_append(struct rc_batch *b, const uint8_t *frame, uint16_t len)
{
    if (b->len + len > sizeof(b->data))
        return;
    memcpy(b->data + b->len, frame, len);
    b->len += len;
}

// Frames the board addresses to this relay: its version answer until the
// version is known; after that, any of them means the board is being updated.
static void handle_frame_for_relay(const uint8_t *frame)
{
    if (rc_ver_known) {
        g_rc_update = 1;
        handle_rc_update_reply(frame);
        return;
    }
    if (frame[ZRLINK_HEAD_LEN + 1] != MSGID_VERSION)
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

void dispatch_rc_packets(const uint8_t *buf, const struct packet_info *info, int n,
                         uint8_t *frame, uint8_t *short_frame, int cfpoll_sock)
{
    struct rc_batch to_drone, to_camera, to_app;
    to_drone.len = to_camera.len = to_app.len = 0;
    bool first_control = true;
    for (int j = n - 1; j >= 0; j--) {
        const struct packet_info *e = &info[j];
        if (!e->valid)
            break;
        if (e->packet_type == PACKET_SHORT) {
            memset(short_frame, 0, ZRLINK_MAX_LEN);
            memcpy(short_frame, buf + e->offset, e->length);
            if (short_frame[SHORT_KIND_OFFSET] == SHORT_KIND_CONTROL)
                send_control_frame(short_frame, e->length, &first_control, cfpoll_sock);
            continue;
        }
        memset(frame, 0, ZRLINK_MAX_LEN);
        memcpy(frame, buf + e->offset, e->length);
        switch (frame[5]) {
        case DEV_FC_PEER:
            batch_append(&to_drone, frame, e->length);
            break;
        case DEV_CAMERA:
            batch_append(&to_camera, frame, e->length);
            break;
        case DEV_APP:
        case DEV_APP_AUX:
            batch_append(&to_app, frame, e->length);
            break;
        case DEV_GS_RELAY:
            handle_frame_for_relay(frame);
            break;
        default:
            break;
        }
    }
    if (to_drone.len)
        send_to_drone(to_drone.data, to_drone.len);
    if (to_camera.len)
        send_zrlink_cammsg(to_camera.data, to_camera.len);
    if (to_app.len)
        send_zrcg_msg(to_app.data, static_cast<uint16_t>(to_app.len), 0);
}

static int start_update_thread(void)
{
    printf("enter rc update thread ");
    rc_update_thread_running = 1;
    int err = start_detached_thread(rc_update_thread);
    if (err != 0) {
        syslog(LOG_ERR, "%s: app thread create failed: %s", "rc_data_loop", strerror(err));
        return -1;
    }
    return 0;
}

static bool wait_for_board(void)
{
    int fd = tty_fd();
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    struct timeval timeout = {0, RC_SELECT_TIMEOUT_US};
    int ready = select(fd + 1, &readable, nullptr, nullptr, &timeout);
    if (ready < 0) {
        uint32_t cnt = ++rc_uart_err_cnt;
        syslog(LOG_ERR, "%s: tty select failed %s. Err_cnt %u", "rc_data_loop", strerror(errno), cnt);
    }
    return ready > 0;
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

static void rc_data_cycle(uint8_t *buf, uint8_t *frame, uint8_t *short_frame, int cfpoll_sock)
{
    struct packet_info info[PACKETS_INFO_MAX];
    for (struct packet_info &e : info)
        reset_packet(&e);
    int n = read_parse_zr_packets_fast(buf, info, frame, short_frame);
    struct timeval t0, t1;
    if (gettimeofday(&t0, nullptr) != 0)
        fprintf(stderr, "%s: gettimeofday failed: %s\n", "rc_data_loop", strerror(errno));
    if (n == 0)
        return;
    dispatch_rc_packets(buf, info, n, frame, short_frame, cfpoll_sock);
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
    uint8_t *buf = static_cast<uint8_t *>(calloc(1, RC_READ_BUF_LEN));
    uint8_t *frame = static_cast<uint8_t *>(calloc(1, ZRLINK_MAX_LEN));
    uint8_t *short_frame = static_cast<uint8_t *>(calloc(1, ZRLINK_MAX_LEN));
    if (!buf || !frame || !short_frame) {
        syslog(LOG_ERR, "%s: malloc() failed: %s", __func__, strerror(errno));
        free(buf);
        free(frame);
        free(short_frame);
        close(cfpoll_sock);
        return -1;
    }
    tty_flush();
    for (;;) {
        if (g_rc_update && !rc_update_thread_running && start_update_thread() != 0)
            break;
        if (g_powermgm) {
            tty_flush();
            usleep(POWERMGM_FLUSH_US);
            continue;
        }
        if (wait_for_board())
            rc_data_cycle(buf, frame, short_frame, cfpoll_sock);
    }
    free(buf);
    free(frame);
    free(short_frame);
    close(cfpoll_sock);
    return -1;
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
