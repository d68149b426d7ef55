#pragma once
// The flight controller's UART: the reader thread that forwards everything
// the FC sends to the ground and acts on its two commands, and the one
// writer to the FC.

#include <cstdint>

void *fc_downlink_thread(void *arg);
// Reads what the port holds and forwards every frame that is whole, in
// arrival order; a partial frame waits for the next call. 0, or -1 after a
// failed read.
int handle_data_from_fc(void);
int send_to_fc(const uint8_t *buf, uint16_t len);
