#pragma once
// The next definitions of the calls this library intercepts (the C library's,
// or a sanitizer's in front of it). Code here calls these, never the plain
// names, which would come back into this library.

#include <sys/socket.h>
#include <sys/types.h>

using socket_fn = int (*)(int, int, int);
using bind_fn = int (*)(int, const struct sockaddr *, socklen_t);
using sendto_fn = ssize_t (*)(int, const void *, size_t, int, const struct sockaddr *, socklen_t);
using sendmsg_fn = ssize_t (*)(int, const struct msghdr *, int);
using recv_fn = ssize_t (*)(int, void *, size_t, int);
using recvfrom_fn = ssize_t (*)(int, void *, size_t, int, struct sockaddr *, socklen_t *);
using recvmsg_fn = ssize_t (*)(int, struct msghdr *, int);
using read_fn = ssize_t (*)(int, void *, size_t);
using close_fn = int (*)(int);
using ioctl_fn = int (*)(int, unsigned long, ...);

socket_fn real_socket();
bind_fn real_bind();
sendto_fn real_sendto();
sendmsg_fn real_sendmsg();
recv_fn real_recv();
recvfrom_fn real_recvfrom();
recvmsg_fn real_recvmsg();
read_fn real_read();
close_fn real_close();
ioctl_fn real_ioctl();
