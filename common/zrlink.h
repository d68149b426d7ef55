#pragma once
// zrlink frames: the relays' common message unit, and the control board's
// short frames. All routines are stateless and may be called from any thread.

#include <cstdint>

constexpr uint8_t ZRLINK_MAGIC = 0xFE;
constexpr uint8_t ZRLINK_VER = 4;
constexpr uint8_t ZRLINK_SHORT_VER = 2;
constexpr uint16_t ZRLINK_HEAD_LEN = 16;
constexpr uint16_t ZRLINK_SHORT_HEAD_LEN = 5;
constexpr uint16_t ZRLINK_MAX_LEN = 1023;
constexpr uint16_t ZRLINK_MAX_PAYLOAD = ZRLINK_MAX_LEN - ZRLINK_HEAD_LEN;

// Device addresses in a frame's src and dst. 3 and 4 sit behind the camera
// link; 8 and others behind the flight controller; 20 is the application's
// second address on the control board's side.
constexpr uint8_t DEV_FC = 2;
constexpr uint8_t DEV_CAMERA = 3;
constexpr uint8_t DEV_CAMERA_AUX = 4;
constexpr uint8_t DEV_APP = 7;
constexpr uint8_t DEV_FC_PEER = 8;
constexpr uint8_t DEV_VISION = 10;
constexpr uint8_t DEV_RC = 13;
constexpr uint8_t DEV_DRONE_RELAY = 14;
constexpr uint8_t DEV_GS_RELAY = 16;
constexpr uint8_t DEV_APP_AUX = 20;

uint16_t zrlink_crc16(const uint8_t *data, uint16_t len);
uint32_t zrlink_crc32(const uint8_t *data, uint32_t len);
uint16_t zrlink_get_len(const uint8_t *frame);
uint16_t zrlink_get_payload_len(const uint8_t *frame);
// Builds the header around a payload already at offset 16. Returns the total
// length, or 0 when nothing was built.
uint16_t zrlink_pack(uint8_t *frame, uint16_t payload_len, uint8_t type, uint16_t seq,
                     uint8_t src, uint8_t dst);
int zrlink_verify(const uint8_t *frame);
int zrlink_verify41(const uint8_t *frame);
// Copies the first valid frame of buf into out (ZRLINK_MAX_LEN bytes) and
// returns 0, or returns -1; either way *consumed says how far to advance.
int zrlink_extract(const uint8_t *buf, uint16_t size, uint8_t *out, uint16_t *consumed);
int zrlink_find_magic(const uint8_t *data, uint16_t len);
