#pragma once
// Netlink sockets of the WiFi driver's protocol: each is really a UDP socket
// on the air link, and each datagram that arrives (a frame sent with cfpoll
// on the peer node) is delivered as one netlink message, the frame behind a
// 16-byte header whose first word is the total length.

#include <sys/socket.h>
#include <sys/types.h>

constexpr int SIM_NETLINK_PROTOCOL = 31;

int nl_socket(int type);
bool nl_is_emulated(int fd);
int nl_bind(int fd, const struct sockaddr *addr, socklen_t len);
ssize_t nl_send(int fd, const struct msghdr *msg);
ssize_t nl_recv(int fd, struct msghdr *msg, int flags);
// Called before the descriptor is really closed, so its number can be reused.
void nl_forget(int fd);
