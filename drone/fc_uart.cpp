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
#include "zrlink.h"

static constexpr size_t FC_COLLECT_LEN = 4096;
static constexpr size_t FC_BATCH_LEN = 512;
// A first read shorter than this ends the collection at once.
static constexpr size_t COLLECT_MORE_FROM = 17;
static constexpr useconds_t EMPTY_READ_PAUSE_US = 1000;
static constexpr useconds_t SHORT_READ_PAUSE_US = 1700;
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

// Drains the port into buf: a short first read ends at once, a longer one
// goes on until two reads 1 ms apart find nothing or the buffer is full.
static size_t collect_from_fc(uint8_t *buf)
{
    size_t total = 0;
    bool failed_once = false;
    while (total < FC_COLLECT_LEN) {
        ssize_t got = read(tty_fd(), buf + total, FC_COLLECT_LEN - total);
        // A port that has hung up reads 0 for ever: taken as an empty read,
        // so that it cannot keep this loop spinning.
        if (got > 0) {
            total += static_cast<size_t>(got);
            failed_once = false;
            if (total < COLLECT_MORE_FROM)
                break;
            continue;
        }
        if (failed_once)
            break;
        usleep(EMPTY_READ_PAUSE_US);
        failed_once = true;
        if (total < COLLECT_MORE_FROM)
            break;
    }
    return total;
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

// Every valid frame goes to the ground. A failed extraction is counted and
// the walk goes on past what it consumed (at least the magic byte at fault):
// a damaged frame, or the tail of one cut at the end of the last collection,
// must not cost the frames behind it.
static void walk_collection(const uint8_t *buf, size_t total, uint8_t *frame, struct gs_batch *b)
{
    uint16_t remaining = static_cast<uint16_t>(total);
    const uint8_t *at = buf;
    while (remaining > 0) {
        uint16_t consumed = 0;
        if (zrlink_extract(at, remaining, frame, &consumed) != 0) {
            tty_r_err++;
            remaining = static_cast<uint16_t>(remaining - consumed);
            at += consumed;
            continue;
        }
        tty_r++;
        t2u++;
        uint16_t len = zrlink_get_len(frame);
        if (frame[FRAME_DST_OFFSET] == DEV_DRONE_RELAY)
            handle_fc_command(frame, len);
        forward_frame(b, frame, len, total);
        remaining = static_cast<uint16_t>(remaining - consumed);
        at += consumed;
    }
    batch_send(b);
}

int handle_data_from_fc(void)
{
    uint8_t collected[FC_COLLECT_LEN] = {};
    struct gs_batch batch = {};
    uint8_t *frame = static_cast<uint8_t *>(calloc(ZRLINK_MAX_LEN, 1));
    if (!frame) {
        syslog(LOG_DEBUG, "%s: malloc error\n", __func__);
        return 0;
    }
    size_t total = collect_from_fc(collected);
    if (total < ZRLINK_HEAD_LEN) {
        uint32_t cnt = ++tty_r_err;
        syslog(LOG_ERR, "%s: tty read error %d. Cnt %u", __func__, static_cast<int>(total), cnt);
        usleep(SHORT_READ_PAUSE_US);
        free(frame);
        return -1;
    }
    walk_collection(collected, total, frame, &batch);
    free(frame);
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
        if (select(fd + 1, &readable, nullptr, nullptr, &tv) > 0 && FD_ISSET(fd, &readable))
            handle_data_from_fc();
    }
}
