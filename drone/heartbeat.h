#pragma once
// The drone relay's heartbeat to the flight controller.

#include <atomic>
#include <cstdint>

extern std::atomic<uint32_t> hb_tick;
// Last value read for the driver's ATH_PARAM_CFP_SEND_LPR, low 8 bits.
extern std::atomic<uint8_t> cfp_send_lpr;

// The periodic function of the bus loop: every 250 ms on the bus thread.
void heartbeat_tick(void);
int send_heartbeat_to_fc(void);
