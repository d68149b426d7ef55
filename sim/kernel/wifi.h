#pragma once
// The WiFi driver's private requests on "wifi0": cfpoll sends a frame over
// the air to the peer node; the parameter read answers from the configuration.

constexpr unsigned long SIM_IOCTL_CFPOLL = 0x8BE6;
constexpr unsigned long SIM_IOCTL_GETPARAM = 0x8BE1;

// True for the driver's requests addressed to "wifi0" while emulating.
bool wifi_handles(unsigned long request, const void *arg);
int wifi_request(int fd, unsigned long request, void *arg);
