#pragma once
// The link to the drone relay over UDP on the WiFi network: its state, the
// main thread's loop and the sender that the other threads share.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

constexpr uint16_t DRONE_PORT = 8888;

extern std::atomic<int> drone_sock;
extern std::atomic<int> drone_connected;
// 1 once the control board has reported a firmware version other than 0.
extern std::atomic<uint8_t> rc_ver_known;

// Totals since start, never reset.
extern std::atomic<uint32_t> drone_rx_cnt;
extern std::atomic<uint32_t> drone_parse_err_cnt;
extern std::atomic<uint32_t> drone_tx_cnt;
extern std::atomic<uint32_t> drone_tx_err_cnt;

// The drone relay's address; replies follow the port it sends from.
void drone_addr_set(const struct sockaddr_in *addr);
struct sockaddr_in drone_addr_get(void);
// Sets the drone relay's address from its fixed text: 0, or -1 when it does not convert.
int drone_addr_init(void);

// Binds drone_sock; a failure is logged in the caller's name and leaves it -1.
void drone_sock_open(const char *caller);

// Silent half-seconds and consecutive select failures of the link loop.
struct drone_link_watch {
    int silent;
    int failures;
};

[[noreturn]] void gs_main_loop(void);
// One wait of the link loop (at most 0.5 s) and what follows from it.
void drone_link_wait(struct drone_link_watch *watch);
void handle_data_from_drone(void);
int send_to_drone(const uint8_t *buf, size_t len);
