#pragma once
// The link to the ground station over UDP on the WiFi network: the
// connection state it shares with the netlink uplink, the main thread's loop
// and the sender that the other threads use.

#include <atomic>
#include <cstddef>
#include <cstdint>

constexpr uint16_t GS_PORT = 8888;

extern std::atomic<int> gs_sock;
// 1 while the ground station is considered connected, by either uplink.
extern std::atomic<int> gs_connected;
// 1 while datagrams from the ground keep arriving.
extern std::atomic<int> udp_uplink_ready;
// 1 while the remote controller's uplink keeps arriving over netlink.
extern std::atomic<int> rc_uplink_ready;

// Totals since start, never reset, shown in the statistics line.
extern std::atomic<uint32_t> nl_r;
extern std::atomic<uint32_t> udp_r;
// Datagrams sent to the ground.
extern std::atomic<uint32_t> udp_w;
extern std::atomic<uint32_t> tty_r_err;
extern std::atomic<uint32_t> tty_w_err;
extern std::atomic<uint32_t> tty_r;
extern std::atomic<uint32_t> t2u;

// Sets the ground station's address from its fixed text: 0, or -1 when it does not convert.
int gs_addr_init(void);

// Silent half-seconds and consecutive select failures of the link loop.
struct gs_link_watch {
    int silent;
    int failures;
};

[[noreturn]] void drone_main_loop(void);
// One wait of the link loop (at most 0.5 s) and what follows from it.
void gs_link_wait(struct gs_link_watch *watch);
void handle_data_from_gs(void);
int send_to_gs(const uint8_t *buf, size_t len);
