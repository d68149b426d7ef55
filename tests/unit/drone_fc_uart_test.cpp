// The flight controller's UART as the drone relay reads it: bytes written to
// a pseudo-terminal, collected, walked and forwarded to the ground station.

#include "drone_fixture.h"

#include <chrono>
#include <sys/ioctl.h>

#include "fc_uart.h"
#include "gs_link.h"
#include "uart_rx.h"

namespace {

// Source address on every frame the tests send as the flight controller.
constexpr uint8_t FC_SRC = 2;

// A frame from the FC whose payload starts with a marker byte, free of magic bytes.
bytes fc_frame(uint8_t dst, uint8_t marker, size_t payload_len = 20)
{
    // The 0x11 fill, 0x20 and the marker keep magic bytes out of the payload, so no scan for a
    // frame start can begin inside it. The header adds 16 bytes, so 284 payload bytes make a
    // 300-byte frame.
    bytes payload(payload_len, 0x11);
    payload[0] = 0x20;
    payload[1] = marker;
    return make_frame(payload, 0, FC_SRC, dst, marker);
}

// A frame for the drone relay itself, whose payload starts with the command group and message id
// and is followed by rest.
bytes command_frame(uint8_t group, uint8_t msgid, bytes rest = {})
{
    bytes payload = {group, msgid};
    payload.insert(payload.end(), rest.begin(), rest.end());
    return make_frame(payload, 0, FC_SRC, DEV_DRONE_RELAY);
}

bytes txpower_request(uint8_t high)
{
    // A transmit power request: group 0x0C, id 0x23, with the power bit in the fourth byte after
    // them.
    return command_frame(0x0C, 0x23, {0, 0, 0, high});
}

// The frames of the datagrams, one after the other.
std::vector<bytes> frames_in(const std::vector<bytes> &datagrams)
{
    // Walks each datagram from offset 0 using the length in each header. A length shorter than a
    // header, or one running past the datagram's end, stops that datagram and leaves its trailing
    // bytes out, so a 100 + 100 byte datagram yields two frames.
    std::vector<bytes> frames;
    for (const bytes &d : datagrams) {
        size_t at = 0;
        while (d.size() - at >= ZRLINK_HEAD_LEN) {
            size_t len = zrlink_get_len(d.data() + at);
            if (len < ZRLINK_HEAD_LEN || len > d.size() - at)
                break;
            frames.emplace_back(d.begin() + at, d.begin() + at + len);
            at += len;
        }
    }
    return frames;
}

class FcUartTest : public DroneTest {
protected:
    void SetUp() override
    {
        DroneTest::SetUp();
        // A skipped or failed base setup leaves no board to open.
        if (IsSkipped() || HasFatalFailure())
            return;
        open_board();
        ground = udp_bound("192.168.40.100", GS_PORT);
        relay = udp_bound("192.168.40.10", 0);
        ASSERT_TRUE(ground >= 0 && relay >= 0) << strerror(errno);
        saved_gs_sock = gs_sock.exchange(relay);
        // Runs after the swap, so the ground address is set up for the socket now in use.
        ASSERT_EQ(gs_addr_init(), 0);
    }

    void TearDown() override
    {
        // relay at -1 means SetUp stopped before the swap, so gs_sock is left alone.
        if (relay >= 0)
            gs_sock = saved_gs_sock;
        for (int fd : {ground, relay})
            if (fd >= 0)
                close(fd);
        DroneTest::TearDown();
    }

    // Waits until the relay's end of the port holds at least n bytes.
    void wait_queued(size_t n)
    {
        // Polls FIONREAD every 200 µs for up to 5 s; if the ioctl fails the loop ends at once and
        // the assertion reports the last count.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int queued = 0;
        while (ioctl(tty_fd(), FIONREAD, &queued) == 0 && static_cast<size_t>(queued) < n &&
               std::chrono::steady_clock::now() < deadline)
            usleep(200);
        ASSERT_GE(static_cast<size_t>(queued), n);
    }

    void fc_writes(const bytes &data)
    {
        // Waiting until the bytes are queued lets the next handle_data_from_fc call find all of
        // them at once.
        ASSERT_EQ(write(board_master, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        wait_queued(data.size());
    }

    std::vector<bytes> datagrams_to_ground()
    {
        std::vector<bytes> out;
        while (std::optional<bytes> d = recv_datagram(ground, 100))
            out.push_back(*d);
        return out;
    }

    int ground = -1, relay = -1, saved_gs_sock = -1;
};

TEST_F(FcUartTest, FramesInSmallPiecesReachTheGroundWholeAndInOrder)
{
    // Sizes of the frames the FC sends most, and the shortest.
    const std::vector<bytes> frames = {fc_frame(DEV_APP, 1, 40), fc_frame(DEV_GS_RELAY, 2, 200),
                                       make_frame({}, 0, FC_SRC, DEV_APP), fc_frame(DEV_APP, 3, 40)};
    // The four frames back to back; each pass cuts this byte stream into pieces of one to sixteen
    // bytes.
    const bytes all = concat({frames[0], frames[1], frames[2], frames[3]});
    for (size_t piece = 1; piece <= 16; piece++) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        // Read errors are sampled per pass, because putting frames back together across calls must
        // not count any.
        uint32_t errors = tty_r_err;
        std::vector<bytes> datagrams;
        // The relay's overflow lines are captured only to keep them out of the output.
        testing::internal::CaptureStderr();
        for (size_t at = 0; at < all.size(); at += piece) {
            fc_writes(bytes(all.begin() + at, all.begin() + std::min(all.size(), at + piece)));
            EXPECT_EQ(handle_data_from_fc(), 0);
            // Datagrams are collected after every call, since a frame may be complete, and sent,
            // only after a later piece arrives.
            for (const bytes &d : datagrams_until_quiet(ground, 1))
                datagrams.push_back(d);
        }
        testing::internal::GetCapturedStderr();
        for (const bytes &d : datagrams_to_ground())
            datagrams.push_back(d);
        // Whatever the datagram boundaries, the frames inside them must be the four that were
        // sent, whole and in order.
        EXPECT_EQ(frames_in(datagrams), frames);
        EXPECT_EQ(tty_r_err, errors);
    }
}

TEST_F(FcUartTest, PartialFrameIsDroppedOnceStaleAndTheNextOneStillArrives)
{
    // late is 116 bytes, and only its first 30 arrive before the pause.
    const bytes late = fc_frame(DEV_APP, 1, 100), next = fc_frame(DEV_APP, 2);
    uint32_t errors = tty_r_err;
    fc_writes(bytes(late.begin(), late.begin() + 30));
    EXPECT_EQ(handle_data_from_fc(), 0);
    // Sleeping past UART_RX_STALE_US makes the 30 held bytes stale, so the next call drops them
    // and counts one read error.
    usleep(UART_RX_STALE_US + 10000);
    EXPECT_EQ(handle_data_from_fc(), 0);
    EXPECT_EQ(tty_r_err, errors + 1);
    // The remaining 86 bytes of late now arrive together with next. They are payload with no frame
    // start, so they are skipped without another error, and only next reaches the ground.
    fc_writes(concat({bytes(late.begin() + 30, late.end()), next}));
    testing::internal::CaptureStderr();
    EXPECT_EQ(handle_data_from_fc(), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(datagrams_to_ground(), std::vector<bytes>{next});
    EXPECT_EQ(tty_r_err, errors + 1);
}

TEST_F(FcUartTest, HungUpPortIsCountedAndPaced)
{
    uint32_t errors = tty_r_err;
    // Closing the master end hangs up the pseudo-terminal, so the relay's next read fails; setting
    // -1 lets TearDown skip it.
    close(board_master);
    board_master = -1;
    testing::internal::CaptureStderr();
    // The failed read returns -1, adds one read error and logs a line carrying the new count.
    EXPECT_EQ(handle_data_from_fc(), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(tty_r_err, errors + 1);
    EXPECT_NE(err.find(std::string(RELAY_TEST_LOG_PREFIX) + "handle_data_from_fc: tty read error 0. Cnt " +
                       std::to_string(errors + 1) + "\n"),
              std::string::npos)
        << err;
}

TEST_F(FcUartTest, CollectionsReachTheGround)
{
    // Case sizes are payload plus the 16-byte header: empty is 16 bytes, f300 is 300, f250 is 250,
    // small1 and small2 are 100 each and big is 600.
    const bytes empty = make_frame({}, 0, FC_SRC, DEV_APP);
    const bytes f300 = fc_frame(DEV_APP, 1, 284), f250 = fc_frame(DEV_GS_RELAY, 2, 234);
    const bytes small1 = fc_frame(DEV_APP, 3, 84), small2 = fc_frame(DEV_APP, 4, 84);
    const bytes big = fc_frame(DEV_APP, 5, 584);
    bytes damaged = fc_frame(DEV_APP, 6);
    // Flipping the last byte spoils only this frame, so the relay counts one error and still packs
    // the two small frames behind it into one datagram.
    damaged.back() ^= 0xFF;
    const bytes garbage(20, 0x33);
    struct Case {
        const char *name;
        bytes data;
        std::vector<bytes> datagrams;
        uint32_t errors, frames;
        std::string logged;
    };
    // Each case gives the bytes written, the datagrams expected at the ground, the error and frame
    // counts it adds, and the overflow line if there is one. In the second case 300 + 250 = 550
    // bytes do not fit one batch, so each frame leaves in its own datagram. In the third, small1
    // and big are reported as 700 of the 800 read, and all three frames go separately.
    const Case cases[] = {
        {"one empty frame of 16 bytes", empty, {empty}, 0, 1, ""},
        {"two frames over the batch", concat({f300, f250}), {f300, f250}, 0, 2,
         "handle_data_from_fc: send buffer overflow 550 total read 550\n"},
        {"frame longer than the batch travels alone", concat({small1, big, small2}),
         {small1, big, small2}, 0, 3,
         "handle_data_from_fc: send buffer overflow 700 total read 800\n"},
        {"a damaged frame costs only itself", concat({damaged, small1, small2}),
         {concat({small1, small2})}, 1, 2, ""},
        // Bytes that are no frame are skipped without counting.
        {"garbage around valid frames", concat({garbage, small1, garbage, small2, garbage}),
         {concat({small1, small2})}, 0, 2, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The counters carry over between cases, so each case compares differences; t2u must grow
        // by the same amount as tty_r, one per forwarded frame.
        uint32_t errors = tty_r_err, frames = tty_r, queued = t2u;
        fc_writes(c.data);
        testing::internal::CaptureStderr();
        EXPECT_EQ(handle_data_from_fc(), 0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(datagrams_to_ground(), c.datagrams);
        EXPECT_EQ(tty_r_err - errors, c.errors);
        EXPECT_EQ(tty_r - frames, c.frames);
        EXPECT_EQ(t2u - queued, c.frames);
        // Exactly one overflow line where the case expects one, and none otherwise.
        EXPECT_EQ(count_of(err, "send buffer overflow"), c.logged.empty() ? 0u : 1u) << err;
        if (!c.logged.empty()) {
            EXPECT_NE(err.find(RELAY_TEST_LOG_PREFIX + c.logged), std::string::npos) << err;
        }
    }
}

TEST_F(FcUartTest, FrameAtTheEndOfACollectionWaitsForTheNextCall)
{
    // 200-byte frames, more than one call collects: one straddles its end.
    std::vector<bytes> frames;
    // 30 frames of 184 + 16 = 200 bytes each, 6000 bytes in all, written at once.
    for (uint8_t i = 0; i < 30; i++)
        frames.push_back(fc_frame(DEV_APP, i, 184));
    bytes all;
    for (const bytes &f : frames)
        all.insert(all.end(), f.begin(), f.end());
    uint32_t errors = tty_r_err;
    ASSERT_EQ(write(board_master, all.data(), all.size()), static_cast<ssize_t>(all.size()));
    std::vector<bytes> datagrams;
    testing::internal::CaptureStderr();
    // Up to 50 calls, stopping as soon as all 30 frames have come through; each call first waits
    // for at least one queued byte.
    for (int call = 0; call < 50 && frames_in(datagrams).size() < frames.size(); call++) {
        wait_queued(1);
        EXPECT_EQ(handle_data_from_fc(), 0);
        // Datagrams are gathered after every call, because the straddling frame leaves only with
        // the next call.
        for (const bytes &d : datagrams_until_quiet(ground, 20))
            datagrams.push_back(d);
    }
    testing::internal::GetCapturedStderr();
    // The straddling frame must arrive whole and in order, with no read error counted.
    EXPECT_EQ(frames_in(datagrams), frames);
    EXPECT_EQ(tty_r_err, errors);
}

TEST_F(FcUartTest, TransmitPowerRaisedOncePerRequest)
{
    // Starts from a known request; a request too short to hold the power bit
    // must not read the bit of the longer frame before it.
    const bytes frames[] = {
        txpower_request(0), command_frame(0x20, 0x01, {0, 0, 0, 1}), command_frame(0x0C, 0x23),
        txpower_request(0), txpower_request(1), txpower_request(1),
        txpower_request(0), txpower_request(1),
    };
    // All eight frames go in one write, so a single call handles them in sequence.
    bytes all;
    for (const bytes &f : frames)
        all.insert(all.end(), f.begin(), f.end());
    fc_writes(all);
    testing::internal::CaptureStdout();
    EXPECT_EQ(handle_data_from_fc(), 0);
    std::string printed = testing::internal::GetCapturedStdout();
    // Three requests have the bit set, but the two in a row raise the power only once, so two
    // raises are expected. The short 0x0C 0x23 frame must not pick up the set bit of the 0x20
    // frame before it.
    EXPECT_EQ(count_of(log(), "iwconfig ath0 txpower 27\n"), 2u) << log();
    EXPECT_EQ(count_of(printed, "group 0xc msgid 0x23 set ath0 txpower 27 \n"), 2u) << printed;
    // Every frame, the commands included, still reaches the ground in one datagram.
    EXPECT_EQ(datagrams_to_ground(), std::vector<bytes>{all});
}

TEST_F(FcUartTest, RebootRequestRebootsAndIsForwarded)
{
    // Group 0x01, id 0x17, with no further bytes.
    const bytes reboot = command_frame(0x01, 0x17);
    fc_writes(reboot);
    testing::internal::CaptureStdout();
    EXPECT_EQ(handle_data_from_fc(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ask reboot drone! \n");
    // The relay's recorded commands must hold only the forced reboot.
    EXPECT_EQ(log(), "reboot -f\n");
    EXPECT_EQ(datagrams_to_ground(), std::vector<bytes>{reboot});
}

TEST_F(FcUartTest, WritesToTheFlightController)
{
    // A frame addressed to the flight controller, which send_to_fc writes to the UART.
    const bytes frame = fc_frame(DEV_FC, 7);
    struct Case {
        const char *name;
        const uint8_t *buf;
        uint16_t len;
        bool port_open;
        int result;
        uint32_t errors;
    };
    // The closed port comes last: nothing reopens it.
    const Case cases[] = {
        {"written whole", frame.data(), static_cast<uint16_t>(frame.size()), true,
         static_cast<int>(frame.size()), 0},
        {"null pointer", nullptr, 4, true, -1, 0},
        {"zero count", frame.data(), 0, true, -1, 0},
        {"port closed", frame.data(), static_cast<uint16_t>(frame.size()), false, -1, 1},
    };
    // A null buffer or a zero length returns -1 and counts no write error. Only the closed port
    // adds one, with a log line giving the errno text and the new count.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // tty_close leaves the port closed for the rest of the test, which is why this case comes
        // last.
        if (!c.port_open)
            tty_close();
        uint32_t errors = tty_w_err;
        testing::internal::CaptureStderr();
        EXPECT_EQ(send_to_fc(c.buf, c.len), c.result);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(tty_w_err - errors, c.errors);
        if (c.errors) {
            EXPECT_NE(err.find(std::string(RELAY_TEST_LOG_PREFIX) +
                               "send_to_fc: tty write failed: Bad file descriptor. Err_cnt " +
                               std::to_string(tty_w_err.load()) + "\n"),
                      std::string::npos)
                << err;
        } else {
            EXPECT_EQ(err, "");
        }
        // The FC's end of the port must hold the frame exactly when the write succeeded, and
        // nothing otherwise.
        EXPECT_EQ(read_until_quiet(board_master, 50), c.result > 0 ? frame : bytes{});
    }
}

} // namespace
