/*
 * Drives the relay's RC uplink handling with hand-built netlink deliveries and checks four things:
 * what reaches the flight controller's end of the board's pseudo-terminal, what is printed and
 * logged, and which link flags are left behind. handle_data_from_nl is fed whole messages
 * directly. rc_uplink_wait reads them from one end of a datagram socket pair, or times out when
 * nothing comes. rc_uplink_thread is only run up to its exit. The fixture raises the shared link
 * globals before each test and zeroes them after, so every test starts with the uplink up unless
 * it lowers them itself.
 */
#include "drone_fixture.h"

#include <functional>
#include <sstream>
#include <string>

#include "bus.h"
#include "gs_link.h"
#include "rc_uplink.h"

namespace {

// The WiFi driver's delivery: a netlink header whose length field is in the
// processor's byte order, the rest of it zero, then the frames.
bytes nl_message(uint32_t nlmsg_len, const bytes &data)
{
    // The header is 16 bytes, so the first frame starts at offset 16; a length of 25 covers
    // exactly one nine-byte frame behind it.
    bytes msg(16, 0);
    memcpy(msg.data(), &nlmsg_len, sizeof(nlmsg_len));
    msg.insert(msg.end(), data.begin(), data.end());
    return msg;
}

bytes head_of(const bytes &b, size_t n)
{
    // n must not exceed b.size(); every caller here passes a prefix length of a longer buffer.
    return bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
}

struct Output {
    std::string out;
    std::string err;
};

Output captured(const std::function<void()> &run)
{
    // Both streams are captured because the relay prints some texts to stdout and sends its log
    // lines, with RELAY_TEST_LOG_PREFIX in front, to stderr.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    run();
    Output o;
    o.out = testing::internal::GetCapturedStdout();
    o.err = testing::internal::GetCapturedStderr();
    return o;
}

// The texts this thread sent to the system log, without its name.
std::vector<std::string> uplink_log(const std::string &err)
{
    const std::string lead = std::string(RELAY_TEST_LOG_PREFIX) + "rc_uplink_thread: ";
    std::vector<std::string> lines;
    std::istringstream in(err);
    // rfind at position 0 is a prefix test, so lines logged by other functions are dropped and
    // only this thread's texts remain, with the lead cut off.
    for (std::string line; std::getline(in, line);)
        if (line.rfind(lead, 0) == 0)
            lines.push_back(line.substr(lead.size()));
    return lines;
}

// Builds the dump the relay logs after an invalid message: a space and two hex digits per byte
// after "Data: ", so {0x11, 0x22} gives "Data:  11 22\n" with two spaces, and an empty dump is
// "Data: \n".
std::string hex_dump(const bytes &b)
{
    std::string text = "Data: ";
    // Holds one space, two digits and the terminating zero.
    char byte[4];
    for (uint8_t v : b) {
        snprintf(byte, sizeof(byte), " %02x", v);
        text += byte;
    }
    return text + "\n";
}

bool is_fc_heartbeat(const bytes &b)
{
    // Magic at byte 0, length field 24, sent by the relay (byte 4) to the controller (byte 5).
    return b.size() == 24 && b[0] == ZRLINK_MAGIC && zrlink_get_len(b.data()) == 24 &&
           b[4] == DEV_DRONE_RELAY && b[5] == DEV_FC;
}

class RcUplinkTest : public DroneTest {
protected:
    void SetUp() override
    {
        DroneTest::SetUp();
        if (IsSkipped())
            return;
        open_board();
        // With RC, UDP and the connection already up and no pairing, a valid message logs nothing
        // and sends no heartbeat, unless a test lowers these flags first.
        set_link(1, 1, 1, 0);
    }

    void TearDown() override
    {
        set_link(0, 0, 0, 0);
        DroneTest::TearDown();
    }

    static void set_link(int rc, int udp, int connected, int pairing)
    {
        rc_uplink_ready = rc;
        udp_uplink_ready = udp;
        gs_connected = connected;
        g_pairing = pairing;
    }

    bytes board() { return read_until_quiet(board_master, 30); }

    // Nine, 20 and 30 bytes long; the netlink lengths below rely on these sizes, for example 16 +
    // 20 + 30 = 66.
    const bytes short9 = make_short({0x11, 0x22, 0x33, 0x44});
    const bytes frame20 = make_frame({0x01, 0x02, 0x03, 0x04}, 0, DEV_RC, DEV_FC, 1);
    const bytes frame30 = make_frame(bytes(14, 0x5A), 0, DEV_RC, DEV_FC, 2);
};

TEST_F(RcUplinkTest, WritesEachFrameThatFullyArrived)
{
    const bytes frame1000 = make_frame(bytes(984, 0x33), 0, DEV_RC, DEV_FC, 3);
    const bytes frame500 = make_frame(bytes(484, 0x44), 0, DEV_RC, DEV_FC, 4);
    // A magic byte followed by a length field of zero: the walk stops there, and the 21 bytes
    // behind it are never taken as frames.
    const bytes zero_length = {ZRLINK_MAGIC, 0x00, 0x00};
    const struct {
        const char *name;
        bytes msg;
        bytes written;
    } cases[] = {
        {"one short frame, nothing behind it", nl_message(25, short9), short9},
        {"two frames, in order", nl_message(66, concat({frame20, frame30})),
         concat({frame20, frame30})},
        {"first frame cut short", nl_message(25, head_of(short9, 5)), {}},
        {"second frame cut short", nl_message(66, concat({frame20, head_of(frame30, 10)})),
         frame20},
        {"netlink length leaving too little for the second",
         nl_message(36, concat({frame20, frame30})), frame20},
        {"frame of length zero", nl_message(60, concat({frame20, zero_length, bytes(21, 0)})),
         frame20},
        {"frame reaching past the receive buffer",
         nl_message(1600, concat({frame1000, frame500, bytes(84, 0)})), frame1000},
    };
    // Traced lengths: 36 is 16 + 20, so it ends right after frame20 and frame30 is not written
    // even though it arrived. 1600 is 16 + 1000 + 500 + 84, yet only frame1000 is expected.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t valid_before = nl_r;
        Output o = captured([&] { handle_data_from_nl(c.msg.data(), c.msg.size()); });
        EXPECT_EQ(board(), c.written);
        // Each of these messages counts once in nl_r as valid, even the one whose only frame was
        // cut short.
        EXPECT_EQ(nl_r, valid_before + 1);
        // The link was already up, so a valid message adds no uplink log line.
        EXPECT_TRUE(uplink_log(o.err).empty()) << o.err;
    }
}

TEST_F(RcUplinkTest, InvalidMessageIsCountedAndDumpedWithinTheReceivedBytes)
{
    // Link down, so the checks below also show that an invalid message brings nothing up.
    set_link(0, 0, 0, 0);
    // Byte 16, the first after the header, is 0x00 where the magic should be. Twelve bytes arrive
    // after the header, but the expected dump covers only nine of them.
    const bytes no_magic = {0x00, 0x40, 0x02, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Announces a frame of 100 bytes, of which five arrived.
    const bytes cut_short = {0x00, 0x00, 0x19, 0xAA, 0xBB};
    const struct {
        const char *name;
        bytes msg;
        bytes dumped;
    } cases[] = {
        {"byte 16 not the magic", nl_message(28, no_magic), head_of(no_magic, 9)},
        {"netlink length below the first frame's", nl_message(19, frame20), frame20},
        {"frame longer than what arrived", nl_message(200, cut_short), cut_short},
        {"netlink header alone", nl_message(16, {}), {}},
    };
    // The error count is a process-wide counter that earlier tests may already have raised. The
    // first case therefore only reads it, and each later case must report exactly one more.
    uint32_t count = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t valid_before = nl_r;
        Output o = captured([&] { handle_data_from_nl(c.msg.data(), c.msg.size()); });
        const std::string lead = "Recv invalid nl packet. Error cnt ";
        ASSERT_EQ(o.out.rfind(lead, 0), 0u) << o.out;
        const uint32_t reported = static_cast<uint32_t>(std::stoul(o.out.substr(lead.size())));
        if (count != 0) {
            EXPECT_EQ(reported, count + 1);
        }
        count = reported;
        const std::string line = lead + std::to_string(count);
        // The text is printed without a trailing newline; the same text is logged with one,
        // followed by the hex dump.
        EXPECT_EQ(o.out, line);
        EXPECT_EQ(o.err, RELAY_TEST_LOG_PREFIX + std::string("rc_uplink_thread: ") + line + "\n" +
                             hex_dump(c.dumped));
        EXPECT_TRUE(board().empty());
        // An invalid message is not counted in nl_r.
        EXPECT_EQ(nl_r, valid_before);
        EXPECT_EQ(rc_uplink_ready, 0);
        EXPECT_EQ(gs_connected, 0);
    }
}

TEST_F(RcUplinkTest, FirstValidMessageBringsTheUplinkUp)
{
    const struct {
        const char *name;
        int rc, connected;
        std::vector<std::string> log;
        bool heartbeat;
        int pairing_after;
    } cases[] = {
        {"disconnected and pairing", 0, 0,
         {"RC uplink data ready!", "Connection with ground station is ready!"}, true, 0},
        {"connected over UDP", 0, 1, {"RC uplink data ready!"}, false, 1},
        {"uplink already up", 1, 1, {}, false, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Pairing is raised each time. Only the case where the connection comes up clears it; the
        // others leave it at 1.
        set_link(c.rc, 0, c.connected, 1);
        const bytes msg = nl_message(25, short9);
        Output o = captured([&] { handle_data_from_nl(msg.data(), msg.size()); });
        EXPECT_EQ(uplink_log(o.err), c.log);
        EXPECT_EQ(rc_uplink_ready, 1);
        EXPECT_EQ(gs_connected, 1);
        EXPECT_EQ(g_pairing, c.pairing_after);
        const bytes written = board();
        // Bringing the connection up sends a heartbeat before the frame is written, so the board
        // sees the 24 heartbeat bytes first and then the nine bytes of short9.
        if (c.heartbeat) {
            // The heartbeat may print a driver complaint between the two texts.
            EXPECT_EQ(o.out.rfind("RC uplink data ready!", 0), 0u) << o.out;
            const std::string last = "Connection with ground station is ready!";
            ASSERT_GE(o.out.size(), last.size());
            EXPECT_EQ(o.out.substr(o.out.size() - last.size()), last);
            ASSERT_GE(written.size(), 24u);
            EXPECT_TRUE(is_fc_heartbeat(head_of(written, 24)));
            EXPECT_EQ(bytes(written.begin() + 24, written.end()), short9);
        } else {
            // No newline follows the text. With the uplink already up, nothing is printed at all.
            EXPECT_EQ(o.out, c.rc ? "" : "RC uplink data ready!");
            EXPECT_EQ(written, short9);
        }
    }
}

class RcUplinkWaitTest : public RcUplinkTest {
protected:
    void SetUp() override
    {
        RcUplinkTest::SetUp();
        if (IsSkipped())
            return;
        // A datagram socket keeps message boundaries, so each send is read by rc_uplink_wait as
        // one netlink message.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
    }

    void TearDown() override
    {
        for (int fd : pair)
            if (fd >= 0)
                close(fd);
        RcUplinkTest::TearDown();
    }

    // pair[0] plays the netlink socket, pair[1] the driver.
    int pair[2] = {-1, -1};
};

TEST_F(RcUplinkWaitTest, ReceivedMessageIsWalkedAndEndsTheIdleCount)
{
    const bytes msg = nl_message(66, concat({frame20, frame30}));
    ASSERT_EQ(send(pair[1], msg.data(), msg.size(), 0), static_cast<ssize_t>(msg.size()));
    // idle starts at 5 to show that a received message resets it to zero.
    struct rc_uplink_watch watch = {5};
    rc_uplink_wait(pair[0], &watch);
    EXPECT_EQ(watch.idle, 0);
    EXPECT_EQ(board(), concat({frame20, frame30}));
}

// Each case waits the full 1.5 s.
TEST_F(RcUplinkWaitTest, SilenceEndsTheUplinkAndCountsIdleWaits)
{
    const struct {
        const char *name;
        int rc, udp, connected;
        int idle_before;
        std::vector<std::string> log;
        bool heartbeat;
        int connected_after, idle_after;
        bool monitor;
    } cases[] = {
        {"UDP uplink still alive", 1, 1, 1, 7, {"RC uplink data timeout!"}, false, 1, 0, false},
        {"both uplinks silent", 1, 0, 1, 3,
         {"RC uplink data timeout!", "Uplink data timeout. Lost connection with ground station!"},
         true, 0, 4, false},
        {"twelfth idle wait", 0, 0, 0, 11, {}, false, 0, 0, true},
    };
    // Traced from the cases: while UDP is alive, idle goes from 7 to 0 and the connection stays.
    // With both uplinks silent, idle goes from 3 to 4, the connection drops and a heartbeat is
    // sent. The twelfth idle wait runs the monitor script and sets idle back to 0.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        set_link(c.rc, c.udp, c.connected, 0);
        struct rc_uplink_watch watch = {c.idle_before};
        Output o = captured([&] { rc_uplink_wait(pair[0], &watch); });
        EXPECT_EQ(uplink_log(o.err), c.log);
        // In every case the timeout leaves the RC flag at 0.
        EXPECT_EQ(rc_uplink_ready, 0);
        EXPECT_EQ(gs_connected, c.connected_after);
        EXPECT_EQ(watch.idle, c.idle_after);
        const bytes written = board();
        EXPECT_EQ(is_fc_heartbeat(written), c.heartbeat);
        if (!c.heartbeat) {
            EXPECT_TRUE(written.empty());
        }
        // A development machine has no monitor script: the shell's complaint
        // about its path shows that it was run.
        EXPECT_EQ(o.err.find("/lib/wifi/wireless_monitor") != std::string::npos, c.monitor)
            << o.err;
    }
}

TEST_F(RcUplinkTest, NoNetlinkUplinkEndsTheProcess)
{
    // No kernel module serves the uplink's protocol on a development machine.
    EXPECT_EXIT(rc_uplink_thread(nullptr), testing::ExitedWithCode(1),
                "rc_uplink_thread: bind NL socket failed!!");
}

} // namespace
