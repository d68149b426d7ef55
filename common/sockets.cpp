/*
 * Creates the relays' listening sockets: a UDP socket bound to a port on every address, and a raw
 * netlink socket bound to a port id. The netlink socket then sends one hello message to the
 * kernel, so the module learns where to deliver. Both are close-on-exec, and each is closed again
 * if any step after socket() fails.
 */
#include "sockets.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// The kernel module keys its delivery on the sender's port id; the rest of
// the message is ours to choose and is sent cleared.
static constexpr size_t NL_HELLO_LEN = 48;
// Copied right after the header, terminator included. With the 16-byte nlmsghdr, the text fills
// bytes 16 to 22, and calloc leaves bytes 23 to 47 zero.
static const char NL_HELLO_TEXT[] = "Hello!";

// The address argument is unnamed and not used.
int bind_udp_socket(const char *, uint16_t port)
{
    // Close-on-exec: the relays run shell tools, which must not inherit the socket.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        fprintf(stderr, "%s socket() failed: %s\n", __func__, strerror(errno));
        return -1;
    }
    int on = 1;
    // Lets a restarted relay bind the port again at once; a failure of this call is not checked.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) != 0) {
        fprintf(stderr, "%s bind() port %d failed: %s\n", __func__, port, strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

// Netlink headers are in the processor's byte order.
static void fill_nl_hello(uint8_t *msg, uint32_t portid)
{
    struct nlmsghdr hdr;
    memset(&hdr, 0, sizeof(hdr));
    // The length covers the whole 48-byte buffer, not just the header and the text.
    hdr.nlmsg_len = NL_HELLO_LEN;
    hdr.nlmsg_pid = portid;
    memcpy(msg, &hdr, sizeof(hdr));
    memcpy(msg + sizeof(hdr), NL_HELLO_TEXT, sizeof(NL_HELLO_TEXT));
}

static int send_nl_hello(int fd, uint32_t portid)
{
    uint8_t *msg = static_cast<uint8_t *>(calloc(1, NL_HELLO_LEN));
    if (!msg) {
        // Messages name the public caller, bind_netlink_socket, as the failing function.
        fprintf(stderr, "%s malloc() failed: %s\n", "bind_netlink_socket", strerror(errno));
        return -1;
    }
    fill_nl_hello(msg, portid);
    struct sockaddr_nl kernel;
    // nl_pid 0 addresses the kernel.
    memset(&kernel, 0, sizeof(kernel));
    kernel.nl_family = AF_NETLINK;
    struct iovec iov = {msg, NL_HELLO_LEN};
    struct msghdr mh;
    memset(&mh, 0, sizeof(mh));
    mh.msg_name = &kernel;
    mh.msg_namelen = sizeof(kernel);
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    ssize_t n = sendmsg(fd, &mh, 0);
    // Saved before free, which may change errno.
    int send_errno = errno;
    free(msg);
    if (n < 0) {
        fprintf(stderr, "%s sendmsg() failed: %s\n", "bind_netlink_socket", strerror(send_errno));
        return -1;
    }
    return 0;
}

int bind_netlink_socket(uint32_t portid, int protocol)
{
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        fprintf(stderr, "%s socket() failed: %s\n", __func__, strerror(errno));
        return -1;
    }
    struct sockaddr_nl local;
    memset(&local, 0, sizeof(local));
    local.nl_family = AF_NETLINK;
    // The caller chooses the port id; bind fails if another socket already holds it.
    local.nl_pid = portid;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&local), sizeof(local)) != 0) {
        fprintf(stderr, "%s bind() failed: %s\n", __func__, strerror(errno));
        close(fd);
        return -1;
    }
    printf("bind netlink with pid %u\n", portid);
    // If the hello cannot be sent, the socket is closed, so the caller gets -1 and no descriptor.
    if (send_nl_hello(fd, portid) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}
