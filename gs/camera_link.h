#pragma once
// The camera host on the drone's side of the link: zrcg messages over TCP
// and zrlink frames over UDP.

#include <atomic>
#include <cstddef>
#include <cstdint>

extern std::atomic<int> camera_connected;

// A whole zrcg message from the application to the camera: bytes sent, or -1.
int send_to_camera(const uint8_t *buf, size_t len);
// One datagram to the camera host, whatever the state of the TCP link.
int send_zrlink_cammsg(const uint8_t *buf, size_t len);
// The body of camera_thread: connects to the camera host and serves the link
// until it drops; called again and again.
void camera_tcp_loop(void);

// Waits for data from the camera: -1 when the connection must be rebuilt.
int camera_select_loop(void);
// Passes the camera's messages to the application; -1 once the link is down.
int read_data_from_camera(void);
// Reads what has arrived, at most len bytes: the count, 0 when the receive
// time-out expired first, or -1 when the link is gone.
int socket_read_len(int fd, uint8_t *buf, size_t len);

// The bytes of one connection that do not yet form a whole message.
struct camera_rx {
    uint8_t buf[1062];
    size_t have;
};
// Drops the bytes at the front that cannot begin a message, one at a time,
// and gives the length of the whole message then at rx->buf, or 0 while it
// is still arriving.
uint16_t camera_rx_message(struct camera_rx *rx);
// Removes the first len bytes, a message delivered.
void camera_rx_drop(struct camera_rx *rx, size_t len);
