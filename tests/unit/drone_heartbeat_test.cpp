// The drone relay's heartbeat to the flight controller, read at the FC's end
// of a pseudo-terminal.

#include "drone_fixture.h"

#include "bus.h"
#include "byteorder.h"
#include "emulated.h"
#include "gs_link.h"
#include "heartbeat.h"
#include "wireless.h"

namespace {

constexpr size_t FC_HB_LEN = 24;
constexpr size_t FLAGS_AT = ZRLINK_HEAD_LEN + 4;
constexpr size_t CHANNEL_AT = ZRLINK_HEAD_LEN + 6;
constexpr size_t LPR_AT = ZRLINK_HEAD_LEN + 7;
constexpr uint8_t CONNECTED_BIT = 0x01;
constexpr uint8_t PAIRING_BIT = 0x08;
constexpr int PAIRING_LIMIT = 120;

bytes heartbeat_at(int fc)
{
    EXPECT_EQ(send_heartbeat_to_fc(), static_cast<int>(FC_HB_LEN));
    return read_exact(fc, FC_HB_LEN);
}

// The flags every heartbeat reads, cleared for the test and put back after it.
class HeartbeatFlags {
public:
    HeartbeatFlags()
        : connected_(gs_connected), powermgm_(g_powermgm), prepare_(g_pairing_prepare),
          pairing_(g_pairing), k19fb_(g_K19FB_enable)
    {
        set(0, 0, 0, 0, 0);
    }
    ~HeartbeatFlags() { set(connected_, powermgm_, prepare_, pairing_, k19fb_); }
    static void set(int connected, int powermgm, int prepare, int pairing, int k19fb)
    {
        gs_connected = connected;
        g_powermgm = powermgm;
        g_pairing_prepare = prepare;
        g_pairing = pairing;
        g_K19FB_enable = k19fb;
    }

private:
    int connected_, powermgm_, prepare_, pairing_, k19fb_;
};

class FcHeartbeatTest : public DroneTest {
protected:
    void SetUp() override
    {
        DroneTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        open_board();
        // A socket without the WiFi driver behind it: the parameter read fails.
        relay = udp_bound("192.168.40.10", 0);
        ASSERT_GE(relay, 0) << strerror(errno);
        saved_gs_sock = gs_sock.exchange(relay);
        testing::internal::CaptureStdout();
        capturing = true;
    }

    void TearDown() override
    {
        if (capturing)
            testing::internal::GetCapturedStdout();
        if (relay >= 0) {
            gs_sock = saved_gs_sock;
            close(relay);
        }
        DroneTest::TearDown();
    }

    // What the relay printed since the last call.
    std::string printed()
    {
        std::string out = testing::internal::GetCapturedStdout();
        testing::internal::CaptureStdout();
        return out;
    }

    bytes heartbeat() { return heartbeat_at(board_master); }

    // Heartbeats until one has ended the pairing: how many it took, and how
    // many of them reported it.
    std::pair<int, int> heartbeats_until_pairing_ends()
    {
        int reported = 0;
        for (int n = 1; n <= 300; n++) {
            bytes hb = heartbeat();
            if (hb.size() == FC_HB_LEN && (hb[FLAGS_AT] & PAIRING_BIT))
                reported++;
            if (g_pairing == 0)
                return {n, reported};
        }
        return {-1, reported};
    }

    HeartbeatFlags flags;
    int relay = -1, saved_gs_sock = -1;
    bool capturing = false;
};

// First of its suite: it leaves the pairing count at zero for the tests below.
TEST_F(FcHeartbeatTest, PairingEndsAfter120Heartbeats)
{
    // The transmit power is asked on every heartbeat: a quick stand-in keeps this test short.
    ASSERT_TRUE(fake_tool("iwconfig", "echo '          Bit Rate:0 kb/s   Tx-Power=15 dBm'"));
    // Whatever count earlier tests left runs out first; the limit then clears it.
    g_pairing = 1;
    heartbeats_until_pairing_ends();
    ASSERT_EQ(g_pairing, 0);

    g_pairing = 1;
    EXPECT_EQ(heartbeats_until_pairing_ends(), std::make_pair(PAIRING_LIMIT, PAIRING_LIMIT - 1));

    // A pairing stopped another way leaves its count to the next one.
    g_pairing = 1;
    for (int i = 0; i < 100; i++)
        heartbeat();
    g_pairing = 0;
    for (int i = 0; i < 3; i++)
        heartbeat();
    g_pairing = 1;
    EXPECT_EQ(heartbeats_until_pairing_ends(), std::make_pair(20, 19));
}

TEST_F(FcHeartbeatTest, FlagsByte)
{
    struct Case {
        int connected, powermgm, prepare, pairing, k19fb;
        const char *txpower;
        uint8_t flags;
    };
    const Case cases[] = {
        {1, 1, 0, 0, 0, "27", 0x13},
        {0, 0, 1, 1, 0, "15", 0x0C},
        // A connected drone is never pairing: both requests are dropped before they are sent.
        {1, 0, 1, 1, 0, "15", 0x01},
        {0, 0, 0, 0, 1, "15", 0x80},
        {0, 1, 1, 0, 1, "27", 0x96},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << int(c.flags));
        HeartbeatFlags::set(c.connected, c.powermgm, c.prepare, c.pairing, c.k19fb);
        write_file(state_path(), std::string("txpower=") + c.txpower + "\n");
        bytes hb = heartbeat();
        ASSERT_EQ(hb.size(), FC_HB_LEN);
        EXPECT_EQ(hb[FLAGS_AT], c.flags);
        EXPECT_EQ(g_pairing_prepare, c.connected ? 0 : c.prepare);
        EXPECT_EQ(g_pairing, c.connected ? 0 : c.pairing);
    }
}

TEST_F(FcHeartbeatTest, FrameToFlightController)
{
    bytes first = heartbeat();
    bytes second = heartbeat();
    // Both radio figures come from the same queries the heartbeat makes; the
    // channel is cached by then, so asking again gives what was sent.
    uint8_t level = static_cast<uint8_t>(wireless_get_link_level());
    uint8_t channel = static_cast<uint8_t>(wireless_get_channel());
    const bytes payload = {0x0E, 0x04, 0x01, 0x00, 0x00, level, channel, 0x00};
    EXPECT_EQ(first, make_frame(payload, 0, DEV_DRONE_RELAY, DEV_FC, seq_of(first)));
    EXPECT_EQ(second, make_frame(payload, 0, DEV_DRONE_RELAY, DEV_FC, seq_of(first) + 1));
}

TEST_F(FcHeartbeatTest, FailedParameterReadSendsZero)
{
    cfp_send_lpr = 0x5A;
    bytes hb = heartbeat();
    ASSERT_EQ(hb.size(), FC_HB_LEN);
    EXPECT_EQ(hb[LPR_AT], 0);
    EXPECT_EQ(cfp_send_lpr, 0);
    EXPECT_EQ(printed(), "error ATH_PARAM_CFP_SEND_LPR\n");
}

TEST_F(FcHeartbeatTest, SentOnEvenTicks)
{
    hb_tick = 0;
    heartbeat_tick();
    // Only a heartbeat of the second tick can report the connection.
    gs_connected = 1;
    heartbeat_tick();
    bytes sent = read_until_quiet(board_master, 200);
    ASSERT_EQ(sent.size(), FC_HB_LEN);
    EXPECT_EQ(sent[FLAGS_AT] & CONNECTED_BIT, CONNECTED_BIT);
    EXPECT_EQ(hb_tick, 2u);
}

// Runs in a fresh copy of the test program, where neither the heartbeat nor
// the wireless queries have cached a channel yet.
[[noreturn]] void channel_from_fresh_process()
{
    const std::string state = getenv("ZR_SIM_STATE"), calls = getenv("ZR_SIM_LOG");
    int fc = posix_openpt(O_RDWR | O_NOCTTY);
    bool ok = fc >= 0 && grantpt(fc) == 0 && unlockpt(fc) == 0 &&
              tty_init_path(ptsname(fc), 921600) >= 0;
    std::vector<int> channels;
    // Not associated: nothing to keep, so the next heartbeat asks again.
    for (const char *radio : {"associated=0\n", "freq=5.785\n", "freq=5.745\n"}) {
        write_file(state, radio);
        bytes hb = heartbeat_at(fc);
        channels.push_back(hb.size() == FC_HB_LEN ? hb[CHANNEL_AT] : -1);
    }
    // One query of the transmit power per heartbeat, one of the channel in each of the first two.
    size_t queries = count_of(read_file(calls), "iwconfig ath0\n");
    ok = ok && channels == std::vector<int>{0, 157, 157} && queries == 5;
    if (!ok)
        fprintf(stderr, "channels %d %d %d, iwconfig queries %zu\n", channels[0], channels[1],
                channels[2], queries);
    _exit(ok ? 0 : 1);
}

TEST(FcHeartbeatChannel, AskedUntilTheRadioReportsOne)
{
    // The fresh process comes from running the test program again, which
    // an emulated program cannot do by itself.
    if (running_under_emulator())
        GTEST_SKIP() << "qemu-user cannot start the test program again";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string dir;
    if (!testing::internal::InDeathTestChild()) {
        if (getpid() != 1 || !stand_ins_first_on_path())
            GTEST_SKIP() << "needs the private namespaces of the drone relay's tests";
        char tmpl[] = "/tmp/zr-drone-channel.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        setenv("ZR_SIM_STATE", (dir + "/state").c_str(), 1);
        setenv("ZR_SIM_LOG", (dir + "/log").c_str(), 1);
    }
    EXPECT_EXIT(channel_from_fresh_process(), testing::ExitedWithCode(0), "");
    unsetenv("ZR_SIM_STATE");
    unsetenv("ZR_SIM_LOG");
    std::filesystem::remove_all(dir);
}

} // namespace
