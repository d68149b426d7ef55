#pragma once
// The flight controller's UART: the reader thread that forwards everything
// the FC sends to the ground and acts on its two commands, and the one
// writer to the FC.

#include <cstdint>

void *fc_downlink_thread(void *arg);
// One collection from the UART, walked and forwarded: 0, or -1 after a short read.
int handle_data_from_fc(void);
int send_to_fc(const uint8_t *buf, uint16_t len);
