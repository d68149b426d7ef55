#include "drone_fixture.h"

#include <algorithm>
#include <sstream>
#include <string>

#include "gs_link.h"
#include "vision.h"

namespace {

// The system-log lines among captured stderr that begin with head, without the prefix and
// head; the library's own diagnostics and the statistics line are left out.
std::vector<std::string> log_lines(const std::string &captured, const std::string &head)
{
    std::vector<std::string> lines;
    std::istringstream in(captured);
    // Only lines starting with the prefix and head are kept, and both are stripped from them.
    const std::string start = RELAY_TEST_LOG_PREFIX + head;
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, start.size(), start) == 0)
            lines.push_back(line.substr(start.size()));
    return lines;
}

// A frame of total bytes in all.
bytes frame_of(size_t total, uint8_t dst, uint8_t fill)
{
    // total includes the header, so frame_of(100, ...) carries 84 fill bytes.
    return make_frame(bytes(total - ZRLINK_HEAD_LEN, fill), 0, 7, dst);
}

bytes repeated(const bytes &part, int times)
{
    bytes out;
    for (int i = 0; i < times; i++)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

class GsLinkTest : public DroneTest {
protected:
    void SetUp() override
    {
        DroneTest::SetUp();
        if (IsSkipped())
            return;
        open_board();
        ASSERT_EQ(gs_addr_init(), 0);
        ground = udp_bound("192.168.40.100", GS_PORT);
        stranger = udp_bound("127.0.0.1", 0);
        // The relay's socket for these tests; gs_sock points at it, so every test starts from a
        // known socket.
        own_gs_sock = udp_bound("127.0.0.1", 0);
        ASSERT_TRUE(ground >= 0 && stranger >= 0 && own_gs_sock >= 0);
        gs_sock = own_gs_sock;
        // The link flags carry over between tests, so each test starts disconnected.
        gs_connected = 0;
        udp_uplink_ready = 0;
        rc_uplink_ready = 0;
        vision_tx_fail_cnt = 0;
    }

    void TearDown() override
    {
        gs_sock = -1;
        gs_connected = 0;
        udp_uplink_ready = 0;
        rc_uplink_ready = 0;
        for (int fd : {ground, stranger, own_gs_sock})
            if (fd >= 0)
                close(fd);
        DroneTest::TearDown();
    }

    void send_to_relay(const bytes &datagram, int from)
    {
        struct sockaddr_in relay = inet_address("127.0.0.1", local_port(own_gs_sock));
        ASSERT_EQ(sendto(from, datagram.data(), datagram.size(), 0,
                         reinterpret_cast<struct sockaddr *>(&relay), sizeof(relay)),
                  static_cast<ssize_t>(datagram.size()));
    }

    // Sends one datagram to the relay and lets it drain its socket.
    void deliver(const bytes &datagram, int from)
    {
        send_to_relay(datagram, from);
        // Waiting up to a second for the datagram to become readable ensures handle_data_from_gs
        // finds it queued.
        struct pollfd p = {own_gs_sock, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 1000), 1);
        handle_data_from_gs();
    }

    int ground = -1, stranger = -1, own_gs_sock = -1;
};

struct RouteCase {
    const char *name;
    bytes datagram;
    bool from_stranger;
    bytes fc;
    std::vector<bytes> ground;
    std::vector<std::string> log;
    uint32_t counted;
    uint32_t vision_failures;
};

TEST_F(GsLinkTest, RoutesWhatADatagramCarries)
{
    // Destinations as the cases route them: 2, 8 and 15 end up on board_master, 10 is the vision
    // computer, 14 is answered with the version and 16 is the ground relay, which is not
    // forwarded.
    const bytes fc_a = frame_of(100, 2, 0xA1), fc_b = frame_of(100, 2, 0xB2);
    const bytes fc_c = frame_of(100, 2, 0xC3);
    const bytes to_8 = frame_of(100, 8, 0x08), to_15 = frame_of(50, 15, 0x15);
    const bytes long_fc = frame_of(300, 2, 0x3C);
    const bytes vision_100 = frame_of(100, 10, 0x10), vision_300 = frame_of(300, 10, 0x30);
    const bytes to_gs_relay = frame_of(20, 16, 0x16);
    // A long request: none of its bytes may show through the shorter answer.
    const bytes version_query = make_frame(bytes(60, 0xFF), 1, 7, 14, 0x1234);
    // The reply payload is padded to 28 bytes and followed by the 9-character version text, 37
    // bytes in all and 53 with the header.
    bytes version_payload = {0x10, 0xB1, 0, 0, 12, 4, 0, 0, 0x01, 0x00, 0xD9, 0x07};
    version_payload.resize(28, 0);
    for (char c : std::string("R09_RTM_B"))
        version_payload.push_back(static_cast<uint8_t>(c));
    const bytes version_reply = make_frame(version_payload, 2, 14, 7, 0x1234);
    ASSERT_EQ(version_reply.size(), 53u);
    // Bytes that form no frame; a lone 0xFE is also left at the end of one datagram.
    const bytes garbage = {0x00, 0xFE, 0x44, 0x10, 0x33};

    // Three 100-byte frames overflow one batch at 300, and to_8 with long_fc are reported as 400
    // of the 450 read, yet every byte reaches the FC. The four vision frames of the fourth case
    // cost three failed sends, so they leave in batches kept apart from the FC frame.
    const RouteCase cases[] = {
        {"three frames for the FC overflow one batch", concat({fc_a, fc_b, fc_c}), false,
         concat({fc_a, fc_b, fc_c}), {}, {"send buffer overflow 300 total read 300"}, 1, 0},
        {"a frame longer than a batch goes by itself", concat({to_8, long_fc, to_15}), false,
         concat({to_8, long_fc, to_15}), {}, {"send buffer overflow 400 total read 450"}, 1, 0},
        {"frame for the vision computer dropped", vision_100, false, {}, {}, {}, 1, 1},
        {"vision batches apart from the FC's",
         concat({vision_100, fc_a, vision_100, vision_100, vision_300}), false, fc_a, {}, {}, 1,
         3},
        {"version query", version_query, false, {}, {version_reply}, {}, 1, 0},
        {"reply to the ground station whoever asks", version_query, true, {}, {version_reply}, {},
         1, 0},
        {"frame for the ground relay not forwarded", to_gs_relay, false, {}, {}, {}, 1, 0},
        {"garbage between frames", concat({garbage, fc_a, garbage, version_query, {0xFE}}), false,
         fc_a, {version_reply}, {}, 1, 0},
        {"empty datagram", {}, false, {}, {}, {}, 0, 0},
    };
    for (const RouteCase &c : cases) {
        SCOPED_TRACE(c.name);
        vision_tx_fail_cnt = 0;
        const uint32_t received = udp_r;
        testing::internal::CaptureStderr();
        // Every case also checks that the stranger receives nothing, since the version reply goes
        // to the ground address even when the stranger asked.
        deliver(c.datagram, c.from_stranger ? stranger : ground);
        EXPECT_EQ(log_lines(testing::internal::GetCapturedStderr(), "handle_data_from_gs: "),
                  c.log);
        EXPECT_EQ(read_until_quiet(board_master, 30), c.fc);
        EXPECT_EQ(datagrams_until_quiet(ground), c.ground);
        EXPECT_TRUE(datagrams_until_quiet(stranger, 0).empty());
        // One received datagram per case, except the empty one, which is not counted.
        EXPECT_EQ(udp_r - received, c.counted);
        EXPECT_EQ(vision_tx_fail_cnt.load(), c.vision_failures);
    }
}

TEST_F(GsLinkTest, StatisticsLineAtEvery240thUnroutedFrame)
{
    // 18 bytes for the ground relay, which the relay does not forward but counts toward the
    // statistics line.
    const bytes unrouted = frame_of(18, 16, 0x16);
    // The count runs on from earlier tests: first bring it round to a line.
    bool line_seen = false;
    for (int i = 0; i < 240 && !line_seen; i++) {
        testing::internal::CaptureStderr();
        deliver(unrouted, ground);
        line_seen = testing::internal::GetCapturedStderr().find("fl_dr:") != std::string::npos;
    }
    ASSERT_TRUE(line_seen);

    testing::internal::CaptureStderr();
    // 239 more frames in datagrams of 80, 80 and 79, one short of the next line.
    for (int left = 239; left > 0; left -= 80)
        deliver(repeated(unrouted, std::min(left, 80)), ground);
    EXPECT_EQ(count_of(testing::internal::GetCapturedStderr(), "fl_dr:"), 0u);

    std::atomic<uint32_t> *const fields[] = {&nl_r, &udp_r, &udp_w, &tty_r_err,
                                             &tty_w_err, &tty_r, &t2u};
    uint32_t saved[7];
    // The seven counters are set to 101 through 107 so the line's fields are known; each is
    // restored afterwards.
    for (int i = 0; i < 7; i++)
        saved[i] = fields[i]->exchange(static_cast<uint32_t>(101 + i));
    testing::internal::CaptureStderr();
    deliver(unrouted, ground);
    // Only udp_r moves, from 102 to 103, counting the datagram just delivered.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string(RELAY_TEST_LOG_PREFIX) +
                  "fl_dr: nl_r 101 udp_r 103 udp_w 103 tty_r_err 104 tty_w_err 105 tty_r 106 "
                  "t2u 107\n");
    for (int i = 0; i < 7; i++)
        *fields[i] = saved[i];
}

// One wait scenario: the flags and watch it starts from, how many waits it runs, and the flags,
// watch, log and heartbeat expected after the last wait.
struct LinkCase {
    const char *name;
    int connected, udp_ready, rc_ready;
    bool datagram;   // queued before the last wait
    bool bad_socket; // every wait fails
    struct gs_link_watch watch;
    int waits;
    std::vector<std::string> log; // of the last wait; the others log nothing
    int connected_after, udp_ready_after;
    bool heartbeat;
    struct gs_link_watch watch_after;
};

TEST_F(GsLinkTest, LinkStateFollowsTheWaits)
{
    // A datagram connects a link that was silent, and the fourth silent wait drops the UDP uplink,
    // plus the connection unless the netlink uplink is alive. With the closed descriptor, the
    // fifth failing wait logs the count 5.
    const LinkCase cases[] = {
        {"datagram while disconnected", 0, 0, 0, true, false, {2, 3}, 1,
         {"UDP uplink data ready!", "Connection with ground station is ready!"}, 1, 1, true, {0, 0}},
        {"datagram while connected", 1, 1, 0, true, false, {2, 3}, 1, {}, 1, 1, false, {0, 0}},
        {"silence with the netlink uplink alive", 1, 1, 1, false, false, {0, 0}, 4,
         {"UDP uplink timeout while peer connected!"}, 1, 0, false, {0, 0}},
        {"silence on both uplinks", 1, 1, 0, false, false, {0, 0}, 4,
         {"UDP uplink timeout while peer connected!",
          "Uplink data timeout. Lost connection with ground station!"},
         0, 0, true, {0, 0}},
        {"silence while disconnected", 0, 0, 0, false, false, {3, 0}, 1, {}, 0, 0, false, {3, 0}},
        {"failing waits", 1, 1, 0, false, true, {2, 0}, 5,
         {"select failed: " + std::string(strerror(EBADF)) + ", cnt 5"}, 1, 1, false, {2, 0}},
    };
    // Far above what the relay opens meanwhile, so that no descriptor takes its number.
    const int closed = 900;
    // F_GETFD returning -1 shows that 900 is not open, so waits on it fail.
    ASSERT_EQ(fcntl(closed, F_GETFD), -1);
    for (const LinkCase &c : cases) {
        SCOPED_TRACE(c.name);
        gs_sock = c.bad_socket ? closed : own_gs_sock;
        gs_connected = c.connected;
        udp_uplink_ready = c.udp_ready;
        rc_uplink_ready = c.rc_ready;
        struct gs_link_watch watch = c.watch;
        // Stdout is captured only to keep the relay's prints out of the output.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        for (int i = 1; i < c.waits; i++)
            gs_link_wait(&watch);
        EXPECT_TRUE(log_lines(testing::internal::GetCapturedStderr(), "drone_main_loop: ").empty());
        EXPECT_EQ(gs_connected.load(), c.connected);
        EXPECT_EQ(udp_uplink_ready.load(), c.udp_ready);
        // An empty datagram is enough to count as uplink data.
        if (c.datagram)
            send_to_relay({}, ground);
        testing::internal::CaptureStderr();
        gs_link_wait(&watch);
        EXPECT_EQ(log_lines(testing::internal::GetCapturedStderr(), "drone_main_loop: "), c.log);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(gs_connected.load(), c.connected_after);
        EXPECT_EQ(udp_uplink_ready.load(), c.udp_ready_after);
        EXPECT_EQ(watch.silent, c.watch_after.silent);
        EXPECT_EQ(watch.failures, c.watch_after.failures);
        bytes fc = read_until_quiet(board_master, 50);
        // Connecting or losing the link sends a 24-byte frame from the drone relay to the FC, as
        // bytes 4 and 5 show.
        if (c.heartbeat) {
            ASSERT_EQ(fc.size(), 24u);
            EXPECT_EQ(fc[4], DEV_DRONE_RELAY);
            EXPECT_EQ(fc[5], DEV_FC);
        } else {
            EXPECT_TRUE(fc.empty());
        }
    }
    // Restored for later tests, because a case may have left the closed descriptor in gs_sock.
    gs_sock = own_gs_sock;
}

} // namespace
