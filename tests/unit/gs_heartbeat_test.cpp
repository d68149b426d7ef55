/*
 * Drives the ground relay's heartbeat builders against a pseudo-terminal standing in for the
 * control board and a UDP socket standing in for the application. HeartbeatFlags saves the global
 * link flags, clears them for one test and restores them on destruction, so each case sets the
 * exact state it checks. The content tests call the status-word and flags-byte helpers directly.
 * The fixture tests read whole frames back and check their bytes, the pairing countdown, the tick
 * schedule and the sequence numbers. Sequence numbers and the pairing count persist across tests,
 * so expectations are relative to a frame read first.
 */
#include "gs_fixture.h"

#include "app_link.h"
#include "bus.h"
#include "byteorder.h"
#include "camera_link.h"
#include "drone_link.h"
#include "heartbeat.h"
#include "wireless.h"

namespace {

// Whole board heartbeat frame; every read of the board's end takes exactly this many bytes.
constexpr size_t RC_HB_LEN = 21;
constexpr size_t APP_HB_LEN = 27;
// The flags byte is the fifth payload byte, after 0x0E, 0x04 and two zero bytes.
constexpr size_t RC_HB_FLAGS_AT = ZRLINK_HEAD_LEN + 4;
constexpr uint8_t PAIRING_BIT = 0x08;

// The flags every heartbeat reads, cleared for the test and put back after it.
class HeartbeatFlags {
public:
    // g_rc_update is cleared here but not by set(), because it blocks writes to the board rather
    // than feeding the flags.
    HeartbeatFlags()
        : drone_(drone_connected), powermgm_(g_powermgm), prepare_(g_pairing_prepare),
          pairing_(g_pairing), camera_(camera_connected), update_(g_rc_update)
    {
        set(0, 0, 0, 0, 0);
        g_rc_update = 0;
    }
    ~HeartbeatFlags()
    {
        set(drone_, powermgm_, prepare_, pairing_, camera_);
        g_rc_update = update_;
    }
    static void set(int drone, int powermgm, int prepare, int pairing, int camera)
    {
        drone_connected = drone;
        g_powermgm = powermgm;
        g_pairing_prepare = prepare;
        g_pairing = pairing;
        camera_connected = camera;
    }

private:
    int drone_, powermgm_, prepare_, pairing_, camera_;
    uint8_t update_;
};

struct StatusCase {
    int drone, powermgm, camera, rssi;
    uint16_t status;
};

TEST(HeartbeatContent, ApplicationStatusWord)
{
    // Traced from the table: rssi sets a band nibble (1 below 10, 2 from 10 to 24, 3 from 25) and
    // its low eight bits shifted left by three. For example, 25 gives 0x3000 + 0xC8 = 0x30C8.
    // Drone plus camera add 0x05 and powermgm adds 0x02, while pairing, held at 1 throughout, adds
    // nothing.
    const StatusCase cases[] = {
        {1, 0, 1, 30, 0x30F5},
        {0, 0, 0, 0, 0x1000},
        {0, 0, 0, 9, 0x1048},
        {0, 0, 0, 10, 0x2050},
        {0, 0, 0, 24, 0x20C0},
        {0, 0, 0, 25, 0x30C8},
        {0, 1, 0, 99, 0x331A},
        // Only the low eight bits count: nothing spills into bit 11.
        {0, 0, 0, 0x100 + 30, 0x30F0},
    };
    HeartbeatFlags flags;
    for (const StatusCase &c : cases) {
        HeartbeatFlags::set(c.drone, c.powermgm, 0, 1, c.camera);
        EXPECT_EQ(app_heartbeat_status(c.rssi), c.status) << "rssi " << c.rssi;
    }
}

struct FlagsCase {
    int drone, powermgm, prepare, pairing;
    uint8_t flags;
};

TEST(HeartbeatContent, BoardFlagsByte)
{
    // The table gives drone 0x01, powermgm 0x02, prepare 0x04 and pairing 0x08, so all four give
    // 0x0F.
    const FlagsCase cases[] = {
        {1, 0, 1, 0, 0x05},
        {0, 0, 0, 0, 0x00},
        {0, 1, 0, 1, 0x0A},
        {1, 1, 1, 1, 0x0F},
    };
    HeartbeatFlags flags;
    for (const FlagsCase &c : cases) {
        HeartbeatFlags::set(c.drone, c.powermgm, c.prepare, c.pairing, 1);
        EXPECT_EQ(rc_heartbeat_flags(), c.flags);
    }
}

class HeartbeatTest : public GsTest {
protected:
    void SetUp() override
    {
        GsTest::SetUp();
        // open_board would fail after a fatal setup failure, so it is skipped.
        if (IsSkipped() || HasFatalFailure())
            return;
        open_board();
    }

    void TearDown() override
    {
        if (app_fd >= 0) {
            // Closes the socket that open_app opened and puts the relay's original socket back.
            close(usb_sock.exchange(saved_usb_sock));
            close(app_fd);
        }
        GsTest::TearDown();
    }

    // The application's end, at the port the relay sends to, and a fresh socket
    // of the relay towards it.
    void open_app()
    {
        app_fd = udp_bound("127.0.0.1", APP_PORT);
        ASSERT_GE(app_fd, 0) << strerror(errno);
        // Sets the relay's socket aside so usb_sock_open creates a fresh one instead of reusing
        // it.
        saved_usb_sock = usb_sock.exchange(-1);
        ASSERT_EQ(usb_sock_open(), 0);
    }

    bytes board_heartbeat()
    {
        EXPECT_EQ(send_heartbeat_to_rc(), static_cast<int>(RC_HB_LEN));
        return read_exact(board_master, RC_HB_LEN);
    }

    // Board heartbeats until one no longer reports pairing: how many did.
    int heartbeats_reporting_pairing()
    {
        for (int n = 0; n < 300; n++) {
            bytes hb = board_heartbeat();
            if (hb.size() != RC_HB_LEN || !(hb[RC_HB_FLAGS_AT] & PAIRING_BIT))
                return n;
        }
        // -1 means pairing was still reported after 300 heartbeats.
        return -1;
    }

    HeartbeatFlags flags;
    int app_fd = -1;
    int saved_usb_sock = -1;
};

TEST_F(HeartbeatTest, FramesToBoardAndApplication)
{
    open_app();
    // A nonzero signal strength would change the band and rssi bits of the status word.
    ASSERT_EQ(wireless_get_sta_rssi(), 0) << "this machine has a signal strength file";
    HeartbeatFlags::set(1, 0, 1, 0, 1);

    bytes rc = board_heartbeat();
    // The sequence number is taken from the frame itself because the counter carries over from
    // earlier tests.
    EXPECT_EQ(rc, make_frame({0x0E, 0x04, 0, 0, 0x05}, 0, 16, 13, seq_of(rc)));

    // 22 is the heartbeat frame alone; the datagram adds the ZRCG header, making 27 bytes. The
    // status 0x1005 is stored low byte first.
    EXPECT_EQ(send_heartbeat_to_app(), 22);
    std::optional<bytes> app = recv_datagram(app_fd);
    ASSERT_TRUE(app);
    ASSERT_EQ(app->size(), APP_HB_LEN);
    bytes frame(app->begin() + ZRCG_HEAD_LEN, app->end());
    EXPECT_EQ(*app, make_zrcg(make_frame({0x0E, 0x05, 0, 0, 0x05, 0x10}, 0, 16, 7, seq_of(frame)), 0));
}

TEST_F(HeartbeatTest, PairingEndsAfter240BoardHeartbeats)
{
    // Whatever count earlier tests left runs out first; the limit then clears it.
    g_pairing = 1;
    // Drains whatever pairing count earlier tests left, so the next run starts from a full 240.
    heartbeats_reporting_pairing();
    ASSERT_EQ(g_pairing, 0);

    g_pairing = 1;
    EXPECT_EQ(heartbeats_reporting_pairing(), 240);
    EXPECT_EQ(g_pairing, 0);

    // A pairing stopped another way leaves its count to the next one.
    g_pairing = 1;
    for (int i = 0; i < 100; i++)
        board_heartbeat();
    g_pairing = 0;
    for (int i = 0; i < 3; i++)
        board_heartbeat();
    g_pairing = 1;
    // 100 heartbeats already counted plus 140 make 240; the three sent with pairing off did not
    // count and did not reset the count.
    EXPECT_EQ(heartbeats_reporting_pairing(), 140);
    EXPECT_EQ(g_pairing, 0);
}

TEST_F(HeartbeatTest, TicksSendToBoardEverySecondAndApplicationEveryFourth)
{
    open_app();
    hb_tick = 0;
    for (uint32_t tick = 1; tick <= 8; tick++) {
        heartbeat_tick();
        EXPECT_EQ(hb_tick, tick);
        // Board heartbeats go out on even ticks only.
        if (tick % 2 == 0)
            EXPECT_EQ(read_exact(board_master, RC_HB_LEN).size(), RC_HB_LEN) << "tick " << tick;
        else
            EXPECT_TRUE(read_until_quiet(board_master, 50).empty()) << "tick " << tick;
        std::optional<bytes> app = recv_datagram(app_fd, 0);
        EXPECT_EQ(app.has_value(), tick % 4 == 0) << "tick " << tick;
    }
}

TEST_F(HeartbeatTest, BoardSeqAdvancesWhenNothingIsWritten)
{
    uint16_t first = seq_of(board_heartbeat());

    g_rc_update = 1;
    EXPECT_EQ(send_heartbeat_to_rc(), static_cast<int>(RC_HB_LEN));
    g_rc_update = 0;
    // In update mode the call still reports 21 bytes but writes nothing.
    EXPECT_TRUE(read_until_quiet(board_master, 50).empty());

    tty_close();
    testing::internal::CaptureStderr();
    EXPECT_EQ(send_heartbeat_to_rc(), -1);
    testing::internal::GetCapturedStderr();
    close(board_master);
    open_board();

    // The skipped send and the failed send each still use a sequence number: first, +1, +2, then
    // +3.
    EXPECT_EQ(seq_of(board_heartbeat()), static_cast<uint16_t>(first + 3));
}

TEST_F(HeartbeatTest, ApplicationSeqAdvancesWhenTheSendFails)
{
    open_app();
    ASSERT_EQ(send_heartbeat_to_app(), 22);
    std::optional<bytes> first = recv_datagram(app_fd);
    ASSERT_TRUE(first);

    int sock = usb_sock.exchange(-1);
    testing::internal::CaptureStderr();
    // With no socket the send still returns 22 and uses a sequence number, so the next received
    // frame is two ahead.
    EXPECT_EQ(send_heartbeat_to_app(), 22);
    testing::internal::GetCapturedStderr();
    usb_sock = sock;

    ASSERT_EQ(send_heartbeat_to_app(), 22);
    std::optional<bytes> next = recv_datagram(app_fd);
    ASSERT_TRUE(next);
    bytes first_frame(first->begin() + ZRCG_HEAD_LEN, first->end());
    bytes next_frame(next->begin() + ZRCG_HEAD_LEN, next->end());
    EXPECT_EQ(seq_of(next_frame), static_cast<uint16_t>(seq_of(first_frame) + 2));
}

} // namespace
