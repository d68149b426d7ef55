// The calls the program makes that reach this library first. Anything that
// is not for an emulated driver goes on to the next definition unchanged.

#include "config.h"
#include "netlink.h"
#include "real.h"
#include "wifi.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>

// extern "C" keeps the plain C names, so these definitions stand in for the C library's calls of
// the same name; default visibility keeps them exported even under a build that hides symbols by
// default.
#define EXPORTED extern "C" __attribute__((visibility("default")))

namespace {

// Wraps one flat buffer as a one-entry message so the flat-buffer calls can reuse nl_send and
// nl_recv; msg_iov points at the caller's iov, which must outlive the returned header.
struct msghdr single_buffer(void *buf, size_t len, struct iovec *iov)
{
    iov->iov_base = buf;
    iov->iov_len = len;
    struct msghdr msg {};
    msg.msg_iov = iov;
    msg.msg_iovlen = 1;
    return msg;
}

}  // namespace

EXPORTED int socket(int domain, int type, int protocol) __THROW
{
    // Only the driver's netlink protocol is emulated, and only while a configuration is loaded;
    // other netlink protocols go to the real call.
    if (domain == AF_NETLINK && protocol == SIM_NETLINK_PROTOCOL && sim_get_config() != nullptr)
        return nl_socket(type);
    return real_socket()(domain, type, protocol);
}

EXPORTED int bind(int fd, __CONST_SOCKADDR_ARG addr, socklen_t len) __THROW
{
    if (nl_is_emulated(fd))
        return nl_bind(fd, addr, len);
    return real_bind()(fd, addr, len);
}

EXPORTED ssize_t sendto(int fd, const void *buf, size_t n, int flags, __CONST_SOCKADDR_ARG addr,
                        socklen_t len)
{
    if (!nl_is_emulated(fd))
        return real_sendto()(fd, buf, n, flags, addr, len);
    struct iovec iov;
    struct msghdr msg = single_buffer(const_cast<void *>(buf), n, &iov);
    msg.msg_name = const_cast<struct sockaddr *>(addr);
    msg.msg_namelen = len;
    return nl_send(fd, &msg);
}

EXPORTED ssize_t sendmsg(int fd, const struct msghdr *msg, int flags)
{
    if (nl_is_emulated(fd))
        return nl_send(fd, msg);
    return real_sendmsg()(fd, msg, flags);
}

EXPORTED ssize_t recv(int fd, void *buf, size_t n, int flags)
{
    if (!nl_is_emulated(fd))
        return real_recv()(fd, buf, n, flags);
    struct iovec iov;
    struct msghdr msg = single_buffer(buf, n, &iov);
    return nl_recv(fd, &msg, flags);
}

EXPORTED ssize_t recvfrom(int fd, void *buf, size_t n, int flags, __SOCKADDR_ARG addr,
                          socklen_t *len)
{
    if (!nl_is_emulated(fd))
        return real_recvfrom()(fd, buf, n, flags, addr, len);
    struct iovec iov;
    struct msghdr msg = single_buffer(buf, n, &iov);
    // The address is passed on only when both pointers are given, so the length is written back
    // only in that case.
    if (addr != nullptr && len != nullptr) {
        msg.msg_name = addr;
        msg.msg_namelen = *len;
    }
    ssize_t got = nl_recv(fd, &msg, flags);
    if (got >= 0 && msg.msg_name != nullptr)
        *len = msg.msg_namelen;
    return got;
}

EXPORTED ssize_t recvmsg(int fd, struct msghdr *msg, int flags)
{
    if (nl_is_emulated(fd))
        return nl_recv(fd, msg, flags);
    return real_recvmsg()(fd, msg, flags);
}

EXPORTED ssize_t read(int fd, void *buf, size_t n)
{
    if (!nl_is_emulated(fd))
        return real_read()(fd, buf, n);
    struct iovec iov;
    struct msghdr msg = single_buffer(buf, n, &iov);
    return nl_recv(fd, &msg, 0);
}

// The descriptor is marked plain before the real close, since after it the number can be handed
// out again by another open.
EXPORTED int close(int fd)
{
    nl_forget(fd);
    return real_close()(fd);
}

EXPORTED int ioctl(int fd, unsigned long request, ...) __THROW
{
    va_list ap;
    va_start(ap, request);
    // The one variadic argument is taken as a pointer and handed on unchanged to whichever side
    // handles the request.
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (wifi_handles(request, arg))
        return wifi_request(fd, request, arg);
    return real_ioctl()(fd, request, arg);
}
