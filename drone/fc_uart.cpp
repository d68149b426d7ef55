#include "fc_uart.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/select.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include "gs_link.h"
#include "shell.h"
#include "tty.h"
#include "uart_rx.h"
#include "zrlink.h"

// The most read in one call before the batch leaves: a flooding FC still
// sees its frames go out in bursts.
static constexpr size_t FC_COLLECT_LEN = 4096;
static constexpr size_t FC_BATCH_LEN = 512;
static constexpr useconds_t EMPTY_READ_PAUSE_US = 1000;
// After a failed read: a port that has hung up stays readable for ever.
static constexpr useconds_t READ_ERROR_PAUSE_US = 1700;
static constexpr long FC_SELECT_TIMEOUT_US = 500000;

static constexpr uint16_t FRAME_DST_OFFSET = 5;
static constexpr uint16_t GROUP_OFFSET = ZRLINK_HEAD_LEN;
static constexpr uint16_t MSGID_OFFSET = ZRLINK_HEAD_LEN + 1;
static constexpr uint16_t TXPOWER_BIT_OFFSET = ZRLINK_HEAD_LEN + 5;
static constexpr uint8_t GROUP_TXPOWER = 0x0C;
static constexpr uint8_t MSGID_TXPOWER = 0x23;
static constexpr uint8_t GROUP_REBOOT = 0x01;
static constexpr uint8_t MSGID_REBOOT = 0x17;

// The flight controller's last transmit-power request; only the reader thread keeps it.
static int fc_txpower_high = 0;

// The bytes of the FC not yet forming a whole frame; only the reader thread
// keeps them. Zero is the empty buffer that takes frames only.
static struct uart_rx fc_rx;

struct gs_batch {
    uint8_t data[FC_BATCH_LEN];
    size_t len;
};

static void batch_send(struct gs_batch *b)
{
    if (b->len)
        send_to_gs(b->data, b->len);
    b->len = 0;
}

static void apply_txpower_request(const uint8_t *frame)
{
    int high = frame[TXPOWER_BIT_OFFSET] & 1;
    if (high && !fc_txpower_high) {
        printf("group 0x%x msgid 0x%x set ath0 txpower 27 \n", GROUP_TXPOWER, MSGID_TXPOWER);
        shell_run("iwconfig ath0 txpower 27");
    }
    fc_txpower_high = high;
}

static void apply_reboot_request(void)
{
    printf("ask reboot drone! \n");
    // The forced reboot discards whatever stdio still buffers.
    fflush(stdout);
    shell_run("reboot -f");
}

// Only bytes inside the frame count: the buffer still holds an earlier,
// longer frame's tail behind a short one.
static void handle_fc_command(const uint8_t *frame, uint16_t len)
{
    if (len <= MSGID_OFFSET)
        return;
    uint8_t group = frame[GROUP_OFFSET], msgid = frame[MSGID_OFFSET];
    if (group == GROUP_TXPOWER && msgid == MSGID_TXPOWER) {
        if (len > TXPOWER_BIT_OFFSET)
            apply_txpower_request(frame);
    } else if (group == GROUP_REBOOT && msgid == MSGID_REBOOT) {
        apply_reboot_request();
    }
}

// A frame that the batch could never hold leaves by itself, after what was batched before it.
static void forward_frame(struct gs_batch *b, const uint8_t *frame, uint16_t len, size_t total)
{
    if (b->len + len > FC_BATCH_LEN) {
        syslog(LOG_ERR, "%s: send buffer overflow %u total read %d", "handle_data_from_fc",
               static_cast<unsigned>(b->len + len), static_cast<int>(total));
        batch_send(b);
    }
    if (len > FC_BATCH_LEN) {
        send_to_gs(frame, len);
        return;
    }
    memcpy(b->data + b->len, frame, len);
    b->len += len;
}

// Every whole frame goes to the ground in arrival order. What did not make
// a frame (a damaged one, an unusable header, a partial frame whose rest
// never came) is counted; bytes between frames are skipped silently.
static void forward_whole_frames(struct gs_batch *b, size_t total)
{
    int64_t now_us = uart_rx_clock_us();
    struct uart_rx_packet pkt;
    for (;;) {
        switch (uart_rx_next(&fc_rx, now_us, &pkt)) {
        case UART_RX_NONE:
            return;
        case UART_RX_PACKET:
            tty_r++;
            t2u++;
            if (pkt.data[FRAME_DST_OFFSET] == DEV_DRONE_RELAY)
                handle_fc_command(pkt.data, pkt.len);
            forward_frame(b, pkt.data, pkt.len, total);
            break;
        case UART_RX_NOISE:
            break;
        case UART_RX_BAD_HEADER:
        case UART_RX_DAMAGED:
        case UART_RX_STALE:
            tty_r_err++;
            break;
        }
    }
}

// Reads what the port holds, up to FC_COLLECT_LEN in all: 1 after bytes came,
// 0 when it is empty or enough was read, -1 when the read failed.
static int read_from_fc(size_t *total)
{
    size_t room = 0;
    uint8_t *at = uart_rx_room(&fc_rx, &room);
    if (room > FC_COLLECT_LEN - *total)
        room = FC_COLLECT_LEN - *total;
    if (room == 0)
        return 0;
    ssize_t got = read(tty_fd(), at, room);
    if (got > 0) {
        uart_rx_commit(&fc_rx, static_cast<size_t>(got), uart_rx_clock_us());
        *total += static_cast<size_t>(got);
        return 1;
    }
    if (got < 0 && errno == EINTR)
        return 1;
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
}

// Reads until two reads 1 ms apart find nothing, so that a burst of small
// frames leaves in a few datagrams rather than one each.
int handle_data_from_fc(void)
{
    struct gs_batch batch = {};
    size_t total = 0;
    bool failed_once = false;
    int got = 0;
    while ((got = read_from_fc(&total)) >= 0) {
        if (got > 0) {
            failed_once = false;
            forward_whole_frames(&batch, total);
            continue;
        }
        if (failed_once || total >= FC_COLLECT_LEN)
            break;
        usleep(EMPTY_READ_PAUSE_US);
        failed_once = true;
    }
    // Also after a wait that timed out: a partial frame may have gone stale.
    forward_whole_frames(&batch, total);
    batch_send(&batch);
    if (got < 0) {
        uint32_t cnt = ++tty_r_err;
        syslog(LOG_ERR, "%s: tty read error %d. Cnt %u", __func__, static_cast<int>(total), cnt);
        usleep(READ_ERROR_PAUSE_US);
        return -1;
    }
    return 0;
}

int send_to_fc(const uint8_t *buf, uint16_t len)
{
    if (!buf || len == 0)
        return -1;
    // A port that is not open fails without an error number of its own.
    errno = EBADF;
    int n = tty_write(buf, len);
    if (n == -1) {
        int err = errno;
        uint32_t cnt = ++tty_w_err;
        syslog(LOG_ERR, "%s: tty write failed: %s. Err_cnt %u", __func__, strerror(err), cnt);
    }
    return n;
}

// Only a successful wait says anything about the bit: after a failed one
// the set is left as it was given.
void *fc_downlink_thread(void *)
{
    for (;;) {
        int fd = tty_fd();
        struct timeval tv = {0, FC_SELECT_TIMEOUT_US};
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        int64_t stale_in = uart_rx_wait_us(&fc_rx, uart_rx_clock_us());
        if (stale_in >= 0 && stale_in < FC_SELECT_TIMEOUT_US)
            tv.tv_usec = static_cast<suseconds_t>(stale_in);
        int ready = select(fd + 1, &readable, nullptr, nullptr, &tv);
        if ((ready > 0 && FD_ISSET(fd, &readable)) || (ready == 0 && stale_in >= 0))
            handle_data_from_fc();
    }
}
