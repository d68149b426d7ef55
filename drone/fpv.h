#pragma once
// The FPV stream: datagrams from the camera pipeline on port 9000, each
// wrapped in one zrcg message for the phone bridge on the remote controller.

#include <atomic>

constexpr unsigned short FPV_PORT = 9000;
constexpr unsigned short FPV_FORWARD_PORT = 9397;

extern std::atomic<int> fpv_sock;
extern std::atomic<int> fpv_fwd_sock;

// Returns only when the wrap buffer cannot be allocated.
int fpv_udp_loop(void);
// Opens both sockets and the wrap buffer once: 0, or -1 when the buffer cannot be had.
int fpv_link_open(void);
void drone2usb_socket_create(void);
// Drains the FPV socket: 0 once it is empty, -1 after a failure.
int read_data_from_fpv(void);
