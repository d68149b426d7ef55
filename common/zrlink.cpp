#include "zrlink.h"

#include <cstdio>
#include <cstring>

#include "byteorder.h"

static uint8_t frame_ver(const uint8_t *frame)
{
    return frame[1] & 0x1F;
}

// Table-free on purpose: the boards compute it the same way and the frames are short.
uint16_t zrlink_crc16(const uint8_t *data, uint16_t len)
{
    uint16_t crc = 0xFFFF;
    for (uint16_t i = 0; i < len; i++) {
        uint8_t t = static_cast<uint8_t>(data[i] ^ (crc & 0xFF));
        t = static_cast<uint8_t>(t ^ (t << 4));
        crc = static_cast<uint16_t>((crc >> 8) ^ (t << 8) ^ (t << 3) ^ (t >> 4));
    }
    return crc;
}

// The peers feed the payload to their CRC unit as little-endian 32-bit words,
// most significant bit first; a short last word is padded with zero bytes.
uint32_t zrlink_crc32(const uint8_t *data, uint32_t len)
{
    uint32_t crc = 0xFFFFFFFF;
    for (uint32_t pos = 0; pos < len; pos += 4) {
        uint8_t group[4] = {0, 0, 0, 0};
        memcpy(group, data + pos, len - pos < 4 ? len - pos : 4);
        uint32_t word = get_le32(group);
        for (int bit = 31; bit >= 0; bit--) {
            uint32_t data_bit = (word >> bit) & 1;
            uint32_t top_bit = crc >> 31;
            crc <<= 1;
            if (top_bit != data_bit)
                crc ^= 0x04C11DB7;
        }
    }
    return crc;
}

uint16_t zrlink_get_len(const uint8_t *frame)
{
    return get_le16(frame + 1) >> 6;
}

uint16_t zrlink_get_payload_len(const uint8_t *frame)
{
    return static_cast<uint16_t>(zrlink_get_len(frame) - ZRLINK_HEAD_LEN);
}

uint16_t zrlink_pack(uint8_t *frame, uint16_t payload_len, uint8_t type, uint16_t seq,
                     uint8_t src, uint8_t dst)
{
    // A longer payload does not fit the 10-bit length and would be sent with a wrong one.
    if (!frame || payload_len > ZRLINK_MAX_PAYLOAD)
        return 0;
    uint16_t total = static_cast<uint16_t>(payload_len + ZRLINK_HEAD_LEN);
    frame[0] = ZRLINK_MAGIC;
    put_le16(frame + 1, static_cast<uint16_t>((total << 6) | ZRLINK_VER));
    frame[3] = type;
    frame[4] = src;
    frame[5] = dst;
    frame[6] = 0;
    frame[7] = 0;
    put_le16(frame + 8, seq);
    put_le16(frame + 10, zrlink_crc16(frame, 10));
    put_le32(frame + 12, zrlink_crc32(frame + ZRLINK_HEAD_LEN, payload_len));
    return total;
}

// Short frames are refused here: callers of the extractor read every frame
// it returns as a full frame, with addresses and payload where a short frame
// has none. The control board's reader checks those with zrlink_verify41.
int zrlink_verify(const uint8_t *frame)
{
    uint8_t ver = frame_ver(frame);
    if (frame[0] != ZRLINK_MAGIC || ver != ZRLINK_VER) {
        fprintf(stderr, "error pmsg->magic 0x%02x, pmsg->ver 0x%02x\n", frame[0], ver);
        return 0;
    }
    if (zrlink_crc16(frame, 10) != get_le16(frame + 10)) {
        fprintf(stderr, "\ncrc 16 error\n");
        return 0;
    }
    // A length below the header's own would make the payload CRC run far past the frame.
    if (zrlink_get_len(frame) < ZRLINK_HEAD_LEN)
        return 0;
    if (zrlink_crc32(frame + ZRLINK_HEAD_LEN, zrlink_get_payload_len(frame)) !=
        get_le32(frame + 12)) {
        fprintf(stderr, "\ncrc 32 error\n");
        return 0;
    }
    return 1;
}

int zrlink_verify41(const uint8_t *frame)
{
    uint8_t ver = frame_ver(frame);
    if (frame[0] != ZRLINK_MAGIC || ver != ZRLINK_SHORT_VER) {
        fprintf(stderr, "error pmsg41->magic 0x%02x, pmsg41->ver 0x%02x\n", frame[0], ver);
        return 0;
    }
    uint16_t len = zrlink_get_len(frame);
    if (len < ZRLINK_SHORT_HEAD_LEN)
        return 0;
    if (zrlink_crc16(frame + ZRLINK_SHORT_HEAD_LEN, static_cast<uint16_t>(len - ZRLINK_SHORT_HEAD_LEN)) !=
        get_le16(frame + 3)) {
        fprintf(stderr, "\n41 crc 16 error,\n");
        return 0;
    }
    return 1;
}

int zrlink_extract(const uint8_t *buf, uint16_t size, uint8_t *out, uint16_t *consumed)
{
    if (size < ZRLINK_HEAD_LEN) {
        fprintf(stderr, "buf_size %d\n", size);
        *consumed = size;
        return -1;
    }
    int i = zrlink_find_magic(buf, size);
    if (i < 0) {
        fprintf(stderr, "zrlink verify error\n");
        *consumed = size;
        return -1;
    }
    uint16_t remain = static_cast<uint16_t>(size - i);
    // A magic byte among the last two has no length field inside the buffer.
    uint16_t len = remain >= 3 ? zrlink_get_len(buf + i) : 0;
    if (len < ZRLINK_HEAD_LEN || remain < len) {
        fprintf(stderr, "msg_len %d ,buf_size %d, i %d\n", len, size, i);
        *consumed = static_cast<uint16_t>(i + 1);
        return -1;
    }
    memcpy(out, buf + i, len);
    if (!zrlink_verify(out)) {
        fprintf(stderr, "zrlink verify error\n");
        *consumed = static_cast<uint16_t>(i + 1);
        return -1;
    }
    *consumed = static_cast<uint16_t>(i + len);
    return 0;
}

int zrlink_find_magic(const uint8_t *data, uint16_t len)
{
    if (len == 0)
        return -1;
    const void *hit = memchr(data, ZRLINK_MAGIC, len);
    return hit ? static_cast<int>(static_cast<const uint8_t *>(hit) - data) : -1;
}
