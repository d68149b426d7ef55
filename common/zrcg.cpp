/*
 * Packs and checks the 5-byte zrcg header: the magic byte, a little-endian word holding the
 * version in its low 4 bits and the total length in its upper 12, the type, and the 8-bit sum of
 * the first four bytes.
 */
#include "zrcg.h"

#include "byteorder.h"

// The length field has 12 bits.
static constexpr uint16_t ZRCG_LEN_LIMIT = 0xFFF;

uint8_t zrcg_sum8(const uint8_t *head)
{
    return static_cast<uint8_t>(head[0] + head[1] + head[2] + head[3]);
}

uint16_t zrcg_get_len(const uint8_t *msg)
{
    return get_le16(msg + 1) >> 4;
}

uint16_t zrcg_get_payload_len(const uint8_t *msg)
{
    return static_cast<uint16_t>(zrcg_get_len(msg) - ZRCG_HEAD_LEN);
}

uint16_t zrcg_pack(uint8_t *msg, uint16_t payload_len, uint8_t type)
{
    if (!msg || payload_len > ZRCG_LEN_LIMIT - ZRCG_HEAD_LEN)
        return 0;
    uint16_t total = static_cast<uint16_t>(payload_len + ZRCG_HEAD_LEN);
    msg[0] = ZRCG_MAGIC;
    // A 10-byte payload gives total 15 and the word 0x00F1.
    put_le16(msg + 1, static_cast<uint16_t>((total << 4) | ZRCG_VER));
    msg[3] = type;
    msg[4] = zrcg_sum8(msg);
    return total;
}

int zrcg_parse_head(const uint8_t *head, uint16_t *len)
{
    if (head[0] != ZRCG_MAGIC || (head[1] & 0x0F) != ZRCG_VER || head[4] != zrcg_sum8(head))
        return -1;
    *len = zrcg_get_len(head);
    return 0;
}
