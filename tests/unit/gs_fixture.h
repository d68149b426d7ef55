#pragma once
// Fixture of the ground relay's unit tests. The relay runs shell commands on
// state changes (set_peer, iwconfig, zrupdate), so these tests run only as
// the first process of private namespaces with the stand-ins first on PATH;
// `ubus` is a throw-away script that logs its arguments to the call log.
// The private network namespace gets the loopback interface up with the
// camera host's address on it, so datagrams to the camera arrive here.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <termios.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "sim_tools.h"
#include "tty.h"
#include "zrcg.h"
#include "zrlink.h"

using bytes = std::vector<uint8_t>;

// Lines the relay sends to the system log reach stderr with this prefix.
constexpr char GS_TEST_LOG_IDENT[] = "gs_test";

inline bytes make_frame(const bytes &payload, uint8_t type, uint8_t src, uint8_t dst,
                        uint16_t seq = 0)
{
    bytes f(ZRLINK_MAX_LEN, 0);
    std::copy(payload.begin(), payload.end(), f.begin() + ZRLINK_HEAD_LEN);
    uint16_t n = zrlink_pack(f.data(), static_cast<uint16_t>(payload.size()), type, seq, src, dst);
    f.resize(n);
    return f;
}

// A control board's short frame around body (at least 4 bytes).
inline bytes make_short(const bytes &body)
{
    uint16_t n = static_cast<uint16_t>(ZRLINK_SHORT_HEAD_LEN + body.size());
    uint16_t word = static_cast<uint16_t>(n << 6 | ZRLINK_SHORT_VER);
    uint16_t crc = zrlink_crc16(body.data(), static_cast<uint16_t>(body.size()));
    bytes f = {ZRLINK_MAGIC, static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
               static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8)};
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

inline bytes make_zrcg(const bytes &payload, uint8_t type)
{
    bytes m(ZRCG_HEAD_LEN + payload.size());
    std::copy(payload.begin(), payload.end(), m.begin() + ZRCG_HEAD_LEN);
    zrcg_pack(m.data(), static_cast<uint16_t>(payload.size()), type);
    return m;
}

inline bytes concat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline struct sockaddr_in inet_address(const char *ip, uint16_t port)
{
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_aton(ip, &sa.sin_addr);
    return sa;
}

// A UDP socket bound to ip:port (port 0: any); -1 on failure.
inline int udp_bound(const char *ip, uint16_t port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_in sa = inet_address(ip, port);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline uint16_t local_port(int fd)
{
    struct sockaddr_in sa;
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&sa), &len);
    return ntohs(sa.sin_port);
}

// The next datagram on fd within timeout_ms, or nothing.
inline std::optional<bytes> recv_datagram(int fd, int timeout_ms = 1000)
{
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1)
        return std::nullopt;
    bytes buf(65536);
    ssize_t n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0)
        return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
}

// Every byte that arrives on fd until it stays quiet for quiet_ms.
inline bytes read_until_quiet(int fd, int quiet_ms = 100)
{
    bytes out;
    struct pollfd p = {fd, POLLIN, 0};
    while (poll(&p, 1, quiet_ms) == 1) {
        uint8_t buf[4096];
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0)
            break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

inline size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// A /tmp of the test's own (the relay's package path is fixed there), for
// a process that is alone in a private mount namespace. The stand-ins'
// directory stays where it was when it lay below /tmp, as in a checkout
// there. Returns false when nothing was mounted.
inline bool mount_private_tmp()
{
    int host_tmp = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (host_tmp < 0)
        return false;
    bool mounted = mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0;
    const char *tools = getenv("ZR_SIM_TOOLS");
    if (mounted && tools && strncmp(tools, "/tmp/", 5) == 0) {
        std::filesystem::create_directories(tools);
        std::string below = "/proc/self/fd/" + std::to_string(host_tmp) + "/" + (tools + 5);
        mount(below.c_str(), tools, nullptr, MS_BIND, nullptr);
    }
    close(host_tmp);
    return mounted;
}

inline void unmount_private_tmp()
{
    umount2("/tmp", MNT_DETACH);
}

class GsTest : public SimToolsTest {
protected:
    void SetUp() override
    {
        SimToolsTest::SetUp();
        if (IsSkipped())
            return;
        static bool network_ready = false;
        if (!network_ready) {
            ASSERT_EQ(system("ip link set lo up && ip addr replace 192.168.40.10/32 dev lo"), 0);
            network_ready = true;
        }
        ASSERT_TRUE(fake_tool("ubus", "echo \"ubus $*\" >> \"$ZR_SIM_LOG\""));
        openlog(GS_TEST_LOG_IDENT, LOG_PERROR, LOG_USER);
    }

    void TearDown() override
    {
        tty_close();
        if (board_master >= 0)
            close(board_master);
        closelog();
        SimToolsTest::TearDown();
    }

    // A pseudo-terminal whose slave is the relay's port to the board; the
    // test holds the master in board_master.
    void open_board()
    {
        board_master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(board_master, 0) << strerror(errno);
        ASSERT_EQ(grantpt(board_master), 0);
        ASSERT_EQ(unlockpt(board_master), 0);
        testing::internal::CaptureStderr();
        int fd = tty_init_path(ptsname(board_master), 921600);
        testing::internal::GetCapturedStderr();
        ASSERT_GE(fd, 0);
        struct termios tio;
        ASSERT_EQ(tcgetattr(board_master, &tio), 0);
        cfmakeraw(&tio);
        ASSERT_EQ(tcsetattr(board_master, TCSANOW, &tio), 0);
    }

    int board_master = -1;
};

#include "app_link.h"

// The application's end of the loopback link: the test holds port 9000, and
// the relay's socket has a local port the test can send to.
class GsAppTest : public GsTest {
protected:
    void SetUp() override
    {
        GsTest::SetUp();
        if (IsSkipped())
            return;
        ASSERT_EQ(usb_sock_open(), 0);
        if (local_port(usb_sock) == 0) {
            struct sockaddr_in any = inet_address("127.0.0.1", 0);
            ASSERT_EQ(::bind(usb_sock.load(), reinterpret_cast<struct sockaddr *>(&any), sizeof(any)),
                      0);
        }
        app = udp_bound("127.0.0.1", APP_PORT);
        ASSERT_GE(app, 0);
    }

    void TearDown() override
    {
        if (app >= 0)
            close(app);
        GsTest::TearDown();
    }

    // Sends one datagram to the relay as the application and lets the relay drain its socket.
    void deliver(const bytes &datagram)
    {
        struct sockaddr_in relay = inet_address("127.0.0.1", local_port(usb_sock));
        ASSERT_EQ(sendto(app, datagram.data(), datagram.size(), 0,
                         reinterpret_cast<struct sockaddr *>(&relay), sizeof(relay)),
                  static_cast<ssize_t>(datagram.size()));
        struct pollfd p = {usb_sock.load(), POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 1000), 1);
        read_data_from_usb();
    }

    // The frame that the next type-0 message to the application carries, or nothing.
    std::optional<bytes> next_app_frame(int timeout_ms = 1000)
    {
        std::optional<bytes> msg = recv_datagram(app, timeout_ms);
        uint16_t len = 0;
        if (!msg || msg->size() < ZRCG_HEAD_LEN || zrcg_parse_head(msg->data(), &len) != 0 ||
            len != msg->size() || (*msg)[3] != 0)
            return std::nullopt;
        return bytes(msg->begin() + ZRCG_HEAD_LEN, msg->end());
    }

    int app = -1;
};
