#pragma once
// The application's link through the phone bridge: zrcg messages over UDP on
// the loopback interface, read by usb_thread and sent from every thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>

constexpr uint16_t APP_PORT = 9000;
// The largest payload of one message from this relay.
constexpr uint16_t ZRCG_SEND_MAX_PAYLOAD = 1419;

extern std::atomic<int> usb_sock;
// Only ever tried, around each send on usb_sock.
extern pthread_mutex_t usb_mutex;

extern std::atomic<uint32_t> usb_tx_cnt;
extern std::atomic<uint32_t> usb_lock_fail_cnt;
// Consecutive failed sends; the first nine go to stderr, the rest to the system log.
extern std::atomic<uint32_t> usb_tx_fail_cnt;

// Creates usb_sock towards 127.0.0.1:9000: 0, or -1 after logging.
int usb_sock_open(void);
[[noreturn]] void usb_udp_loop(void);
void read_data_from_usb(void);
// Passes each message of one datagram from the application on.
void route_zrcg_messages(const uint8_t *data, uint16_t len);
void handle_ZR4_0_from_usb(const uint8_t *data, uint16_t len);
int send_to_usb(const uint8_t *buf, size_t len, int retries);
void send_zrcg_msg(const uint8_t *buf, uint16_t len, uint8_t type);
