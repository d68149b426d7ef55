#pragma once
// Reflashing the control board over the UART, and the board's version query.

#include <atomic>
#include <cstdint>

extern std::atomic<int> rc_update_thread_running;
extern std::atomic<uint8_t> rc_update_state;
extern std::atomic<uint16_t> rc_update_seq;

void *rc_update_thread(void *arg);
int rc_update_loop(void);
// frame: a valid frame from the board addressed to the ground relay.
void handle_rc_update_reply(const uint8_t *frame);
int update_to_rc(const uint8_t *buf, uint16_t len);
int send_get_rv_ver(void);
