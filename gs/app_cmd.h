#pragma once
// Commands of the application to the ground relay itself (frames for 16).

#include <cstdint>

// frame: a whole ZRLINK_MAX_LEN-byte buffer holding the request; the answer
// is built in it and sent to the application.
void handle_cmd_from_usb(uint8_t *frame);
