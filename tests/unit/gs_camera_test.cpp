// The camera link: the test plays the camera host on 192.168.40.10 (TCP port
// 10010, UDP port 8888) and the application on 127.0.0.1:9000, and runs the
// relay's camera_thread body on a thread of its own, which it stops after
// each test by taking the camera host away.

#include "gs_fixture.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <pthread.h>
#include <set>
#include <thread>

#include "app_link.h"
#include "camera_link.h"
#include "drone_link.h"
#include "emulated.h"

namespace {

constexpr char CAMERA_IP[] = "192.168.40.10";
constexpr uint16_t CAMERA_TCP_PORT = 10010;
constexpr uint16_t CAMERA_UDP_PORT = 8888;
constexpr int WAIT_MS = 5000;

// A camera message of total bytes whose payload counts up from first.
bytes camera_msg(size_t total, uint8_t first = 0)
{
    bytes payload(total - ZRCG_HEAD_LEN);
    for (size_t i = 0; i < payload.size(); i++)
        payload[i] = static_cast<uint8_t>(first + i);
    return make_zrcg(payload, 5);
}

// A header alone, announcing total bytes, with a right sum unless told otherwise.
bytes camera_head(uint16_t total, uint8_t sum_error = 0, uint8_t ver = ZRCG_VER)
{
    bytes h = {ZRCG_MAGIC, static_cast<uint8_t>((total & 0x0F) << 4 | ver),
               static_cast<uint8_t>(total >> 4), 5, 0};
    h[4] = static_cast<uint8_t>(zrcg_sum8(h.data()) + sum_error);
    return h;
}

bool wait_until(const std::function<bool()> &done)
{
    for (int ms = 0; ms < WAIT_MS; ms++) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

int tcp_listener(const char *ip, uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    struct sockaddr_in sa = inet_address(ip, port);
    if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) != 0 ||
        listen(fd, 4) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// What fd yields until its peer ends the connection; nothing if it does not end.
std::optional<bytes> read_until_end(int fd)
{
    bytes out;
    struct pollfd p = {fd, POLLIN, 0};
    while (poll(&p, 1, WAIT_MS) == 1) {
        uint8_t buf[4096];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            return out;
        out.insert(out.end(), buf, buf + n);
    }
    return std::nullopt;
}

std::set<int> open_fds()
{
    std::set<int> fds;
    for (int fd = 0; fd < 1024; fd++) {
        if (fcntl(fd, F_GETFD) != -1)
            fds.insert(fd);
    }
    return fds;
}

bool close_on_exec(int fd)
{
    int flags = fcntl(fd, F_GETFD);
    return flags != -1 && (flags & FD_CLOEXEC);
}

class CameraLinkTest : public GsTest {
protected:
    void SetUp() override
    {
        GsTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        saved_drone_ = drone_connected.load();
        saved_camera_ = camera_connected.load();
        drone_connected = 1;
        ASSERT_EQ(usb_sock_open(), 0);
        app_ = udp_bound("127.0.0.1", APP_PORT);
        ASSERT_GE(app_, 0) << strerror(errno);
        listener_ = tcp_listener(CAMERA_IP, CAMERA_TCP_PORT);
        ASSERT_GE(listener_, 0) << strerror(errno);
        relay_ = std::thread([this] {
            while (!stop_)
                camera_tcp_loop();
        });
        accept_camera();
    }

    // Without a camera host every round of the relay's loop ends, and the thread with it.
    void TearDown() override
    {
        if (relay_.joinable()) {
            stop_ = true;
            close(listener_);
            if (conn_ >= 0)
                close(conn_);
            relay_.join();
            drone_connected = saved_drone_;
            camera_connected = saved_camera_;
        }
        if (app_ >= 0)
            close(app_);
        GsTest::TearDown();
    }

    // Takes the relay's next connection and waits until the relay counts it as up.
    void accept_camera()
    {
        struct pollfd p = {listener_, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, WAIT_MS), 1) << "the relay did not connect";
        conn_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(conn_, 0) << strerror(errno);
        ASSERT_TRUE(wait_until([] { return camera_connected == 1; }));
    }

    void camera_sends(const bytes &b)
    {
        ASSERT_EQ(send(conn_, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
    }

    // The camera host goes away, with a reset instead of an orderly close when asked.
    void drop_camera(bool reset)
    {
        if (reset) {
            struct linger abort_on_close = {1, 0};
            setsockopt(conn_, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof(abort_on_close));
        }
        close(conn_);
        conn_ = -1;
    }

    // The relay's end of the connection: it lives in this process too.
    int relay_camera_fd()
    {
        for (int fd : open_fds()) {
            struct sockaddr_in peer;
            socklen_t len = sizeof(peer);
            if (fd != conn_ &&
                getpeername(fd, reinterpret_cast<struct sockaddr *>(&peer), &len) == 0 &&
                peer.sin_port == htons(CAMERA_TCP_PORT))
                return fd;
        }
        return -1;
    }

    bool new_connection_pending()
    {
        struct pollfd p = {listener_, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }

    int app_ = -1;
    int listener_ = -1;
    int conn_ = -1;
    std::thread relay_;
    std::atomic<bool> stop_{false};
    int saved_drone_ = 0;
    int saved_camera_ = 0;
};

TEST_F(CameraLinkTest, MessagesFromTheCameraReachTheApplication)
{
    const bytes msg30 = camera_msg(30);
    const struct {
        const char *name;
        bytes stream;
        std::vector<bytes> delivered;
    } cases[] = {
        {"one message", msg30, {msg30}},
        {"two messages in one write", concat({msg30, camera_msg(7, 0x40)}),
         {msg30, camera_msg(7, 0x40)}},
        {"the longest message accepted", camera_msg(1052), {camera_msg(1052)}},
        {"wrong sum", concat({camera_head(30, 1), msg30}), {msg30}},
        {"wrong version", concat({camera_head(30, 0, 2), msg30}), {msg30}},
        {"2000 bytes announced", concat({camera_head(2000), msg30}), {msg30}},
        {"one byte too long", concat({camera_head(1053), msg30}), {msg30}},
        {"shorter than a header", concat({camera_head(4), msg30}), {msg30}},
        {"empty body", concat({camera_head(5), msg30}), {camera_head(5), msg30}},
        // A bad byte costs itself only: the message right behind it still lines up.
        {"stray magic byte", concat({{ZRCG_MAGIC}, msg30}), {msg30}},
        {"three stray bytes", concat({{0x01, ZRCG_MAGIC, 0x51}, msg30}), {msg30}},
        {"header cut short by the next one", concat({bytes(msg30.begin(), msg30.begin() + 3), msg30}),
         {msg30}},
    };
    // A message behind every case shows that nothing else was delivered.
    const bytes marker = camera_msg(12, 0xA0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        camera_sends(concat({c.stream, marker}));
        for (const bytes &want : c.delivered)
            EXPECT_EQ(recv_datagram(app_, WAIT_MS), want);
        EXPECT_EQ(recv_datagram(app_, WAIT_MS), marker);
    }
}

TEST_F(CameraLinkTest, DroneLinkDownDropsTheCameraLink)
{
    drone_connected = 0;
    camera_sends(camera_msg(30));
    std::optional<bytes> to_camera = read_until_end(conn_);
    ASSERT_TRUE(to_camera) << "the relay kept the link";
    EXPECT_TRUE(to_camera->empty());
    EXPECT_FALSE(recv_datagram(app_, 0));

    // Connection attempts go on; a send from the application ends the new link.
    accept_camera();
    bytes msg = camera_msg(30);
    EXPECT_EQ(send_to_camera(msg.data(), msg.size()), -1);
    to_camera = read_until_end(conn_);
    ASSERT_TRUE(to_camera) << "the relay kept the link";
    EXPECT_TRUE(to_camera->empty());
}

TEST_F(CameraLinkTest, ApplicationMessagesReachTheCamera)
{
    const bytes msg30 = camera_msg(30);
    const bytes longest = camera_msg(ZRCG_HEAD_LEN + ZRCG_SEND_MAX_PAYLOAD);
    const struct {
        const char *name;
        const uint8_t *buf;
        size_t len;
        int result;
    } cases[] = {
        {"30 bytes", msg30.data(), msg30.size(), 30},
        {"longest", longest.data(), longest.size(), static_cast<int>(longest.size())},
        {"null", nullptr, 30, -1},
        {"empty", msg30.data(), 0, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(send_to_camera(c.buf, c.len), c.result);
    }
    EXPECT_EQ(read_until_quiet(conn_), concat({msg30, longest}));
}

TEST_F(CameraLinkTest, CameraGoneLeadsToNewConnection)
{
    const struct {
        const char *name;
        bool reset;
        std::string logged;
    } cases[] = {
        {"closed", false, "socket_read_len: peer shutdown connection."},
        {"reset", true,
         std::string("socket_read_len: peer disconnected. recvfrom failed: ") +
             strerror(ECONNRESET) + " " + std::to_string(ECONNRESET)},
    };
    const bytes msg = camera_msg(30);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        drop_camera(c.reset);
        accept_camera();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.logged), std::string::npos) << err;
        camera_sends(msg);
        EXPECT_EQ(recv_datagram(app_, WAIT_MS), msg);
    }
}

// The camera stalls for longer than the relay's receive time-out inside a
// message: the message resumes and the ones behind it stay in step.
TEST_F(CameraLinkTest, StallInsideAMessageCostsNothing)
{
    const bytes msg = camera_msg(30);
    const bytes next = concat({camera_msg(7, 0x40), camera_msg(300, 0x80)});
    testing::internal::CaptureStderr();
    for (size_t split : {size_t{3}, size_t{5}, size_t{17}}) {
        SCOPED_TRACE(split);
        camera_sends(bytes(msg.begin(), msg.begin() + split));
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        camera_sends(concat({bytes(msg.begin() + split, msg.end()), next}));
        EXPECT_EQ(recv_datagram(app_, WAIT_MS), msg);
        EXPECT_EQ(recv_datagram(app_, WAIT_MS), camera_msg(7, 0x40));
        EXPECT_EQ(recv_datagram(app_, WAIT_MS), camera_msg(300, 0x80));
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(camera_connected, 1);
    EXPECT_FALSE(new_connection_pending());
}

void note_signal(int) {}

// A signal that lands on the camera thread (a shell tool of the relay
// ending) interrupts its wait; the link must not count that as a failure.
TEST_F(CameraLinkTest, InterruptedWaitsAreNoFailures)
{
    struct sigaction act = {}, old = {};
    act.sa_handler = note_signal;
    sigemptyset(&act.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &act, &old), 0);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const bytes msg = camera_msg(30);
    // Before any data the thread waits for the socket to become readable;
    // after the first message, inside the receive.
    for (int round = 0; round < 2; round++) {
        for (int i = 0; i < 12; i++) {
            pthread_kill(relay_.native_handle(), SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        camera_sends(msg);
        EXPECT_EQ(recv_datagram(app_, WAIT_MS), msg);
    }
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(err, "");
    EXPECT_EQ(out, "");
    EXPECT_EQ(camera_connected, 1);
    EXPECT_FALSE(new_connection_pending());
}

TEST_F(CameraLinkTest, SendingWhileTheLinkDrops)
{
    const bytes from_app = camera_msg(30);
    const bytes from_camera = camera_msg(7, 0x70);
    std::atomic<bool> done{false};
    std::thread usb_side([&] {
        while (!done) {
            int n = send_to_camera(from_app.data(), from_app.size());
            EXPECT_TRUE(n == 30 || n == -1) << n;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (bool reset : {false, true, false, true}) {
        camera_sends(from_camera);
        EXPECT_EQ(recv_datagram(app_, WAIT_MS), from_camera);
        drop_camera(reset);
        accept_camera();
        if (HasFatalFailure())
            break;
    }
    done = true;
    usb_side.join();

    // The current link holds whole messages only, and still carries one.
    EXPECT_EQ(send_to_camera(from_app.data(), from_app.size()), 30);
    bytes got = read_until_quiet(conn_);
    ASSERT_EQ(got.size() % from_app.size(), 0u);
    for (size_t at = 0; at < got.size(); at += from_app.size())
        EXPECT_EQ(bytes(got.begin() + at, got.begin() + at + from_app.size()), from_app);
}

// The camera stops reading: a send gives up within its bound instead of
// holding the application's thread, and the camera never sees a message cut
// in a stream that goes on.
TEST_F(CameraLinkTest, CameraNotReadingNeverCutsTheStream)
{
    int relay_fd = relay_camera_fd();
    ASSERT_GE(relay_fd, 0);
    int small = 4096;
    ASSERT_EQ(setsockopt(relay_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    ASSERT_EQ(setsockopt(conn_, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
    auto message = [](size_t i) { return camera_msg(1000, static_cast<uint8_t>(i)); };
    size_t accepted = 0;
    testing::internal::CaptureStdout();
    for (; accepted < 10000; accepted++) {
        bytes m = message(accepted);
        int n = send_to_camera(m.data(), m.size());
        if (n == -1)
            break;
        ASSERT_EQ(n, 1000);
    }
    testing::internal::GetCapturedStdout();
    ASSERT_LT(accepted, 10000u) << "the camera's side never filled";

    // What the camera reads, and whether that connection then ends.
    bytes got;
    bool ended = false;
    uint8_t buf[4096];
    for (struct pollfd p = {conn_, POLLIN, 0}; !ended && poll(&p, 1, 300) == 1;) {
        ssize_t n = recv(conn_, buf, sizeof(buf), 0);
        ended = n <= 0;
        if (n > 0)
            got.insert(got.end(), buf, buf + n);
    }
    size_t whole = got.size() / 1000;
    EXPECT_EQ(whole, accepted);
    for (size_t i = 0; i < whole; i++)
        ASSERT_EQ(bytes(got.begin() + i * 1000, got.begin() + (i + 1) * 1000), message(i)) << i;
    if (!ended) {
        // Nothing of the refused message went out: the stream is still in step.
        EXPECT_EQ(got.size() % 1000, 0u);
        bytes m = message(0x55);
        EXPECT_EQ(send_to_camera(m.data(), m.size()), 1000);
        EXPECT_EQ(read_until_quiet(conn_), m);
    } else {
        // Part of it went out: that connection ended, and a new one starts in step.
        accept_camera();
        bytes m = message(0x55);
        EXPECT_EQ(send_to_camera(m.data(), m.size()), 1000);
        EXPECT_EQ(read_until_quiet(conn_), m);
    }
}

TEST_F(CameraLinkTest, DatagramsLeaveBesideTheTcpLink)
{
    int rx = udp_bound(CAMERA_IP, CAMERA_UDP_PORT);
    ASSERT_GE(rx, 0) << strerror(errno);
    bytes frame = make_frame({0x0E, 0x01, 0, 0}, 0, 16, 3);
    EXPECT_EQ(send_zrlink_cammsg(frame.data(), frame.size()), static_cast<int>(frame.size()));
    EXPECT_EQ(recv_datagram(rx), frame);
    close(rx);
    EXPECT_EQ(camera_connected, 1);
    EXPECT_TRUE(read_until_quiet(conn_, 0).empty());
}

TEST_F(CameraLinkTest, TcpSocketClosesOnExec)
{
    int relay_fd = relay_camera_fd();
    ASSERT_GE(relay_fd, 0);
    EXPECT_TRUE(close_on_exec(relay_fd));
}

// Runs in a fresh copy of the test program, where the datagram socket does
// not exist yet and no camera thread runs.
[[noreturn]] void first_use_by_many_threads()
{
    constexpr int CALLERS = 8;
    int rx = udp_bound(CAMERA_IP, CAMERA_UDP_PORT);
    std::set<int> before = open_fds();
    const bytes frame = make_frame({0x0E, 0x01, 0, 0}, 0, 16, 10);
    std::atomic<int> ready{0};
    std::atomic<int> sent_whole{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < CALLERS; i++) {
        callers.emplace_back([&] {
            ready++;
            while (ready < CALLERS) {
            }
            if (send_zrlink_cammsg(frame.data(), frame.size()) == static_cast<int>(frame.size()))
                sent_whole++;
        });
    }
    for (std::thread &t : callers)
        t.join();

    std::set<int> added;
    for (int fd : open_fds()) {
        if (!before.count(fd))
            added.insert(fd);
    }
    std::set<uint16_t> ports;
    for (int i = 0; i < CALLERS; i++) {
        struct sockaddr_in from;
        socklen_t len = sizeof(from);
        uint8_t buf[64];
        struct pollfd p = {rx, POLLIN, 0};
        if (poll(&p, 1, WAIT_MS) == 1 &&
            recvfrom(rx, buf, sizeof(buf), 0, reinterpret_cast<struct sockaddr *>(&from), &len) ==
                static_cast<ssize_t>(frame.size()))
            ports.insert(ntohs(from.sin_port));
    }
    bool ok = rx >= 0 && sent_whole == CALLERS && added.size() == 1 &&
              close_on_exec(*added.begin()) && ports.size() == 1;
    if (!ok)
        fprintf(stderr, "whole sends %d, new descriptors %zu, source ports %zu\n",
                sent_whole.load(), added.size(), ports.size());
    _exit(ok ? 0 : 1);
}

TEST(CameraDatagramTest, FirstCallsTogetherCreateOneSocket)
{
    // The fresh process comes from running the test program again, which
    // an emulated program cannot do by itself.
    if (running_under_emulator())
        GTEST_SKIP() << "qemu-user cannot start the test program again";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (!testing::internal::InDeathTestChild()) {
        if (getpid() != 1 || !stand_ins_first_on_path())
            GTEST_SKIP() << "needs the private namespaces of the ground relay's tests";
        ASSERT_EQ(system("ip link set lo up && ip addr replace 192.168.40.10/32 dev lo"), 0);
    }
    EXPECT_EXIT(first_use_by_many_threads(), testing::ExitedWithCode(0), "");
}

} // namespace
