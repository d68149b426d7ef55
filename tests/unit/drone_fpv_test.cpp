#include "drone_fixture.h"

#include <chrono>
#include <string>
#include <thread>

#include "fpv.h"

namespace {

// Text of the line fpv_link_open logs for each failed bind.
const char BIND_FAILED[] = "fpv_udp_loop: bind UDP socket failed!";

bytes pattern(size_t n)
{
    bytes b(n);
    // Bytes i*7+1 wrapping at 256, so a misplaced or missing byte changes the content of a slice.
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(i * 7 + 1);
    return b;
}

bytes slice(const bytes &b, size_t from, size_t to)
{
    return bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
                 b.begin() + static_cast<std::ptrdiff_t>(to));
}

// The camera pipeline sends to port 9000; the test plays the phone bridge on
// 192.168.40.100:9397, which the fixture put on the loopback interface.
class FpvTest : public DroneTest {
protected:
    void SetUp() override
    {
        DroneTest::SetUp();
        if (IsSkipped())
            return;
        bridge = udp_bound("192.168.40.100", FPV_FORWARD_PORT);
        camera = udp_bound("127.0.0.1", 0);
        ASSERT_TRUE(bridge >= 0 && camera >= 0);
    }

    void TearDown() override
    {
        for (int fd : {bridge, camera})
            if (fd >= 0)
                close(fd);
        DroneTest::TearDown();
    }

    void open_link()
    {
        testing::internal::CaptureStderr();
        int opened = fpv_link_open();
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(opened, 0);
    }

    void send_fpv(const bytes &datagram)
    {
        struct sockaddr_in relay = inet_address("127.0.0.1", FPV_PORT);
        ASSERT_EQ(sendto(camera, datagram.data(), datagram.size(), 0,
                         reinterpret_cast<struct sockaddr *>(&relay), sizeof(relay)),
                  static_cast<ssize_t>(datagram.size()));
    }

    std::vector<bytes> forwarded()
    {
        std::vector<bytes> out;
        while (std::optional<bytes> d = recv_datagram(bridge, 50))
            out.push_back(*d);
        return out;
    }

    int bridge = -1, camera = -1;
};

TEST_F(FpvTest, EachDatagramLeavesWrappedInOrder)
{
    open_link();
    const bytes data = pattern(1460);
    // cuts are the end offsets of the expected pieces, so 1420 bytes leave as 1419 and 1, and 1460
    // as 1419 and 41.
    const struct {
        size_t len;
        std::vector<size_t> cuts;
    } cases[] = {
        {1, {1}}, {100, {100}}, {1419, {1419}}, {1420, {1419, 1420}}, {1460, {1419, 1460}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        send_fpv(slice(data, 0, c.len));
        EXPECT_EQ(read_data_from_fpv(), 0);
        std::vector<bytes> expected;
        size_t from = 0;
        for (size_t to : c.cuts) {
            // Each piece is wrapped on its own with the same second argument, 2.
            expected.push_back(make_zrcg(slice(data, from, to), 2));
            from = to;
        }
        EXPECT_EQ(forwarded(), expected);
    }
}

TEST_F(FpvTest, HeaderOfAHundredByteDatagram)
{
    open_link();
    send_fpv(pattern(100));
    EXPECT_EQ(read_data_from_fpv(), 0);
    std::optional<bytes> msg = recv_datagram(bridge);
    ASSERT_TRUE(msg);
    // The 100 payload bytes plus a 5-byte header, checked byte for byte.
    ASSERT_EQ(msg->size(), 105u);
    EXPECT_EQ(slice(*msg, 0, 5), (bytes{0xAE, 0x91, 0x06, 0x02, 0x47}));
    EXPECT_EQ(slice(*msg, 5, 105), pattern(100));
}

TEST_F(FpvTest, EmptyDatagramIsLoggedAndTheNextForwarded)
{
    open_link();
    // The empty datagram is read first, so that call returns -1 and logs the shutdown line.
    send_fpv({});
    send_fpv({0x01, 0x02, 0x03});
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_data_from_fpv(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string(RELAY_TEST_LOG_PREFIX) + "read_data_from_fpv: peer shutdown connection.\n");
    EXPECT_TRUE(forwarded().empty());
    // The next call still forwards the three bytes queued behind the empty datagram.
    EXPECT_EQ(read_data_from_fpv(), 0);
    EXPECT_EQ(forwarded(), std::vector<bytes>{make_zrcg({0x01, 0x02, 0x03}, 2)});
}

TEST_F(FpvTest, TakenPortIsRetriedOnceASecond)
{
    // The fixture's open socket is taken out and closed, so fpv_link_open must bind again.
    const int opened = fpv_sock.exchange(-1);
    if (opened >= 0)
        close(opened);
    // Without SO_REUSEADDR the port cannot be shared.
    int taken = udp_bound("0.0.0.0", FPV_PORT);
    ASSERT_GE(taken, 0);
    testing::internal::CaptureStderr();
    auto start = std::chrono::steady_clock::now();
    // fpv_link_open retries on its own thread while the test holds the port for 1.5 s and then
    // frees it.
    std::thread opener([] { fpv_link_open(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    close(taken);
    opener.join();
    auto waited = std::chrono::steady_clock::now() - start;
    const std::string err = testing::internal::GetCapturedStderr();
    const size_t failures = count_of(err, std::string(RELAY_TEST_LOG_PREFIX) + BIND_FAILED + "\n");
    EXPECT_GE(failures, 1u) << err;
    // Every bind failure line must carry the log prefix.
    EXPECT_EQ(count_of(err, BIND_FAILED), failures) << err;
    // Every failed attempt is followed by its one-second pause.
    EXPECT_GE(waited, std::chrono::seconds(failures));
    // Once the port is free the link is open, and forwarding works.
    ASSERT_GE(fpv_sock, 0);
    send_fpv({0x42});
    EXPECT_EQ(read_data_from_fpv(), 0);
    EXPECT_EQ(forwarded(), std::vector<bytes>{make_zrcg({0x42}, 2)});
}

} // namespace
