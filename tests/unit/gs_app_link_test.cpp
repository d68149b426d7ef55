/*
 * Exercises the relay's application link: routing datagrams from the application to the board, the
 * drone, the camera and the local command handler, wrapping outgoing messages, and how send_to_usb
 * handles a busy mutex, failing sockets and bad arguments. The fixture binds loopback sockets for
 * the drone peer and the camera host, points the drone link at the peer and marks it connected, so
 * every route has a receiver the test can read. Each routing case delivers one datagram, then
 * drains every sink until it goes quiet and compares what each received. Tests that swap usb_sock
 * or hold usb_mutex restore them before finishing, since later tests share those globals.
 */
#include "gs_fixture.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "app_link.h"
#include "bus.h"
#include "drone_link.h"

namespace {

// The line send_to_usb prints for a failed sendto: the errno text and number, then how many sends
// in a row have failed.
std::string send_failure_line(int err, unsigned count)
{
    return "send_to_usb: sendto failed: " + std::string(strerror(err)) + " " +
           std::to_string(err) + ". Err_cnt " + std::to_string(count) + "\n";
}

class AppLinkTest : public GsAppTest {
protected:
    void SetUp() override
    {
        GsAppTest::SetUp();
        if (IsSkipped())
            return;
        open_board();
        g_rc_update = 0;
        drone_peer = udp_bound("127.0.0.1", 0);
        own_drone_sock = udp_bound("127.0.0.1", 0);
        camera = udp_bound("192.168.40.10", 8888);
        ASSERT_TRUE(drone_peer >= 0 && own_drone_sock >= 0 && camera >= 0);
        drone_sock = own_drone_sock;
        struct sockaddr_in peer = inet_address("127.0.0.1", local_port(drone_peer));
        // drone_peer has an ephemeral port, so its actual port is looked up to aim the drone link
        // at it.
        drone_addr_set(&peer);
        drone_connected = 1;
    }

    void TearDown() override
    {
        drone_connected = 0;
        if (own_drone_sock >= 0) {
            // drone_sock is cleared before its descriptor is closed, so it never names a closed or
            // reused descriptor.
            drone_sock = -1;
            close(own_drone_sock);
        }
        for (int fd : {drone_peer, camera})
            if (fd >= 0)
                close(fd);
        GsAppTest::TearDown();
    }

    int drone_peer = -1, own_drone_sock = -1, camera = -1;
};

// What each sink should receive: the bytes written to the board, and the datagrams at the drone
// peer, the camera and the application.
struct WalkCase {
    const char *name;
    bytes datagram;
    bytes board;
    std::vector<bytes> drone;
    std::vector<bytes> camera;
    std::vector<bytes> app;
};

TEST_F(AppLinkTest, RoutesWhatADatagramCarries)
{
    const bytes to_board = make_frame({0x01, 0x02, 0xA1}, 0, 7, 13, 1);
    const bytes to_board_nested = make_frame({0x01, 0x02, 0xB2}, 0, 7, 13, 2);
    const bytes to_fc = make_frame({0x05, 0x06, 1, 2, 3}, 0, 7, 8, 3);
    const bytes to_22 = make_frame({0x07, 0x08}, 0, 7, 22, 4);
    const bytes wide_to_22 = make_frame(bytes(40, 0xFF), 0, 7, 22, 5);
    const bytes to_cam3 = make_frame({0x0A, 0x01}, 0, 7, 3, 6);
    const bytes to_cam10 = make_frame({0x0A, 0x02}, 0, 7, 10, 7);
    const bytes to_cam4 = make_frame({0x0A, 0x03}, 0, 7, 4, 8);
    bytes damaged = to_board;
    // Flipping the last byte's low bit makes the frame fail validation, so the walk must skip it.
    damaged.back() ^= 0x01;
    const bytes unknown_cmd = make_frame({0x10, 0x05, 0x5A, 0x7C}, 0, 7, 16, 0x0102);
    const bytes unknown_answer = make_frame({}, 0, 16, 7, 0x0102);
    const bytes mac_read = make_frame({0x10, 0x08}, 0, 7, 16, 9);
    const bytes mac_answer =
        make_frame({0x10, 0x08, 0, 0, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 1}, 0, 16, 7, 9);
    // Correct sums; the first is too short to be a message, the second runs past the datagram.
    const bytes length_3 = {0xAE, 0x31, 0x00, 0x00, 0xDF};
    // The length is the high nibble of the second byte plus the third byte times 16: 0x31 gives 3,
    // and 0x81 with 0x0C gives 8 + 192 = 200.
    const bytes length_200 = {0xAE, 0x81, 0x0C, 0x05, 0x40};

    // Destination 13 goes to the board, 8 and 22 to the drone, and 3, 4 and 10 to the camera, one
    // datagram each. Destination 16 goes to the command handler, whose answer goes to the
    // application. Drone frames are batched into one datagram until a command comes between them.
    // A damaged frame, or a message wrapped by make_zrcg with 5, is dropped without losing what
    // follows. In the MAC case the status comes back zero, not 0xFF left from the 40-byte frame
    // before it.
    const WalkCase cases[] = {
        {"garbage before a message", concat({{0x00, 0xAE, 0x51}, make_zrcg(to_board, 0)}),
         to_board, {}, {}, {}},
        {"header of length 3", concat({length_3, make_zrcg(to_board, 0)}), to_board, {}, {}, {}},
        {"header running past the end", concat({length_200, make_zrcg(to_board, 0)}), to_board,
         {}, {}, {}},
        {"board at once, the rest in one datagram",
         make_zrcg(concat({to_fc, to_board, to_22}), 0), to_board, {concat({to_fc, to_22})}, {},
         {}},
        {"camera devices", make_zrcg(concat({to_cam3, to_cam10, to_cam4}), 0), {}, {},
         {to_cam3, to_cam10, to_cam4}, {}},
        {"damaged frame skipped", make_zrcg(concat({damaged, to_fc}), 0), {}, {to_fc}, {}, {}},
        {"camera message passed over whole",
         concat({make_zrcg(to_board, 0), make_zrcg(make_zrcg(to_board_nested, 0), 5),
                 make_zrcg(to_fc, 0)}),
         to_board, {to_fc}, {}, {}},
        // The drone's frames before a command leave before it is handled,
        // and the frames behind it are delivered too.
        {"frames behind a command", make_zrcg(concat({unknown_cmd, to_fc}), 0), {}, {to_fc}, {},
         {unknown_answer}},
        {"command sees none of an earlier frame",
         make_zrcg(concat({wide_to_22, mac_read, to_fc}), 0), {}, {wide_to_22, to_fc}, {},
         {mac_answer}},
        {"two commands among frames for everyone",
         make_zrcg(concat({to_fc, unknown_cmd, to_board, to_22, to_cam3, mac_read, to_fc}), 0),
         to_board, {to_fc, to_22, to_fc}, {to_cam3}, {unknown_answer, mac_answer}},
    };
    for (const WalkCase &c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        // Standard output is captured only to silence what the relay prints while routing.
        deliver(c.datagram);
        testing::internal::GetCapturedStdout();
        // Each sink is read until 30 ms pass without data, so a missing or extra delivery shows as
        // a mismatch rather than a hang.
        EXPECT_EQ(read_until_quiet(board_master, 30), c.board);
        EXPECT_EQ(datagrams_until_quiet(drone_peer), c.drone);
        EXPECT_EQ(datagrams_until_quiet(camera), c.camera);
        std::vector<bytes> answers;
        while (std::optional<bytes> frame = next_app_frame(30))
            answers.push_back(*frame);
        EXPECT_EQ(answers, c.app);
    }
}

TEST_F(AppLinkTest, SendZrcgMsgWrapsUpTo1419Bytes)
{
    // Payload bytes count up modulo 256, so any shift or truncation changes the comparison.
    bytes payload(1420);
    for (size_t i = 0; i < payload.size(); i++)
        payload[i] = static_cast<uint8_t>(i);
    const struct {
        uint16_t len;
        bool sent;
    } cases[] = {{1419, true}, {1, true}, {1420, false}, {0, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        send_zrcg_msg(payload.data(), c.len, 0);
        // Expected sends get a second to arrive; refused ones are judged by 50 ms of silence.
        std::optional<bytes> msg = recv_datagram(app, c.sent ? 1000 : 50);
        if (!c.sent) {
            EXPECT_FALSE(msg);
            continue;
        }
        ASSERT_TRUE(msg);
        EXPECT_EQ(msg->size(), c.len + 5u);
        EXPECT_EQ(*msg, make_zrcg(bytes(payload.begin(), payload.begin() + c.len), 0));
    }
}

TEST_F(AppLinkTest, BusyMutexDropsTheMessage)
{
    const uint8_t byte = 0x42;
    // The retry number in the log stops at 3 even when 9 are asked. Asking for 3 or more makes the
    // call wait at least 3 ms before giving up, while 0 fails at once. The lock-failure count
    // rises by one per call and the send count stays put.
    const struct {
        int retries;
        int min_wait_ms;
        int shown;
    } cases[] = {{0, 0, 0}, {3, 3, 3}, {9, 3, 3}};
    // Only EXPECTs while the lock is held: the mutex must be released for the other tests.
    ASSERT_EQ(pthread_mutex_lock(&usb_mutex), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.retries);
        // Both counters are read before each call, since they persist across cases and tests.
        uint32_t fails = usb_lock_fail_cnt;
        uint32_t sent = usb_tx_cnt;
        testing::internal::CaptureStderr();
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(send_to_usb(&byte, 1, c.retries), -1);
        auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string(RELAY_TEST_LOG_PREFIX) + "send_to_usb: mutex lock failed: " +
                      strerror(EBUSY) + " Retry " + std::to_string(c.shown) + " Cnt " + std::to_string(fails + 1) + " Send cnt " +
                      std::to_string(sent) + "\n");
        EXPECT_GE(waited, std::chrono::milliseconds(c.min_wait_ms));
    }
    pthread_mutex_unlock(&usb_mutex);
    // Dropped messages were not queued: after the unlock nothing arrives until a new send.
    EXPECT_FALSE(recv_datagram(app, 50));
    EXPECT_EQ(send_to_usb(&byte, 1, 0), 1);
    EXPECT_EQ(recv_datagram(app), bytes{byte});
}

// Senders that meet while each send takes microseconds: each waits its
// turn and none loses its message.
TEST_F(AppLinkTest, SendersThatMeetAllGetThrough)
{
    constexpr int PER_SENDER = 200;
    std::atomic<bool> go{false};
    std::atomic<int> failed{0};
    // Even with zero retries, a sender that meets the other must wait rather than fail, so the
    // lock-failure counter must not move.
    uint32_t lock_fails = usb_lock_fail_cnt;
    auto sender = [&](uint8_t byte) {
        // Both threads spin until go is set, so their sends overlap.
        while (!go.load())
            std::this_thread::yield();
        for (int i = 0; i < PER_SENDER; i++)
            if (send_to_usb(&byte, 1, 0) != 1)
                failed++;
    };
    std::thread a(sender, 0xA1);
    std::thread b(sender, 0xB2);
    go = true;
    a.join();
    b.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(usb_lock_fail_cnt, lock_fails);
}

TEST_F(AppLinkTest, FailedSendsGoToTheSystemLogFromTheTenthInARow)
{
    const uint8_t byte = 0x42;
    // A first successful send resets the run of failures, so the count in the lines below starts
    // at 1.
    ASSERT_EQ(send_to_usb(&byte, 1, 0), 1);
    // sendto with an IPv4 address fails on a local datagram socket.
    int local = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(local, 0);
    // exchange installs the AF_UNIX socket and returns the real one for restoring.
    const int saved = usb_sock.exchange(local);
    std::string expected;
    testing::internal::CaptureStderr();
    for (unsigned n = 1; n <= 12; n++) {
        EXPECT_EQ(send_to_usb(&byte, 1, 0), -1);
        // The first nine failures print plain lines; from the tenth on each line carries
        // RELAY_TEST_LOG_PREFIX.
        expected += (n < 10 ? "" : RELAY_TEST_LOG_PREFIX) + send_failure_line(EINVAL, n);
    }
    usb_sock = saved;
    // One success resets the run: the next failure is numbered 1 again and printed plainly.
    EXPECT_EQ(send_to_usb(&byte, 1, 0), 1);
    usb_sock = local;
    EXPECT_EQ(send_to_usb(&byte, 1, 0), -1);
    expected += send_failure_line(EINVAL, 1);
    usb_sock = saved;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
    close(local);
}

TEST_F(AppLinkTest, SendsWithoutBytesOrSocketFail)
{
    const uint8_t byte = 0x42;
    ASSERT_EQ(send_to_usb(&byte, 1, 0), 1);
    testing::internal::CaptureStderr();
    // Null data and zero length fail without printing and without counting, so the only line is
    // the EBADF one for the socket set to -1, numbered 1.
    EXPECT_EQ(send_to_usb(nullptr, 1, 0), -1);
    EXPECT_EQ(send_to_usb(&byte, 0, 0), -1);
    const int saved = usb_sock.exchange(-1);
    EXPECT_EQ(send_to_usb(&byte, 1, 0), -1);
    usb_sock = saved;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), send_failure_line(EBADF, 1));
}

} // namespace
