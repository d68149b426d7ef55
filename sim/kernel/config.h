#pragma once
// The emulation's configuration: the file named by ZR_SIM_KERNEL, read once.
// Without the variable the library passes every call through.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

struct sim_config {
    bool has_peer = false;
    struct sockaddr_in air_peer {};  // where cfpoll frames go
    uint16_t air_listen_port = 5531;  // where this node's netlink sockets receive them
    std::map<uint32_t, uint32_t> params;  // values of the parameter read
    bool param_fail = false;
    bool cfpoll_fail = false;
    int log_fd = -1;
};

// The configuration, or nullptr when the emulation is off.
const sim_config *sim_get_config();

// Appends one line to the configured log (nothing without one).
void sim_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string sim_hex(const uint8_t *data, size_t len);
