#pragma once
// The remote controller's control uplink, delivered by the WiFi driver over
// netlink: written frame by frame to the flight controller.

#include <cstddef>
#include <cstdint>

constexpr int NL_UPLINK_PROTOCOL = 31;

void *rc_uplink_thread(void *arg);

// Consecutive netlink time-outs without a ground station or pairing.
struct rc_uplink_watch {
    int idle;
};

// One wait on the netlink socket (at most 1.5 s) and what follows from it.
void rc_uplink_wait(int sock, struct rc_uplink_watch *watch);
// Checks one received message (len bytes) and writes its frames to the FC.
void handle_data_from_nl(const uint8_t *msg, size_t len);
