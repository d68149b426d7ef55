#pragma once
// Fixture of the relays' unit tests. The relays run shell commands on state
// changes (set_peer, iwconfig, zrupdate, reboot), so these tests run only as
// the first process of private namespaces with the stand-ins first on PATH;
// `ubus` is a throw-away script that logs its arguments to the call log.
// The private network namespace gets the loopback interface up with the
// camera host's and the ground relay's addresses on it, so datagrams sent
// to them arrive here.

#include <gtest/gtest.h>

#include <algorithm>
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

#include "byteorder.h"
#include "sim_tools.h"
#include "tty.h"
#include "zrcg.h"
#include "zrlink.h"

using bytes = std::vector<uint8_t>;

// Lines the relay sends to the system log reach stderr with this prefix.
constexpr char RELAY_TEST_LOG_PREFIX[] = "relay_test: ";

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

// Exactly n bytes from fd, or what came before it stayed quiet for a second.
inline bytes read_exact(int fd, size_t n)
{
    bytes out;
    struct pollfd p = {fd, POLLIN, 0};
    while (out.size() < n && poll(&p, 1, 1000) == 1) {
        uint8_t buf[256];
        ssize_t got = read(fd, buf, std::min(sizeof(buf), n - out.size()));
        if (got <= 0)
            break;
        out.insert(out.end(), buf, buf + got);
    }
    return out;
}

// Every datagram that reaches fd until it stays quiet.
inline std::vector<bytes> datagrams_until_quiet(int fd, int quiet_ms = 30)
{
    std::vector<bytes> out;
    while (std::optional<bytes> d = recv_datagram(fd, quiet_ms))
        out.push_back(*d);
    return out;
}

// A frame's sequence number.
inline uint16_t seq_of(const bytes &frame)
{
    return frame.size() >= ZRLINK_HEAD_LEN ? get_le16(frame.data() + 8) : 0;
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
// there, and the process moves to / meanwhile: tools it starts could not
// enter a working directory that the new /tmp hides. Returns false when
// nothing was mounted.
inline int &saved_cwd()
{
    static int fd = -1;
    return fd;
}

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
    if (mounted) {
        saved_cwd() = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (chdir("/") == 0)
            setenv("PWD", "/", 1);
    }
    return mounted;
}

inline void unmount_private_tmp()
{
    umount2("/tmp", MNT_DETACH);
    if (saved_cwd() >= 0 && fchdir(saved_cwd()) == 0) {
        char *cwd = getcwd(nullptr, 0);
        if (cwd)
            setenv("PWD", cwd, 1);
        free(cwd);
    }
    if (saved_cwd() >= 0)
        close(saved_cwd());
    saved_cwd() = -1;
}

class RelayTest : public SimToolsTest {
protected:
    void SetUp() override
    {
        SimToolsTest::SetUp();
        if (IsSkipped())
            return;
        static bool network_ready = false;
        if (!network_ready) {
            ASSERT_EQ(system("ip link set lo up && ip addr replace 192.168.40.10/32 dev lo && "
                             "ip addr replace 192.168.40.100/32 dev lo"), 0);
            network_ready = true;
        }
        ASSERT_TRUE(fake_tool("ubus", "echo \"ubus $*\" >> \"$ZR_SIM_LOG\""));
        openlog("relay_test", LOG_PERROR, LOG_USER);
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

