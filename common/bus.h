#pragma once
// The relay's object "zrlink" on the system bus and the state its methods set.
// Everything here runs on the bus thread; the flags are read by the others.

#include <atomic>
#include <cstdint>

extern std::atomic<int> g_pairing;
extern std::atomic<int> g_pairing_prepare;
extern std::atomic<int> g_powermgm;
extern std::atomic<int> g_K19FB_enable;
extern std::atomic<uint8_t> g_rc_update;
extern std::atomic<uint16_t> g_rc_ver;

struct blob_attr;

// On the main thread before any other thread starts: 0, or -1 without a bus.
int zrlink_ubus_init(void);
// Runs the bus event loop on the calling thread, with periodic() every 250 ms.
int zrlink_ubus_loop(void (*periodic)(void));

// The handlers the bus runs, for a message already received: a call of the
// object's method by name (UBUS_STATUS_METHOD_NOT_FOUND for an unknown one)
// and a notification from hotplugd. Their status, as the bus answers it.
int zrlink_method_call(const char *method, struct blob_attr *msg);
int zrlink_hotplug_notify(struct blob_attr *msg);
