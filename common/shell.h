#pragma once
// Shell commands and the factory data behind them. No state: callable from any thread.

#include <cstddef>
#include <cstdint>

// Output cut at size - 1 bytes and always NUL-terminated; the exit status is not looked at.
int linux_exec(const char *cmd, char *out, size_t size);
// Through system(): the exit status is not looked at, only a shell that cannot start is reported.
void shell_run(const char *cmd);
int read_factory_mac(uint8_t mac[6]);
// A length other than 6 only reads the stored address back into mac.
int write_factory_mac(uint8_t mac[6], int len);
int parse_mac_addr(uint8_t mac[6], const char *text);
// Stores the first 10 bytes of key (up to a zero byte) as the WiFi passphrase:
// 0 once uci has stored it; -1 when uci refused it, or without running
// anything when it is not 8 or more printable ASCII characters.
int set_wifi_key(const char *key);
int factory_reset(void);
void dump_hex(const uint8_t *data, uint16_t len);
