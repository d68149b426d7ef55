#pragma once
// State of the WiFi link (ath0 on wifi0) through the firmware's tools and status files.

#include <cstdint>

// Blocks the caller for the six seconds of the test transmission.
int wireless_tx99_test(uint8_t channel, uint8_t chainmask);
int wireless_get_channel(void);
int wireless_txpower_not_15(void);
int wireless_get_ssid_suffix(uint8_t suffix[6]);
int wireless_get_sta_rssi(void);
int wireless_get_sta_rssi_from(const char *path);
int wireless_get_link_level(void);
int wireless_get_link_level_from(const char *path);
