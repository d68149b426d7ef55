#pragma once
// Heartbeats of the ground relay to the control board and the application.

#include <atomic>
#include <cstdint>

extern std::atomic<uint32_t> hb_tick;

// The periodic function of the bus loop: every 250 ms on the bus thread.
void heartbeat_tick(void);
int send_heartbeat_to_rc(void);
int send_heartbeat_to_app(void);
// Flags byte of the board heartbeat from the current state.
uint8_t rc_heartbeat_flags(void);
// Status word of the application heartbeat for an RSSI (low eight bits taken).
uint16_t app_heartbeat_status(int rssi);
