#pragma once
// The remote controller's control uplink, delivered by the WiFi driver over
// netlink: written frame by frame to the flight controller.

#include <cstddef>
#include <cstdint>

#include "zrlink.h"

constexpr int NL_UPLINK_PROTOCOL = 31;
// What one receive takes, and the netlink header before the frames.
constexpr size_t NL_MSG_MAX = 1472;
constexpr size_t NL_HEAD_LEN = 16;
// No frame is shorter than a short frame's header.
constexpr size_t NL_WALK_FRAMES_MAX = (NL_MSG_MAX - NL_HEAD_LEN) / ZRLINK_SHORT_HEAD_LEN;

void *rc_uplink_thread(void *arg);

// Consecutive netlink time-outs without a ground station or pairing.
struct rc_uplink_watch {
    int idle;
};

// One wait on the netlink socket (at most 1.5 s) and what follows from it.
void rc_uplink_wait(int sock, struct rc_uplink_watch *watch);
// Checks one received message (len bytes) and writes its frames to the FC.
void handle_data_from_nl(const uint8_t *msg, size_t len);

// Where the frames of one message lie, as offsets into the message.
struct nl_frame_span {
    uint16_t pos;
    uint16_t len;
};

struct nl_walk {
    bool valid;           // the magic at the first frame, whose length the netlink length covers
    uint16_t first_len;   // the length the first frame announces
    size_t count;
    struct nl_frame_span frames[NL_WALK_FRAMES_MAX];
};

// Walks one received message (len bytes) without writing anything: the
// frames lie back to back behind the netlink header, inside the bytes given.
void nl_walk_message(const uint8_t *msg, size_t len, struct nl_walk *walk);
