#pragma once
// The board's side of the relay's update dialogue: the answer each request
// gets, faults set on command, and the image rebuilt from the data blocks
// and compared with the file the relay was meant to send.

#include <cstddef>
#include <cstdint>
#include <string>

constexpr uint8_t UPDATE_GROUP = 0x10;
constexpr uint8_t VERSION_MSGID = 0xB1;
constexpr uint8_t FIRST_STEP_MSGID = 0xC2;
constexpr uint8_t DATA_START_MSGID = 0xC5;
constexpr uint8_t DATA_MSGID = 0xC6;
constexpr uint8_t DATA_END_MSGID = 0xC7;
// What the board answers to the first step unless told otherwise; the relay
// goes on from 31 up.
constexpr uint8_t FIRST_STEP_DEFAULT = 31;
// Block numbers are 16 bits and a block holds at most 480 bytes.
constexpr size_t IMAGE_MAX = 65535u * 480u;

// A request from the relay, as far as the board reads it.
struct update_request {
    uint8_t msgid;
    uint16_t seq;
    uint16_t block;        // data blocks: payload bytes 4-5
    const uint8_t *data;   // data blocks: the bytes from payload byte 6
    uint16_t data_len;
};

struct update_answer {
    uint16_t seq;
    uint16_t status;
    uint8_t byte4;
};

// frame: a valid frame of len bytes with at least group and msgid. False
// when a data block is too short to hold its block number.
bool parse_update_request(const uint8_t *frame, uint16_t len, update_request *req);
// The requests of the dialogue that the board answers, the version query aside.
bool update_answers(uint8_t msgid);

// Settings; a count of 0 keeps the setting until it is changed.
void update_set_first_value(uint8_t value, uint32_t count);
void update_set_status(uint8_t msgid, uint16_t status, uint32_t count);
void update_set_bad_seq(uint16_t block);
void update_set_expected(const std::string &path);

// Takes a request into the image (logging the comparison at the end of the
// data) and gives its answer, using up the one-time faults it meets.
update_answer update_take(const update_request &req);
