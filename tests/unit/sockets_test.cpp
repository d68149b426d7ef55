/*
 * Tests bind_udp_socket and bind_netlink_socket through real sockets. A working UDP bind must
 * receive on loopback whatever address text it is given, and two binds on one port must both
 * succeed. A failed bind must return -1, print one fixed line to stderr and leave the process's
 * open-descriptor count unchanged. The free-port helpers bind port 0, read the kernel's pick back
 * with getsockname, and report their own failures as non-fatal test failures.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "emulated.h"
#include "open_fds.h"
#include "sockets.h"

namespace {

// A UDP socket bound to a free port of the wildcard address, without
// SO_REUSEADDR; its port is returned through *port.
int plain_udp_socket(uint16_t *port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    struct sockaddr_in sa;
    // The memset leaves sin_port at zero, so bind takes any free port, which getsockname then
    // reports.
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof(sa);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
        ADD_FAILURE() << "helper socket: " << strerror(errno);
        return -1;
    }
    *port = ntohs(sa.sin_port);
    return fd;
}

uint16_t free_udp_port()
{
    uint16_t port = 0;
    int fd = plain_udp_socket(&port);
    close(fd);
    return port;
}

TEST(BindUdpSocket, ReceivesOnEveryLocalAddressWhateverTheText)
{
    uint16_t port = free_udp_port();
    // The address text is not one the datagram is sent to: delivery through loopback shows the
    // socket listens on the wildcard address.
    int fd = bind_udp_socket("192.168.40.100", port);
    ASSERT_GE(fd, 0);

    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const char msg[] = "zrlink";
    ASSERT_EQ(sendto(tx, msg, sizeof(msg), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)),
              static_cast<ssize_t>(sizeof(msg)));
    struct pollfd pfd = {fd, POLLIN, 0};
    // The five-second limit turns a lost datagram into a failed test instead of a hang.
    ASSERT_EQ(poll(&pfd, 1, 5000), 1);
    char got[16] = {};
    // sizeof(msg) is 7 and counts the terminating NUL, so EXPECT_STREQ can compare the received
    // buffer as a string.
    EXPECT_EQ(recv(fd, got, sizeof(got), MSG_DONTWAIT), static_cast<ssize_t>(sizeof(msg)));
    EXPECT_STREQ(got, msg);
    close(tx);
    close(fd);
}

TEST(BindUdpSocket, TwoBindsOnOnePortBothSucceed)
{
    uint16_t port = free_udp_port();
    int a = bind_udp_socket("192.168.40.210", port);
    int b = bind_udp_socket("192.168.40.210", port);
    EXPECT_GE(a, 0);
    EXPECT_GE(b, 0);
    close(a);
    close(b);
}

TEST(BindUdpSocket, PortHeldWithoutReuseFailsAndLeavesNothingOpen)
{
    uint16_t port = 0;
    // The holder is bound without SO_REUSEADDR, so the later bind on its port fails with
    // EADDRINUSE.
    int holder = plain_udp_socket(&port);
    ASSERT_GE(holder, 0);
    // The count is taken before the failing call, so a socket the function forgot to close shows
    // up as one more descriptor.
    size_t fds = open_fd_count();
    testing::internal::CaptureStderr();
    EXPECT_EQ(bind_udp_socket("192.168.40.100", port), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "bind_udp_socket bind() port " + std::to_string(port) + " failed: " +
                  strerror(EADDRINUSE) + "\n");
    EXPECT_EQ(open_fd_count(), fds);
    close(holder);
}

// The routing family ignores a message of type 0 without the ack flag, so
// the announcement is harmless to send here.
TEST(BindNetlinkSocket, BindsThePortIdAndAnnouncesIt)
{
    if (running_under_emulator())
        GTEST_SKIP() << "qemu-user passes only routing, uevent and audit netlink sockets and "
                        "refuses routing messages it cannot translate, as this one";
    // The process id serves as the port id, so no other socket of this process should already hold
    // it.
    uint32_t portid = static_cast<uint32_t>(getpid());
    testing::internal::CaptureStdout();
    int fd = bind_netlink_socket(portid, NETLINK_ROUTE);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(out, "bind netlink with pid " + std::to_string(portid) + "\n");
    struct sockaddr_nl local;
    socklen_t len = sizeof(local);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len), 0);
    EXPECT_EQ(local.nl_pid, portid);
    close(fd);
}

TEST(BindNetlinkSocket, FailuresCloseWhatWasOpened)
{
    uint32_t portid = static_cast<uint32_t>(getpid());
    // Binding the same port id first makes the function's own bind fail with EADDRINUSE in the
    // first case.
    int holder = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    struct sockaddr_nl local;
    memset(&local, 0, sizeof(local));
    local.nl_family = AF_NETLINK;
    local.nl_pid = portid;
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&local), sizeof(local)), 0);
    struct Case {
        const char *what;
        int protocol;
        std::string message;
    };
    const Case cases[] = {
        {"port id in use", NETLINK_ROUTE,
         std::string("bind_netlink_socket bind() failed: ") + strerror(EADDRINUSE) + "\n"},
        // Netlink protocol numbers end below 32.
        {"no such protocol", 32,
         std::string("bind_netlink_socket socket() failed: ") + strerror(EPROTONOSUPPORT) + "\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case measures its own count, so a leak in one case cannot hide or excuse a leak in
        // the other.
        size_t fds = open_fd_count();
        testing::internal::CaptureStderr();
        EXPECT_EQ(bind_netlink_socket(portid, c.protocol), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(open_fd_count(), fds);
    }
    close(holder);
}

}  // namespace
