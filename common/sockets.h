#pragma once
// Constructors of the sockets the relays listen on. Each returns a ready
// descriptor that the caller owns, or -1 after printing why to stderr.

#include <cstdint>

// Binds the wildcard address whatever addr says, with SO_REUSEADDR.
int bind_udp_socket(const char *addr, uint16_t port);
// Binds a raw netlink socket to portid and announces it to the kernel module
// of that protocol, which from then on delivers to this socket.
int bind_netlink_socket(uint32_t portid, int protocol);
