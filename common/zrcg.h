#pragma once
// zrcg messages: the envelope of the application, camera and FPV traffic.

#include <cstdint>

constexpr uint8_t ZRCG_MAGIC = 0xAE;
constexpr uint8_t ZRCG_VER = 1;
constexpr uint16_t ZRCG_HEAD_LEN = 5;
constexpr uint16_t ZRCG_MAX_LEN = 1425;

uint8_t zrcg_sum8(const uint8_t *head);
uint16_t zrcg_get_len(const uint8_t *msg);
uint16_t zrcg_get_payload_len(const uint8_t *msg);
// Builds the header before a payload already at offset 5. Returns the total
// length, or 0 when nothing was built.
uint16_t zrcg_pack(uint8_t *msg, uint16_t payload_len, uint8_t type);
// Checks the 5-byte header at head; returns 0 and the message's total length, or -1.
int zrcg_parse_head(const uint8_t *head, uint16_t *len);
