// The control board's UART as the ground relay reads it: one cycle's bytes
// written to a pseudo-terminal, cut into packets and dispatched.

#include "gs_fixture.h"

#include <chrono>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <thread>

#include "app_link.h"
#include "bus.h"
#include "drone_link.h"
#include "emulated.h"
#include "rc_uart.h"
#include "rc_update.h"

namespace {

constexpr uint8_t DST_FC_PEER = 8, DST_CAMERA = 3, DST_APP = 7, DST_APP_OTHER = 20,
                  DST_RC = 13, DST_RELAY = 16;

// A frame for dst whose payload starts with a marker byte, free of magic bytes.
bytes board_frame(uint8_t dst, uint8_t marker, size_t payload_len = 20)
{
    bytes payload(payload_len, 0x11);
    payload[0] = 0x20;
    payload[1] = marker;
    return make_frame(payload, 0, DST_RC, dst, marker);
}

bytes control_frame(uint8_t kind, uint8_t marker)
{
    return make_short({0x01, 0x02, kind, marker});
}

// An answer of the board's update dialogue (0xC2 to 0xC9).
bytes update_answer(uint8_t msgid)
{
    return make_frame({0x10, msgid, 0, 0, 31}, 2, DST_RC, DST_RELAY);
}

bytes version_answer(uint8_t hi, uint8_t lo)
{
    bytes payload(11, 0);
    payload[0] = 0x10;
    payload[1] = 0xB1;
    payload[9] = hi;
    payload[10] = lo;
    return make_frame(payload, 2, DST_RC, DST_RELAY);
}

class RcUartTest : public GsTest {
protected:
    void SetUp() override
    {
        GsTest::SetUp();
        if (IsSkipped())
            return;
        open_board();
        uart_rx_init(&rx, true);
        g_rc_update = 0;
        g_powermgm = 0;
        drone_connected = 0;
        rc_ver_known = 0;
        g_rc_ver = 0;
    }

    void TearDown() override
    {
        for (int fd : {drone_peer, camera, app, cfpoll_sock})
            if (fd >= 0)
                close(fd);
        if (own_drone_sock >= 0) {
            drone_sock = -1;
            close(own_drone_sock);
        }
        drone_connected = 0;
        GsTest::TearDown();
    }

    // Everything written reaches the relay's side before the cycle reads.
    void board_writes(const bytes &data)
    {
        ASSERT_EQ(write(board_master, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int queued = 0;
        while (ioctl(tty_fd(), FIONREAD, &queued) == 0 && queued < static_cast<int>(data.size()) &&
               std::chrono::steady_clock::now() < deadline)
            usleep(200);
        ASSERT_GE(queued, static_cast<int>(data.size()));
    }

    // One cycle's read at now_us: the packets listed, in order.
    std::vector<bytes> parse(int64_t now_us = 0)
    {
        n = read_parse_zr_packets_fast(&rx, info, now_us);
        std::vector<bytes> out;
        for (int j = 0; j < n; j++)
            out.emplace_back(rx.buf + info[j].offset, rx.buf + info[j].offset + info[j].length);
        return out;
    }

    void dispatch()
    {
        dispatch_rc_packets(&rx, info, n, frame, short_frame, cfpoll_sock);
    }

    // The peers of a cycle: the drone relay, the camera host and the application.
    void open_peers()
    {
        drone_peer = udp_bound("127.0.0.1", 0);
        own_drone_sock = udp_bound("127.0.0.1", 0);
        camera = udp_bound("192.168.40.10", 8888);
        app = udp_bound("127.0.0.1", APP_PORT);
        ASSERT_TRUE(drone_peer >= 0 && own_drone_sock >= 0 && camera >= 0 && app >= 0);
        drone_sock = own_drone_sock;
        struct sockaddr_in peer = inet_address("127.0.0.1", local_port(drone_peer));
        drone_addr_set(&peer);
        drone_connected = 1;
        if (usb_sock == -1) {
            ASSERT_EQ(usb_sock_open(), 0);
        }
        cfpoll_sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(cfpoll_sock, 0);
    }

    struct uart_rx rx;
    packet_info info[PACKETS_INFO_MAX];
    int n = 0;
    uint8_t frame[ZRLINK_MAX_LEN];
    uint8_t short_frame[ZRLINK_MAX_LEN];
    int drone_peer = -1, own_drone_sock = -1, camera = -1, app = -1, cfpoll_sock = -1;
};

TEST_F(RcUartTest, CutsReadsIntoPackets)
{
    const bytes a = board_frame(DST_FC_PEER, 1), b = board_frame(DST_APP, 2, 300);
    const bytes c = control_frame(2, 3);
    bytes damaged = board_frame(DST_FC_PEER, 4);
    damaged.back() ^= 0xFF;
    struct Case {
        const char *name;
        bytes data;
        std::vector<bytes> packets;
        uint32_t errors;
        size_t checksum_failures;
    };
    const Case cases[] = {
        {"frames and a short frame", concat({a, b, c}), {a, b, c}, 0, 0},
        {"garbage before and between", concat({{0x00, 0x13}, a, {0x42}, c}), {a, c}, 0, 0},
        {"a damaged frame is skipped past its magic byte", concat({damaged, a}), {a}, 1, 1},
        // A magic byte whose header cannot start a packet costs only itself.
        {"bad version byte first", concat({{0xFE, 0x05, 0x00}, a}), {a}, 1, 0},
        {"bad version byte after a frame", concat({a, {0xFE, 0x05}, b}), {a, b}, 1, 0},
        // Length 10 in a frame's header: below the shortest frame.
        {"length below the minimum", concat({{0xFE, 0x84, 0x02}, bytes(13, 0), a}), {a}, 1, 0},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        uint32_t errors = rc_uart_err_cnt, valid = g_cnt;
        testing::internal::CaptureStderr();
        board_writes(tc.data);
        std::vector<bytes> got = parse();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, tc.packets);
        EXPECT_EQ(g_cnt - valid, tc.packets.size());
        EXPECT_EQ(rc_uart_err_cnt - errors, tc.errors);
        EXPECT_EQ(count_of(err, "read_parse_zr_packets_fast: UART invalid checksum"),
                  tc.checksum_failures);
    }
}

TEST_F(RcUartTest, EveryPacketOfAReadIsHandedOver)
{
    std::vector<bytes> sent;
    bytes data;
    for (uint8_t k = 0; k < 40; k++) {
        sent.push_back(k % 3 ? board_frame(DST_FC_PEER, k, 10 + k) : control_frame(5, k));
        data = concat({data, sent.back()});
    }
    uint32_t valid = g_cnt;
    testing::internal::CaptureStderr();
    board_writes(data);
    std::vector<bytes> got = parse();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, sent);
    EXPECT_EQ(g_cnt - valid, 40u);
    EXPECT_EQ(count_of(err, "overflow"), 0u) << err;
}

TEST_F(RcUartTest, FrameCutByAPauseIsCompletedOrDroppedOnceStale)
{
    const bytes late = board_frame(DST_FC_PEER, 5, 100), next = board_frame(DST_APP, 6);
    const bytes head(late.begin(), late.begin() + 20), tail(late.begin() + 20, late.end());
    struct Case {
        const char *name;
        int64_t tail_at_us;
        std::vector<bytes> packets;
        uint32_t errors;
    };
    const Case cases[] = {
        {"the rest within the bound", UART_RX_STALE_US - 1, {late, next}, 0},
        {"the rest after the bound", UART_RX_STALE_US, {next}, 1},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        uart_rx_init(&rx, true);
        uint32_t errors = rc_uart_err_cnt;
        board_writes(head);
        EXPECT_TRUE(parse(0).empty());
        // A wake-up without bytes, as when the wait times out.
        EXPECT_TRUE(parse(tc.tail_at_us).empty());
        board_writes(concat({tail, next}));
        EXPECT_EQ(parse(tc.tail_at_us), tc.packets);
        EXPECT_EQ(rc_uart_err_cnt - errors, tc.errors);
    }
}

TEST_F(RcUartTest, RoutesEachDestinationInOneDatagramPerCycleInArrivalOrder)
{
    open_peers();
    const bytes for_drone = board_frame(DST_FC_PEER, 1), for_camera = board_frame(DST_CAMERA, 2);
    const bytes for_app = board_frame(DST_APP, 3), for_app_too = board_frame(DST_APP_OTHER, 4);
    const bytes stray = board_frame(DST_RC, 5);
    board_writes(concat({for_drone, for_camera, for_app, stray, for_app_too}));
    ASSERT_EQ(parse().size(), 5u);
    dispatch();
    EXPECT_EQ(recv_datagram(drone_peer), for_drone);
    EXPECT_EQ(recv_datagram(camera), for_camera);
    EXPECT_EQ(recv_datagram(app), make_zrcg(concat({for_app, for_app_too}), 0));
    for (int fd : {drone_peer, camera, app})
        EXPECT_FALSE(recv_datagram(fd, 50)) << "a second datagram";

    // A batch that would overflow leaves and the next one starts: four
    // 400-byte frames make a datagram of three and one of one.
    std::vector<bytes> frames;
    for (uint8_t k = 6; k < 10; k++)
        frames.push_back(board_frame(DST_FC_PEER, k, 384));
    board_writes(concat({frames[0], frames[1], frames[2], frames[3]}));
    ASSERT_EQ(parse(), frames);
    dispatch();
    EXPECT_EQ(recv_datagram(drone_peer), concat({frames[0], frames[1], frames[2]}));
    EXPECT_EQ(recv_datagram(drone_peer), frames[3]);
}

TEST_F(RcUartTest, ControlFramesGoToTheDriverOnlyWhileTheLinkIsUp)
{
    open_peers();
    const bytes three = concat({control_frame(2, 1), control_frame(2, 2), control_frame(7, 3),
                                control_frame(2, 4)});
    // Without the board's driver every request fails and says so: one line a request.
    for (int connected : {1, 0}) {
        drone_connected = connected;
        board_writes(three);
        ASSERT_EQ(parse().size(), 4u);
        testing::internal::CaptureStdout();
        auto start = std::chrono::steady_clock::now();
        dispatch();
        auto took = std::chrono::steady_clock::now() - start;
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(count_of(out, "send to driver cfpoll error"), connected ? 3u : 0u) << out;
        // The second and third control frames wait 3 ms each, link or not.
        EXPECT_GE(took, std::chrono::milliseconds(6));
        EXPECT_FALSE(recv_datagram(drone_peer, 50)) << "a control frame took the UDP path";
    }
}

TEST_F(RcUartTest, VersionCaptureThenUpdateMode)
{
    open_peers();
    auto deliver = [this](const bytes &f) {
        board_writes(f);
        ASSERT_EQ(parse().size(), 1u);
        dispatch();
    };
    struct Case {
        uint8_t hi, lo;
        uint16_t version;
        uint8_t known;
    };
    for (const Case &tc : {Case{0, 0, 0, 0}, Case{0x01, 0x02, 258, 1}}) {
        deliver(version_answer(tc.hi, tc.lo));
        EXPECT_EQ(g_rc_ver, tc.version);
        EXPECT_EQ(rc_ver_known, tc.known);
        EXPECT_EQ(g_rc_update, 0);
    }
    EXPECT_EQ(count_of(log(), "ubus call fwupd.firmware report_rcver {\"rcver\":258}\n"), 1u)
        << log();
    EXPECT_EQ(count_of(log(), "report_rcver"), 1u);

    // Once the version is known, another version answer (to a query sent
    // meanwhile) or another frame for the relay is no update.
    for (const bytes &f : {version_answer(0x01, 0x02), board_frame(DST_RELAY, 9)}) {
        deliver(f);
        EXPECT_EQ(g_rc_update, 0);
    }
    deliver(update_answer(0xC2));
    EXPECT_EQ(g_rc_update, 1);
    EXPECT_EQ(rc_update_state, 2) << "the answer did not reach the dialogue";
    // While the update runs, its version answer reaches the dialogue too.
    rc_update_state = 10;
    deliver(version_answer(0x01, 0x02));
    EXPECT_EQ(rc_update_state, 1);

    const bytes heartbeat = make_frame({0x0E, 0x04, 0, 0, 1}, 0, DST_RELAY, DST_RC);
    EXPECT_EQ(send_to_rc(heartbeat.data(), static_cast<uint16_t>(heartbeat.size())),
              static_cast<int>(heartbeat.size()));
    EXPECT_TRUE(read_until_quiet(board_master, 50).empty()) << "written during an update";
    g_rc_update = 0;
    rc_update_state = 11;
    EXPECT_EQ(send_to_rc(heartbeat.data(), static_cast<uint16_t>(heartbeat.size())),
              static_cast<int>(heartbeat.size()));
    EXPECT_EQ(read_until_quiet(board_master), heartbeat);
    EXPECT_EQ(send_to_rc(nullptr, 4), -1);
    EXPECT_EQ(send_to_rc(heartbeat.data(), 0), -1);
}

// Everything the process prints from the moment of the call, unbuffered.
int capture_stdout_pipe()
{
    int out[2];
    if (pipe(out) != 0 || dup2(out[1], STDOUT_FILENO) < 0)
        return -1;
    setvbuf(stdout, nullptr, _IONBF, 0);
    return out[0];
}

bool wait_until(const std::function<bool()> &cond, int out_fd, std::string *seen)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        bytes more = read_until_quiet(out_fd, 20);
        seen->append(more.begin(), more.end());
    }
    return true;
}

// Runs in a child process of its own, since the reading loop never returns:
// exit status 0 when each request starts the update thread exactly once.
void update_requests_start_one_thread_each(int board_master)
{
    if (unshare(CLONE_NEWNS) != 0 || !mount_private_tmp())
        _exit(2);
    int out = capture_stdout_pipe();
    if (out < 0)
        _exit(3);
    rc_ver_known = 1;
    g_rc_update = 0;
    std::thread(rc_data_loop).detach();
    const bytes request = update_answer(0xC2);
    const std::string started = "enter rc update thread ";
    std::string seen;
    // The loop discards what is queued when it starts: ask until it listens.
    bool first = wait_until([&] {
        if (count_of(seen, started) > 0)
            return true;
        return write(board_master, request.data(), request.size()) > 0 && false;
    }, out, &seen);
    auto idle = [] { return g_rc_update == 0 && rc_update_thread_running == 0; };
    if (!first || !wait_until(idle, out, &seen))
        _exit(4);
    size_t before = count_of(seen, started);
    if (write(board_master, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
        _exit(5);
    auto second = [&] { return count_of(seen, started) > before; };
    if (!wait_until(second, out, &seen) || !wait_until(idle, out, &seen))
        _exit(6);
    read_until_quiet(out, 200);
    // Without a package each thread gives up at once and leaves update mode.
    bool once_each = count_of(seen, started) == before + 1 &&
                     count_of(seen, started + "Open rc fw error!") == count_of(seen, started);
    _exit(once_each ? 0 : 7);
}

// The update thread's tests fork a test process in which earlier tests left
// threads; qemu-user does not survive that fork. Nothing in them depends on
// byte order.
TEST_F(RcUartTest, EachUpdateRequestStartsTheUpdateThreadOnce)
{
    if (running_under_emulator())
        GTEST_SKIP() << "qemu-user cannot fork a threaded test process";
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(update_requests_start_one_thread_each(board_master), testing::ExitedWithCode(0), "");
}

// Runs in a child process of its own, like the test above: exit status 0
// when a start of the update thread that fails is retried, and the thread
// runs once threads can be created again.
void failed_update_start_is_retried()
{
    if (unshare(CLONE_NEWNS) != 0 || !mount_private_tmp())
        _exit(2);
    int out = capture_stdout_pipe();
    if (out < 0)
        _exit(3);
    rc_ver_known = 1;
    g_rc_update = 0;
    std::thread(rc_data_loop).detach();
    // As a user without room for one more task, no thread can be created.
    struct rlimit tasks;
    if (getrlimit(RLIMIT_NPROC, &tasks) != 0)
        _exit(4);
    struct rlimit none = {0, tasks.rlim_max};
    if (setrlimit(RLIMIT_NPROC, &none) != 0 || setresuid(65534, 65534, 65534) != 0)
        _exit(5);
    g_rc_update = 1;
    const std::string started = "enter rc update thread ", ran = "Open rc fw error!";
    std::string seen;
    if (!wait_until([&] { return count_of(seen, started) >= 2; }, out, &seen))
        _exit(6);
    if (g_rc_update != 1 || count_of(seen, ran) != 0)
        _exit(7);
    struct rlimit again = {tasks.rlim_max, tasks.rlim_max};
    if (setrlimit(RLIMIT_NPROC, &again) != 0)
        _exit(8);
    auto done = [&] { return count_of(seen, ran) == 1 && g_rc_update == 0 && rc_update_thread_running == 0; };
    _exit(wait_until(done, out, &seen) ? 0 : 9);
}

TEST_F(RcUartTest, FailedStartOfTheUpdateThreadIsRetried)
{
    if (running_under_emulator())
        GTEST_SKIP() << "qemu-user cannot fork a threaded test process";
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(failed_update_start_is_retried(), testing::ExitedWithCode(0),
                "rc_data_loop: app thread create failed: ");
}

} // namespace
