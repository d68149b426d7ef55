/*
 * Cuts the relay's byte stream into zrlink frames and logs each one. Bytes enter rx_stream's
 * bounded buffer through rx_read or rx_feed. After each addition rx_walk scans from the start: it
 * counts bytes that open no valid frame as garbage, dispatches whole frames to handle_frame or
 * handle_short, and keeps an incomplete tail at the front for the next call. rx_expire_stalled
 * drops that tail once no byte has come for RX_STALL_US. Update requests addressed to this board
 * go on to the stream's on_request handler.
 */
#include "receive.h"

#include "byteorder.h"
#include "frames.h"
#include "log.h"
#include "update.h"
#include "zrlink.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

constexpr uint8_t HEARTBEAT_GROUP = 0x0E;
constexpr uint8_t HEARTBEAT_MSGID = 0x04;

// Two lowercase digits per byte, high nibble first; an empty span gives an empty string.
static std::string hex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 0x0F];
    }
    return s;
}

static void log_heartbeat(int64_t at, const char *head, uint8_t flags)
{
    // The four low flag bits print as 0 or 1; the upper bits show only in the raw value.
    log_line_at(at, "%s heartbeat flags=0x%02x drone_connected=%d powermgm=%d pairing_prepare=%d pairing=%d",
             head, flags, flags & 1, (flags >> 1) & 1, (flags >> 2) & 1, (flags >> 3) & 1);
}

// The drone relay's heartbeat to the flight controller carries more flags
// and the radio figures.
static void log_drone_heartbeat(int64_t at, const char *head, const uint8_t *payload)
{
    // Called only when the payload holds at least 8 bytes, so indices 4 to 7 are in range.
    const uint8_t flags = payload[4];
    log_line_at(at, "%s heartbeat flags=0x%02x gs_connected=%d powermgm=%d pairing_prepare=%d pairing=%d "
             "txpower_not_15=%d k19fb=%d level=%u channel=%u cfp_send_lpr=%u",
             head, flags, flags & 1, (flags >> 1) & 1, (flags >> 2) & 1, (flags >> 3) & 1,
             (flags >> 4) & 1, (flags >> 7) & 1, payload[5], payload[6], payload[7]);
}

static void handle_frame(rx_stream *rx, int64_t at, const uint8_t *f, uint16_t len)
{
    const uint8_t *payload = f + ZRLINK_HEAD_LEN;
    // frame_at accepts this version only with len >= ZRLINK_HEAD_LEN, so the subtraction cannot
    // wrap.
    const uint16_t payload_len = static_cast<uint16_t>(len - ZRLINK_HEAD_LEN);
    const uint16_t seq = get_le16(f + 8);
    char head[128];
    snprintf(head, sizeof(head), "rx frame len=%u type=%u src=%u dst=%u seq=%u", len, f[3], f[4],
             f[5], seq);
    if (payload_len < 2) {
        log_line_at(at, "%s payload=%s", head, hex(payload, payload_len).c_str());
        return;
    }
    const uint8_t group = payload[0];
    const uint8_t msgid = payload[1];
    // The drone relay's heartbeat is tested first because it also matches the generic test below.
    // A 5- to 7-byte one from that address falls through to it.
    if (group == HEARTBEAT_GROUP && msgid == HEARTBEAT_MSGID && f[4] == DRONE_RELAY_ADDR &&
        payload_len >= 8) {
        log_drone_heartbeat(at, head, payload);
        return;
    }
    if (group == HEARTBEAT_GROUP && msgid == HEARTBEAT_MSGID && payload_len >= 5) {
        log_heartbeat(at, head, payload[4]);
        return;
    }
    log_line_at(at, "%s group=0x%02x msgid=0x%02x payload=%s", head, group, msgid,
             hex(payload, payload_len).c_str());
    // Update frames are logged like any other and, when addressed to this board, also passed on;
    // on_request must then be set.
    if (group == UPDATE_GROUP && f[5] == own_address())
        rx->on_request(f, len);
}

static void handle_short(int64_t at, const uint8_t *f, uint16_t len)
{
    log_line_at(at, "rx short len=%u kind=%u body=%s", len, f[7],
             hex(f + ZRLINK_SHORT_HEAD_LEN, len - ZRLINK_SHORT_HEAD_LEN).c_str());
}

// Smallest msg_len that each version can carry; 0 for a version no frame has.
static uint16_t min_len(uint8_t ver)
{
    if (ver == ZRLINK_VER)
        return ZRLINK_HEAD_LEN;
    if (ver == ZRLINK_SHORT_VER)
        return 9;
    return 0;
}

// Length of the frame at p if it is valid; 0 if it is not a frame (the
// byte is garbage); -1 if more bytes are needed to decide.
static int frame_at(rx_stream *rx, int64_t at, const uint8_t *p, size_t avail)
{
    // Three bytes reach the length field: the magic byte and the two holding version and length.
    if (avail < 3)
        return -1;
    const uint8_t ver = p[1] & 0x1F;
    // The little-endian word at bytes 1-2 holds the version in its low 5 bits and the length in
    // its top 10, so len is at most 1023. For example, bytes 0x41 0x02 give 0x0241: version 1,
    // length 9.
    const uint16_t len = get_le16(p + 1) >> 6;
    const uint16_t min = min_len(ver);
    // An unknown version, or a length below its header, makes the magic byte garbage at once
    // without waiting for more bytes.
    if (min == 0 || len < min)
        return 0;
    // Since len is at most 1023 and the buffer holds 4096, a full buffer always lets this decide.
    if (avail < len)
        return -1;
    const int ok = ver == ZRLINK_VER ? zrlink_verify(p) : zrlink_verify41(p);
    // The caller then skips only the magic byte and rescans from the next one, so a frame starting
    // inside the rejected span is still found.
    if (!ok) {
        rx->invalid_total++;
        log_line_at(at, "rx invalid ver=%u len=%u head=%s total=%llu", ver, len,
                 hex(p, ver == ZRLINK_VER ? ZRLINK_HEAD_LEN : ZRLINK_SHORT_HEAD_LEN).c_str(),
                 static_cast<unsigned long long>(rx->invalid_total));
        return 0;
    }
    return len;
}

static void log_garbage(rx_stream *rx, int64_t at, size_t n)
{
    // Garbage is logged once per run rather than per byte; an empty run logs nothing.
    if (n == 0)
        return;
    rx->garbage_total += n;
    log_line_at(at, "rx garbage n=%zu total=%llu", n, static_cast<unsigned long long>(rx->garbage_total));
}

// Lines are stamped with at, the moment of the read that completed them.
static void rx_walk(rx_stream *rx, int64_t at)
{
    size_t pos = 0;
    size_t garbage = 0;
    while (pos < rx->len) {
        if (rx->buf[pos] != ZRLINK_MAGIC) {
            garbage++;
            pos++;
            continue;
        }
        const int len = frame_at(rx, at, rx->buf + pos, rx->len - pos);
        // An incomplete frame stops the scan; it and everything after it stay for the next call.
        if (len < 0)
            break;
        if (len == 0) {
            garbage++;
            pos++;
            continue;
        }
        // The run before a frame is logged ahead of it, keeping the log in stream order.
        log_garbage(rx, at, garbage);
        garbage = 0;
        const uint8_t *f = rx->buf + pos;
        if ((f[1] & 0x1F) == ZRLINK_VER)
            handle_frame(rx, at, f, static_cast<uint16_t>(len));
        else
            handle_short(at, f, static_cast<uint16_t>(len));
        pos += static_cast<size_t>(len);
    }
    log_garbage(rx, at, garbage);
    // The kept tail moves to the front, so the free space stays contiguous. The tail is shorter
    // than its frame's length, so under 1023 bytes.
    memmove(rx->buf, rx->buf + pos, rx->len - pos);
    rx->len -= pos;
}

ssize_t rx_read(rx_stream *rx, int fd, int64_t now, size_t max)
{
    size_t total = 0;
    while (total < max) {
        // The read never goes past the free space. After a walk at least 3073 bytes are free, so
        // want is only 0 once max is reached.
        const size_t want = std::min(max - total, RX_BUF_SIZE - rx->len);
        const ssize_t n = read(fd, rx->buf + rx->len, want);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN)
                break;
            log_line("rx read failed: %s", strerror(errno));
            return -1;
        }
        if (n == 0)
            break;
        rx->len += static_cast<size_t>(n);
        // Feeds the stall timer in rx_expire_stalled.
        rx->last_byte_us = now;
        total += static_cast<size_t>(n);
        // Walking after each read gives each frame's log line the time of the read that completed
        // it.
        rx_walk(rx, now);
    }
    return static_cast<ssize_t>(total);
}

void rx_feed(rx_stream *rx, const uint8_t *data, size_t n, int64_t now)
{
    while (n > 0) {
        // Large inputs are copied and walked in pieces that fit the free space.
        const size_t take = std::min(n, RX_BUF_SIZE - rx->len);
        memcpy(rx->buf + rx->len, data, take);
        rx->len += take;
        rx->last_byte_us = now;
        data += take;
        n -= take;
        rx_walk(rx, now);
    }
}

void rx_expire_stalled(rx_stream *rx, int64_t now)
{
    // Nothing expires while the buffer is empty or while a byte came within RX_STALL_US.
    if (rx->len == 0 || now - rx->last_byte_us < RX_STALL_US)
        return;
    log_line("rx stalled partial frame n=%zu", rx->len);
    // Skipping the stuck magic byte may uncover whole frames behind it.
    while (rx->len > 0) {
        // Each pass drops one byte and rescans. The loop runs until the buffer is empty, so any
        // partial frame left behind is dropped too.
        memmove(rx->buf, rx->buf + 1, rx->len - 1);
        rx->len--;
        log_garbage(rx, now, 1);
        rx_walk(rx, now);
    }
}
