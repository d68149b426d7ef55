// The drone link's report to netd: a hanging bus call must not stall the link.

#include "gs_fixture.h"

#include <chrono>
#include <functional>
#include <thread>

#include "drone_link.h"

namespace {

const std::string SET_PEER_1 = "ubus call netd set_peer {\"peer_connected\":1}";
const std::string SET_PEER_0 = "ubus call netd set_peer {\"peer_connected\":0}";

bool wait_until(const std::function<bool()> &done)
{
    for (int ms = 0; ms < 10000; ms++) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

class DroneLinkTest : public GsTest {
protected:
    void SetUp() override
    {
        GsTest::SetUp();
        if (IsSkipped())
            return;
        open_board();
        drone = udp_bound("127.0.0.1", 0);
        own_sock = udp_bound("127.0.0.1", 0);
        ASSERT_TRUE(drone >= 0 && own_sock >= 0);
        drone_sock = own_sock;
        struct sockaddr_in peer = inet_address("127.0.0.1", local_port(drone));
        drone_addr_set(&peer);
        drone_connected = 0;
    }

    void TearDown() override
    {
        drone_connected = 0;
        if (own_sock >= 0) {
            drone_sock = -1;
            close(own_sock);
        }
        if (drone >= 0)
            close(drone);
        GsTest::TearDown();
    }

    // A frame from the drone relay opens the link.
    void drone_speaks()
    {
        const bytes frame = make_frame({0x01, 0x02}, 0, 14, 16, 1);
        struct sockaddr_in relay = inet_address("127.0.0.1", local_port(own_sock));
        ASSERT_EQ(sendto(drone, frame.data(), frame.size(), 0,
                         reinterpret_cast<struct sockaddr *>(&relay), sizeof(relay)),
                  static_cast<ssize_t>(frame.size()));
        struct drone_link_watch watch = {0, 0};
        drone_link_wait(&watch);
        ASSERT_EQ(drone_connected, 1);
    }

    // Two silent seconds end the link.
    void drone_falls_silent()
    {
        struct drone_link_watch watch = {0, 0};
        while (drone_connected)
            drone_link_wait(&watch);
    }

    int drone = -1, own_sock = -1;
};

// netd hangs on the first report: the link goes on changing state meanwhile,
// and once netd answers it hears the latest state, one call at a time.
TEST_F(DroneLinkTest, HangingNetdStallsNothingAndHearsTheLatestState)
{
    const std::string hold = dir_ + "/netd-hangs";
    write_file(hold, "");
    ASSERT_TRUE(fake_tool("ubus", "echo \"start ubus $*\" >> \"$ZR_SIM_LOG\"\n"
                                  "while [ -e '" + hold + "' ]; do sleep 0.02; done\n"
                                  "echo \"end ubus $*\" >> \"$ZR_SIM_LOG\""));
    testing::internal::CaptureStderr();
    ASSERT_NO_FATAL_FAILURE(drone_speaks());
    ASSERT_TRUE(wait_until([&] { return log() == "start " + SET_PEER_1 + "\n"; })) << log();
    drone_falls_silent();
    ASSERT_NO_FATAL_FAILURE(drone_speaks());
    drone_falls_silent();
    EXPECT_EQ(log(), "start " + SET_PEER_1 + "\n");

    unlink(hold.c_str());
    const std::string told = "start " + SET_PEER_1 + "\nend " + SET_PEER_1 + "\nstart " +
                             SET_PEER_0 + "\nend " + SET_PEER_0 + "\n";
    EXPECT_TRUE(wait_until([&] { return log() == told; })) << log();
    // Nothing else is pending.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(log(), told);
    testing::internal::GetCapturedStderr();
}

}  // namespace
