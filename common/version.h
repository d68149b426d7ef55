#pragma once
// The relays' software version and their common answer to the version query.

#include <cstdint>

constexpr uint16_t SW_VERSION = 2009;
constexpr char SW_VERSION_NAME[] = "R09_RTM_B";
constexpr char SW_VERSION_TEXT[] = "2009B";
constexpr uint8_t VERSION_GROUP = 0x10;
constexpr uint8_t VERSION_MSGID = 0xB1;
constexpr uint8_t VERSION_ANSWER_TYPE = 2;
constexpr uint16_t VERSION_ANSWER_PAYLOAD_LEN = 37;

// Fills the answer's whole payload; the relays differ in the board kind
// (byte 4) and the number in bytes 8-9.
void fill_version_answer(uint8_t *payload, uint8_t board_kind, uint16_t number);
