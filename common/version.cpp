/*
 * Fills the version answer payload, zeroed first so that bytes 2-3, 6-7 and 12-27 stay 0; the
 * 9-character name from byte 28 ends exactly at byte 37, leaving no terminator.
 */
#include "version.h"

#include <cstring>

#include "byteorder.h"

static constexpr uint8_t VERSION_BOARD_REV = 4;
static constexpr size_t VERSION_NAME_OFFSET = 28;

void fill_version_answer(uint8_t *payload, uint8_t board_kind, uint16_t number)
{
    memset(payload, 0, VERSION_ANSWER_PAYLOAD_LEN);
    payload[0] = VERSION_GROUP;
    payload[1] = VERSION_MSGID;
    payload[4] = board_kind;
    payload[5] = VERSION_BOARD_REV;
    put_le16(payload + 8, number);
    put_le16(payload + 10, SW_VERSION);
    memcpy(payload + VERSION_NAME_OFFSET, SW_VERSION_NAME, sizeof(SW_VERSION_NAME) - 1);
}
