/*
 * Plays the board's side of the update dialogue. update_take turns each parsed request into an
 * answer, applying the status, first-step value and sequence faults set earlier through the
 * update_set_ calls. It also records data blocks by number: DATA_START clears them, and DATA_END
 * joins them from block 1 upward and logs whether the result matches the expected file. All state
 * sits in one static update_state that persists across requests.
 */
#include "update.h"

#include "byteorder.h"
#include "frames.h"
#include "log.h"
#include "zrlink.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

constexpr uint16_t DATA_OFFSET = 6;
// The most zero bytes a last block may add beyond the expected image.
constexpr uint16_t PADDING_MAX = 16;

struct status_fault {
    uint16_t status;
    uint32_t left;         // 0: for good
};

struct update_state {
    uint8_t first_value = FIRST_STEP_DEFAULT;
    uint32_t first_left = 0;
    std::map<uint8_t, status_fault> status;
    bool bad_seq_armed = false;
    uint16_t bad_seq_block = 0;
    std::string expected_path;
    // Ordered by block number, so join_blocks visits blocks in ascending order. A block sent again
    // overwrites the earlier data.
    std::map<uint16_t, bytes> blocks;
};

static update_state upd;

bool parse_update_request(const uint8_t *frame, uint16_t len, update_request *req)
{
    const uint8_t *payload = frame + ZRLINK_HEAD_LEN;
    const uint16_t payload_len = static_cast<uint16_t>(len - ZRLINK_HEAD_LEN);
    *req = update_request{payload[1], get_le16(frame + 8), 0, nullptr, 0};
    if (req->msgid != DATA_MSGID)
        return true;
    // A data payload under 6 bytes cannot hold its block number.
    if (payload_len < DATA_OFFSET)
        return false;
    req->block = get_le16(payload + 4);
    // data points into the caller's frame; update_take copies it into blocks before the frame
    // goes.
    req->data = payload + DATA_OFFSET;
    req->data_len = static_cast<uint16_t>(payload_len - DATA_OFFSET);
    return true;
}

bool update_answers(uint8_t msgid)
{
    static const uint8_t answered[] = {0xC2, 0xC3, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9};
    for (uint8_t m : answered)
        if (m == msgid)
            return true;
    return false;
}

void update_set_first_value(uint8_t value, uint32_t count)
{
    upd.first_value = value;
    upd.first_left = count;
}

void update_set_status(uint8_t msgid, uint16_t status, uint32_t count)
{
    // A new setting for the same msgid replaces the old status and count.
    upd.status[msgid] = status_fault{status, count};
}

void update_set_bad_seq(uint16_t block)
{
    upd.bad_seq_armed = true;
    upd.bad_seq_block = block;
}

void update_set_expected(const std::string &path)
{
    upd.expected_path = path;
}

static int read_expected(bytes *out, std::string *reason)
{
    FILE *f = fopen(upd.expected_path.c_str(), "rb");
    if (!f) {
        *reason = std::string("cannot_open_") + strerror(errno);
        return -1;
    }
    out->clear();
    uint8_t buf[65536];
    size_t n;
    // Reading stops once more than IMAGE_MAX bytes are held, so an oversized file is never loaded
    // whole; the size check below reports it.
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0 && out->size() <= IMAGE_MAX)
        out->insert(out->end(), buf, buf + n);
    const bool failed = ferror(f) != 0;
    fclose(f);
    if (failed || out->size() > IMAGE_MAX) {
        *reason = failed ? "cannot_read" : "expected_too_large";
        return -1;
    }
    return 0;
}

// Blocks 1 to the highest number, each present, joined in order.
static bool join_blocks(bytes *image, std::string *reason)
{
    // Counting from 1 makes a gap or a block 0 fail; for example, blocks 1, 2 and 4 give
    // missing_block_3. No blocks give an empty image.
    uint16_t want = 1;
    for (const auto &b : upd.blocks) {
        if (b.first != want) {
            *reason = "missing_block_" + std::to_string(want);
            return false;
        }
        image->insert(image->end(), b.second.begin(), b.second.end());
        want++;
    }
    return true;
}

// The image may exceed the expected bytes by the zero fill of its last block only.
static bool same_image(const bytes &image, const bytes &expected, std::string *reason)
{
    // For example, 1000 expected bytes against a 1008-byte image pass both length checks. The loop
    // then requires bytes 1000 to 1007 to be zero.
    if (image.size() < expected.size()) {
        *reason = "short_by_" + std::to_string(expected.size() - image.size());
        return false;
    }
    if (image.size() - expected.size() > PADDING_MAX) {
        *reason = "long_by_" + std::to_string(image.size() - expected.size());
        return false;
    }
    for (size_t i = 0; i < image.size(); i++) {
        const uint8_t want = i < expected.size() ? expected[i] : 0;
        if (image[i] != want) {
            *reason = "differs_at_" + std::to_string(i);
            return false;
        }
    }
    return true;
}

static void log_image_comparison()
{
    bytes image, expected;
    std::string reason;
    bool match = join_blocks(&image, &reason);
    // Each check runs only if the earlier ones passed, so reason holds the first failure.
    if (match && upd.expected_path.empty()) {
        reason = "no_expected_image";
        match = false;
    }
    if (match && read_expected(&expected, &reason) != 0)
        match = false;
    if (match)
        match = same_image(image, expected, &reason);
    log_line("update image blocks=%zu bytes=%zu expected=%zu match=%d%s%s", upd.blocks.size(),
             image.size(), expected.size(), match ? 1 : 0, match ? "" : " reason=", reason.c_str());
}

static uint16_t take_status(uint8_t msgid)
{
    // An unset msgid answers status 0. A counted fault is erased when its count reaches 0; one set
    // with count 0 stays. For example, with count 2, the second answer erases it.
    const auto it = upd.status.find(msgid);
    if (it == upd.status.end())
        return 0;
    const uint16_t status = it->second.status;
    if (it->second.left > 0 && --it->second.left == 0)
        upd.status.erase(it);
    return status;
}

static uint8_t take_first_value()
{
    const uint8_t value = upd.first_value;
    // Counts the same way; after count answers the value reverts to FIRST_STEP_DEFAULT.
    if (upd.first_left > 0 && --upd.first_left == 0)
        upd.first_value = FIRST_STEP_DEFAULT;
    return value;
}

// The data answer carries the block number as its seq, or once another one.
static uint16_t take_data_seq(uint16_t block)
{
    // Fires only on the first data answer for that block, then disarms, so a resend gets the right
    // seq.
    if (!upd.bad_seq_armed || upd.bad_seq_block != block)
        return block;
    upd.bad_seq_armed = false;
    return static_cast<uint16_t>(block + 1);
}

update_answer update_take(const update_request &req)
{
    update_answer a{req.seq, take_status(req.msgid), 0};
    switch (req.msgid) {
    case FIRST_STEP_MSGID:
        a.byte4 = take_first_value();
        break;
    case DATA_START_MSGID:
        // A new data phase discards the blocks of any earlier transfer.
        upd.blocks.clear();
        break;
    case DATA_MSGID:
        upd.blocks[req.block].assign(req.data, req.data + req.data_len);
        a.seq = take_data_seq(req.block);
        break;
    case DATA_END_MSGID:
        log_image_comparison();
        break;
    default:
        break;
    }
    return a;
}
