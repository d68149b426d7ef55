/*
 * Reflashes the control board from the package file through a request-and-answer dialogue over the
 * UART, and also sends one-off version queries. rc_update_thread runs rc_update_loop, whose passes
 * every 40 ms read the step in rc_update_state, build the step's request in one reused frame and
 * write it with update_to_rc, parking the step at WAITING. handle_rc_update_reply checks each
 * answer and moves the step on, so the two sides share only rc_update_state and rc_update_seq. The
 * steps run version, first, second, data start, numbered data blocks until end of file, data end,
 * close and reboot. An unanswered request is resent until the limit, and the dialogue ends only
 * when g_rc_update is cleared or a read of the package fails.
 */
#include "rc_update.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include "bus.h"
#include "byteorder.h"
#include "fwupd.h"
#include "rc_uart.h"
#include "shell.h"
#include "tty.h"
#include "zrlink.h"

// Answers move the step forward in handle_rc_update_reply; the update thread itself sets WAITING
// after each write, DATA_END at end of file and IDLE when it gives up.
enum rc_update_step : uint8_t {
    RC_STEP_IDLE = 0,
    RC_STEP_FIRST = 1,
    RC_STEP_SECOND = 2,
    RC_STEP_DATA_START = 4,
    RC_STEP_DATA = 5,
    RC_STEP_DATA_END = 6,
    RC_STEP_CLOSE = 7,
    RC_STEP_REBOOT = 9,
    RC_STEP_WAITING = 10,
    RC_STEP_VERSION = 11,
};

// Carried in payload byte 1 of requests and answers alike; the answer handler switches on this
// echoed id.
enum rc_update_msgid : uint8_t {
    RC_MSG_VERSION = 0xB1,
    RC_MSG_FIRST = 0xC2,
    RC_MSG_SECOND = 0xC3,
    RC_MSG_SECOND_ALT = 0xC4,
    RC_MSG_DATA_START = 0xC5,
    RC_MSG_DATA = 0xC6,
    RC_MSG_DATA_END = 0xC7,
    RC_MSG_CLOSE = 0xC8,
    RC_MSG_REBOOT = 0xC9,
};

std::atomic<int> rc_update_thread_running{0};
std::atomic<uint8_t> rc_update_state{RC_STEP_VERSION};
// Number of the last data block sent, reset to 0 by prepare_data_start so blocks count from 1;
// pack_request also stamps it into every frame header.
std::atomic<uint16_t> rc_update_seq{0};

static const char RC_PACKAGE_PATH[] = "/tmp/package.bin";
static constexpr uint8_t RC_UPDATE_GROUP = 0x10;
static constexpr uint8_t RC_REQUEST_TYPE = 1;
static constexpr uint16_t RC_HEAD_PAYLOAD_LEN = 4;
static constexpr uint16_t RC_VERSION_PAYLOAD_LEN = 5;
// Payload layout: byte 0 the group, byte 1 the message id, bytes 4..5 the little-endian block
// number, block data from byte 6.
static constexpr uint16_t RC_DATA_OFFSET = 6;
static constexpr uint16_t RC_BLOCK_LEN = 480;
static constexpr uint16_t RC_BLOCK_ALIGN = 16;
static constexpr uint8_t RC_FIRST_MIN_VALUE = 31;
// With one pass per 40 ms, a request gets 25 resends and about 1.04 s in all before the dialogue
// gives up.
static constexpr int RC_RESEND_LIMIT = 26;
static constexpr useconds_t RC_POLL_US = 40000;

// A block padded to the next multiple of 16 never outgrows the full block, so
// it always fits the frame buffer.
static_assert(RC_BLOCK_LEN % RC_BLOCK_ALIGN == 0, "padding must stay within a full block");
static_assert(ZRLINK_HEAD_LEN + RC_DATA_OFFSET + RC_BLOCK_LEN <= ZRLINK_MAX_LEN,
              "a data block must fit one frame");

// The request being repeated until its answer comes; payload_len 0 when none.
struct rc_request {
    // Reused for every request, so bytes a step does not rewrite keep earlier values; calloc
    // leaves payload bytes 2 and 3 zero.
    uint8_t *frame;
    uint16_t payload_len;
};

static uint8_t *rc_payload(struct rc_request *req)
{
    return req->frame + ZRLINK_HEAD_LEN;
}

// Only the id and length change; the group byte and any block data already in the payload stay.
static void prepare_request(struct rc_request *req, uint8_t msgid, uint16_t payload_len)
{
    rc_payload(req)[1] = msgid;
    req->payload_len = payload_len;
}

static void prepare_version_query(struct rc_request *req)
{
    rc_payload(req)[4] = 1;
    prepare_request(req, RC_MSG_VERSION, RC_VERSION_PAYLOAD_LEN);
}

// Sized for the largest frame, so every step, a full data block included, fits.
static uint8_t *alloc_request(const char *func)
{
    uint8_t *frame = static_cast<uint8_t *>(calloc(ZRLINK_MAX_LEN, 1));
    if (!frame) {
        syslog(LOG_ERR, "%s: update RC malloc() failed: %s", func, strerror(errno));
        return nullptr;
    }
    frame[ZRLINK_HEAD_LEN] = RC_UPDATE_GROUP;
    return frame;
}

// Its result is the byte count written; a resend repacks with the current rc_update_seq.
static uint16_t pack_request(struct rc_request *req)
{
    return zrlink_pack(req->frame, req->payload_len, RC_REQUEST_TYPE,
                       rc_update_seq.load(std::memory_order_relaxed), DEV_GS_RELAY, DEV_RC);
}

// Writes straight to the tty, unlike send_to_rc, which writes nothing while an update runs; the
// update's own frames must go out here.
int update_to_rc(const uint8_t *buf, uint16_t len)
{
    if (!buf || len == 0)
        return -1;
    int written = tty_write(buf, len);
    if (written == -1) {
        uint32_t cnt = rc_write_err_cnt.fetch_add(1, std::memory_order_relaxed) + 1;
        syslog(LOG_ERR, "%s: tty write failed: %s. Err_cnt %u", __func__, strerror(errno), cnt);
    }
    return written;
}

// Goes through send_to_rc, so during an update the query is dropped while 0 is still returned;
// rc_update_state is left untouched.
int send_get_rv_ver(void)
{
    struct rc_request req = {alloc_request(__func__), 0};
    if (!req.frame)
        return -1;
    prepare_version_query(&req);
    send_to_rc(req.frame, pack_request(&req));
    free(req.frame);
    return 0;
}

// The state is marked before the write: an answer that comes back at once
// then lands after the mark instead of being overwritten by it.
static int send_request(struct rc_request *req)
{
    uint16_t len = pack_request(req);
    rc_update_state.store(RC_STEP_WAITING, std::memory_order_relaxed);
    update_to_rc(req->frame, len);
    return len;
}

// Stops only at a full block or end of file, so a short count means the file ended; an interrupted
// read is retried.
static ssize_t read_block(int fd, uint8_t *data)
{
    size_t got = 0;
    while (got < RC_BLOCK_LEN) {
        ssize_t n = read(fd, data + got, RC_BLOCK_LEN - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return n;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// A short last block is filled with zeros to the next multiple of 16; one
// whose length is already a multiple grows by a whole 16 bytes all the same.
static uint16_t padded_block_len(uint16_t n)
{
    if (n >= RC_BLOCK_LEN)
        return RC_BLOCK_LEN;
    // For n = 100: (6 + 1) × 16 = 112, so 12 zero bytes; n = 479 gives 480.
    return static_cast<uint16_t>((n / RC_BLOCK_ALIGN + 1) * RC_BLOCK_ALIGN);
}

// 1 when a block was prepared, 0 at the end of the file, or the read's error.
static int prepare_data_block(struct rc_request *req, int fd)
{
    uint8_t *data = rc_payload(req) + RC_DATA_OFFSET;
    ssize_t n = read_block(fd, data);
    if (n < 0)
        return static_cast<int>(n);
    if (n == 0) {
        // Returning 0 sends nothing this pass; the next pass finds DATA_END and sends it.
        lseek(fd, 0, SEEK_SET);
        rc_update_state.store(RC_STEP_DATA_END, std::memory_order_relaxed);
        req->payload_len = 0;
        return 0;
    }
    uint16_t len = padded_block_len(static_cast<uint16_t>(n));
    memset(data + n, 0, static_cast<size_t>(len - n));
    // Example: a 100-byte last block gives payload_len 6 + 112 = 118.
    uint16_t block = static_cast<uint16_t>(rc_update_seq.fetch_add(1, std::memory_order_relaxed) + 1);
    put_le16(rc_payload(req) + 4, block);
    prepare_request(req, RC_MSG_DATA, static_cast<uint16_t>(RC_DATA_OFFSET + len));
    return 1;
}

static void prepare_data_start(struct rc_request *req, int fd)
{
    lseek(fd, 0, SEEK_SET);
    rc_update_seq.store(0, std::memory_order_relaxed);
    fwupd_report_state(2);
    prepare_request(req, RC_MSG_DATA_START, RC_HEAD_PAYLOAD_LEN);
}

// Blocks this thread for about 12 s, during which it neither resends nor reads the step.
static void prepare_reboot(struct rc_request *req)
{
    printf("Be in a calm, unruffled mood!");
    sleep(1);
    fwupd_report_state(5);
    sleep(1);
    fwupd_report_state(5);
    sleep(10);
    printf("Update RC Finish, reboot rc");
    prepare_request(req, RC_MSG_REBOOT, RC_HEAD_PAYLOAD_LEN);
}

// One more pass without an answer: true when the pending request is to be sent again.
static bool count_resend(struct rc_request *req, int *resends)
{
    *resends += 1;
    // resends counts passes since the last fresh request; only plan_pass resets it, when it builds
    // a new request.
    if (*resends < RC_RESEND_LIMIT) {
        printf("resend_times %d\n", *resends);
        return req->payload_len != 0;
    }
    // Nothing stays pending, so later passes send nothing unless an answer moves the step.
    rc_update_state.store(RC_STEP_IDLE, std::memory_order_relaxed);
    req->payload_len = 0;
    printf("Recv RC 0x%x reponse failed!", rc_payload(req)[1]);
    printf("resend_times %d\n", *resends);
    return false;
}

// What this pass sends: 1 a fresh request, 2 the pending one again, 0 nothing,
// or the negative result of a failed read of the package.
static int plan_pass(struct rc_request *req, int fd, int *resends)
{
    // Once a request is sent the step reads WAITING, so each fresh request is built just once.
    switch (rc_update_state.load(std::memory_order_relaxed)) {
    case RC_STEP_VERSION:
        prepare_version_query(req);
        break;
    case RC_STEP_FIRST:
        prepare_request(req, RC_MSG_FIRST, RC_HEAD_PAYLOAD_LEN);
        break;
    case RC_STEP_SECOND:
        prepare_request(req, RC_MSG_SECOND, RC_HEAD_PAYLOAD_LEN);
        break;
    case RC_STEP_DATA_START:
        prepare_data_start(req, fd);
        break;
    case RC_STEP_DATA: {
        int prepared = prepare_data_block(req, fd);
        if (prepared <= 0)
            return prepared;
        break;
    }
    case RC_STEP_DATA_END:
        fwupd_report_state(3);
        prepare_request(req, RC_MSG_DATA_END, RC_HEAD_PAYLOAD_LEN);
        break;
    case RC_STEP_CLOSE:
        prepare_request(req, RC_MSG_CLOSE, RC_HEAD_PAYLOAD_LEN);
        break;
    case RC_STEP_REBOOT:
        prepare_reboot(req);
        break;
    case RC_STEP_WAITING:
        return count_resend(req, resends) ? 2 : 0;
    // IDLE and values without a case resend only while payload_len is non-zero, which after a
    // give-up it is not.
    default:
        return req->payload_len != 0 ? 2 : 0;
    }
    *resends = 0;
    return 1;
}

static int run_dialogue(struct rc_request *req, int fd)
{
    int resends = 0;
    // Stays -1 if no fresh request was sent; it becomes rc_update_loop's result.
    int last_len = -1;
    for (;;) {
        int plan = plan_pass(req, fd, &resends);
        if (plan < 0)
            return plan;
        if (plan == 1)
            last_len = send_request(req);
        else if (plan == 2)
            send_request(req);
        usleep(RC_POLL_US);
        // No success exit: a finished update keeps looping until the flag is cleared elsewhere.
        if (g_rc_update.load(std::memory_order_relaxed) == 0)
            return last_len;
    }
}

int rc_update_loop(void)
{
    // Every update, the second of a run included, starts with the version
    // query: a dialogue left waiting or given up would otherwise never resume.
    rc_update_state.store(RC_STEP_VERSION, std::memory_order_relaxed);
    // A failed open clears g_rc_update here; after a failed allocation only rc_update_thread
    // clears it.
    int fd = open(RC_PACKAGE_PATH, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        printf("Open rc fw error!");
        g_rc_update.store(0, std::memory_order_relaxed);
        return -1;
    }
    shell_run("iwconfig ath0 txpower 15");
    sleep(1);
    struct rc_request req = {alloc_request(__func__), 0};
    if (!req.frame) {
        close(fd);
        return -1;
    }
    int result = run_dialogue(&req, fd);
    free(req.frame);
    close(fd);
    return result;
}

void *rc_update_thread(void *arg)
{
    (void)arg;
    rc_update_loop();
    g_rc_update.store(0, std::memory_order_relaxed);
    rc_update_thread_running.store(0, std::memory_order_relaxed);
    return nullptr;
}

// A byte of the answer's payload, or -1 where the frame is too short to hold it.
static int answer_byte(const uint8_t *payload, uint16_t payload_len, uint16_t at)
{
    return at < payload_len ? payload[at] : -1;
}

// Bytes the board left out of a short answer print as 0.
static unsigned version_byte(const uint8_t *payload, uint16_t payload_len, uint16_t at)
{
    int value = answer_byte(payload, payload_len, at);
    return value < 0 ? 0 : static_cast<unsigned>(value);
}

// Accepts only payload byte 2 equal to 0 and byte 3 below 16: bytes 0x00, 0x0F pass, while 0x00,
// 0x10 give 1 and fail. A payload too short for either byte fails.
static bool answer_ok(const uint8_t *payload, uint16_t payload_len)
{
    int high = answer_byte(payload, payload_len, 2);
    int low = answer_byte(payload, payload_len, 3);
    return high >= 0 && low >= 0 && (high << 4 | low >> 4) == 0;
}

static void set_step(rc_update_step step)
{
    rc_update_state.store(step, std::memory_order_relaxed);
}

void handle_rc_update_reply(const uint8_t *frame)
{
    uint16_t frame_len = zrlink_get_len(frame);
    // Payload bytes 0 and 1, group and id, must exist before payload[1] is read.
    if (frame_len < ZRLINK_HEAD_LEN + 2)
        return;
    const uint8_t *payload = frame + ZRLINK_HEAD_LEN;
    uint16_t payload_len = static_cast<uint16_t>(frame_len - ZRLINK_HEAD_LEN);
    bool ok = answer_ok(payload, payload_len);
    // Steps are set whatever the current step is, so a late answer can revive a dialogue that gave
    // up.
    switch (payload[1]) {
    case RC_MSG_VERSION:
        printf("RC ver:0x%x, 0x%x\n", version_byte(payload, payload_len, 10),
               version_byte(payload, payload_len, 11));
        set_step(RC_STEP_FIRST);
        break;
    case RC_MSG_FIRST:
        // A payload without byte 4 reads -1 and fails the check.
        if (answer_byte(payload, payload_len, 4) >= RC_FIRST_MIN_VALUE)
            set_step(RC_STEP_SECOND);
        break;
    case RC_MSG_SECOND:
    case RC_MSG_SECOND_ALT:
        if (ok)
            set_step(RC_STEP_DATA_START);
        break;
    case RC_MSG_DATA_START:
        if (ok)
            set_step(RC_STEP_DATA);
        break;
    case RC_MSG_DATA:
        // The value at frame byte 8 must equal the last block number; a mismatch leaves WAITING,
        // so the same block is resent.
        if (ok && get_le16(frame + 8) == rc_update_seq.load(std::memory_order_relaxed))
            set_step(RC_STEP_DATA);
        break;
    case RC_MSG_DATA_END:
        if (ok)
            set_step(RC_STEP_CLOSE);
        break;
    case RC_MSG_CLOSE:
    case RC_MSG_REBOOT:
        if (ok)
            set_step(RC_STEP_REBOOT);
        break;
    default:
        break;
    }
}
