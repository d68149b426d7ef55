#include "app_link.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include "app_cmd.h"
#include "camera_link.h"
#include "drone_link.h"
#include "locked_send.h"
#include "rc_uart.h"
#include "zrcg.h"
#include "zrlink.h"

std::atomic<int> usb_sock{-1};
pthread_mutex_t usb_mutex = PTHREAD_MUTEX_INITIALIZER;

std::atomic<uint32_t> usb_tx_cnt{0};
std::atomic<uint32_t> usb_lock_fail_cnt{0};
std::atomic<uint32_t> usb_tx_fail_cnt{0};

static constexpr char APP_HOST[] = "127.0.0.1";
static constexpr size_t DATAGRAM_MAX = 1472;
static constexpr int POLL_TIMEOUT_MS = 500;
static constexpr unsigned OPEN_RETRY_PAUSE_S = 1;
// Five threads send on the application socket, each send one non-blocking
// datagram: a sender waits this long for another one before its turn counts
// as a failed try.
static constexpr unsigned USB_LOCK_WAIT_US = 5000;

// Written once by usb_sock_open before usb_sock is published, read only after.
static struct sockaddr_in usb_addr;

static const struct locked_sender USB_SENDER = {
    "send_to_usb", &usb_sock, &usb_addr, &usb_mutex, USB_LOCK_WAIT_US,
    &usb_tx_cnt, &usb_lock_fail_cnt, &usb_tx_fail_cnt, true,
};

int usb_sock_open(void)
{
    if (usb_sock.load(std::memory_order_acquire) >= 0)
        return 0;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        syslog(LOG_ERR, "%s: Open socket failed: %s", "usb_udp_loop", strerror(errno));
        return -1;
    }
    memset(&usb_addr, 0, sizeof(usb_addr));
    usb_addr.sin_family = AF_INET;
    usb_addr.sin_port = htons(APP_PORT);
    inet_aton(APP_HOST, &usb_addr.sin_addr);
    usb_sock.store(fd, std::memory_order_release);
    return 0;
}

void usb_udp_loop(void)
{
    // A pause keeps a lasting failure (no descriptors left) from flooding the log.
    while (usb_sock_open() != 0)
        sleep(OPEN_RETRY_PAUSE_S);
    for (;;) {
        struct pollfd p = {usb_sock.load(std::memory_order_acquire), POLLIN, 0};
        if (poll(&p, 1, POLL_TIMEOUT_MS) > 0 && (p.revents & POLLIN))
            read_data_from_usb();
    }
}

// Unusable bytes are skipped one at a time so that a message behind them is still found.
void route_zrcg_messages(const uint8_t *data, uint16_t len)
{
    uint16_t pos = 0;
    while (pos < len) {
        uint16_t rest = static_cast<uint16_t>(len - pos);
        uint16_t msg_len = 0;
        if (rest < ZRCG_HEAD_LEN || zrcg_parse_head(data + pos, &msg_len) != 0 ||
            msg_len < ZRCG_HEAD_LEN || msg_len > rest) {
            pos++;
            continue;
        }
        const uint8_t *msg = data + pos;
        if (msg[3] == 0)
            handle_ZR4_0_from_usb(msg + ZRCG_HEAD_LEN,
                                  static_cast<uint16_t>(msg_len - ZRCG_HEAD_LEN));
        else
            send_to_camera(msg, msg_len);
        pos = static_cast<uint16_t>(pos + msg_len);
    }
}

void read_data_from_usb(void)
{
    uint8_t *buf = static_cast<uint8_t *>(malloc(DATAGRAM_MAX));
    if (!buf) {
        syslog(LOG_ERR, "%s: malloc error\n", __func__);
        return;
    }
    for (;;) {
        memset(buf, 0, DATAGRAM_MAX);
        ssize_t n = recv(usb_sock.load(std::memory_order_acquire), buf, DATAGRAM_MAX,
                         MSG_DONTWAIT);
        if (n < 0)
            break;
        route_zrcg_messages(buf, static_cast<uint16_t>(n));
    }
    free(buf);
}

struct drone_batch {
    uint8_t bytes[DATAGRAM_MAX];
    size_t len;
};

static void batch_append(struct drone_batch *batch, const uint8_t *frame, uint16_t len)
{
    if (len > sizeof(batch->bytes) - batch->len)
        return;
    memcpy(batch->bytes + batch->len, frame, len);
    batch->len += len;
}

static void flush_drone_batch(struct drone_batch *batch)
{
    if (batch->len > 0)
        send_to_drone(batch->bytes, batch->len);
    batch->len = 0;
}

static void route_app_frame(uint8_t *frame, struct drone_batch *batch)
{
    uint16_t len = zrlink_get_len(frame);
    switch (frame[5]) {
    case DEV_RC:
        send_to_rc(frame, len);
        return;
    case DEV_CAMERA:
    case DEV_VISION:
    case DEV_CAMERA_AUX:
        send_zrlink_cammsg(frame, len);
        return;
    case DEV_GS_RELAY:
        // What the application sent the drone before the command goes first:
        // the command may hold this thread (the radio test for seconds).
        flush_drone_batch(batch);
        // An earlier, longer frame of the same message must not show through
        // the bytes this request did not carry.
        memset(frame + len, 0, ZRLINK_MAX_LEN - len);
        handle_cmd_from_usb(frame);
        return;
    default:
        batch_append(batch, frame, len);
        return;
    }
}

// Every whole frame of the message is delivered, in the order it came,
// including those behind a command for this relay.
void handle_ZR4_0_from_usb(const uint8_t *data, uint16_t len)
{
    uint8_t *frame = static_cast<uint8_t *>(calloc(ZRLINK_MAX_LEN, 1));
    if (!frame) {
        syslog(LOG_ERR, "%s: malloc error\n", __func__);
        return;
    }
    struct drone_batch batch;
    batch.len = 0;
    uint16_t pos = 0;
    while (pos < len) {
        uint16_t consumed = 0;
        if (zrlink_extract(data + pos, static_cast<uint16_t>(len - pos), frame, &consumed) != 0)
            fprintf(stderr, "%s: parse packet failed, parsed_size%u\n", __func__, consumed);
        else
            route_app_frame(frame, &batch);
        if (consumed == 0)
            break;
        pos = static_cast<uint16_t>(pos + consumed);
    }
    flush_drone_batch(&batch);
    free(frame);
}

int send_to_usb(const uint8_t *buf, size_t len, int retries)
{
    return locked_send(USB_SENDER, buf, len, retries);
}

void send_zrcg_msg(const uint8_t *buf, uint16_t len, uint8_t type)
{
    uint8_t *msg = static_cast<uint8_t *>(calloc(ZRCG_MAX_LEN, 1));
    if (!msg) {
        syslog(LOG_ERR, "%s: malloc error\n", __func__);
        return;
    }
    if (buf && len >= 1 && len <= ZRCG_SEND_MAX_PAYLOAD) {
        memcpy(msg + ZRCG_HEAD_LEN, buf, len);
        uint16_t total = zrcg_pack(msg, len, type);
        send_to_usb(msg, total, 0);
    }
    free(msg);
}
