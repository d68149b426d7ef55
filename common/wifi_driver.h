#pragma once
// Private requests of the board's WiFi driver on its radio "wifi0".

#include <cstdint>

constexpr unsigned long WIFI_IOCTL_CFPOLL = 0x8BE6;
constexpr unsigned long WIFI_IOCTL_GETPARAM = 0x8BE1;
constexpr uint32_t ATH_PARAM_CFP_SEND_LPR = 0x109A;

// Hands one short frame to the driver for the link's control path; returns
// the request's result, negative when the frame was not taken.
int wifi_cfpoll_send(int sock, const uint8_t *frame, uint16_t len);
// 0 with *value set, or -1 with *value untouched.
int wifi_get_param(int sock, uint32_t param, uint32_t *value);
