/*
 * Exercises send_to_vision, which writes through the shared vision_sock under vision_mutex. It
 * keeps counts of sends, send failures and failed lock attempts. With vision_sock left at -1, each
 * send fails with EBADF; the tests use this to drive the failure count. A connected TCP loopback
 * pair gives one successful send. Holding vision_mutex from the test thread makes the function's
 * lock attempts fail with EBUSY.
 */
#include "drone_fixture.h"

#include <chrono>
#include <string>

#include "vision.h"

namespace {

std::string send_failure_line(int err, unsigned count)
{
    // The expected log text: the error message, its errno, then the failure count after that send.
    return std::string(RELAY_TEST_LOG_PREFIX) + "send_to_vision: sendto failed: " + strerror(err) +
           " " + std::to_string(err) + ". Err_cnt " + std::to_string(count) + "\n";
}

class VisionTest : public DroneTest {
protected:
    void SetUp() override
    {
        DroneTest::SetUp();
        if (IsSkipped())
            return;
        // Sends must fail with EBADF, so no earlier test may leave a socket in place.
        ASSERT_EQ(vision_sock.load(), -1);
        vision_tx_fail_cnt = 0;
    }

    // The test's own descriptors in vision_sock are never left behind.
    void TearDown() override
    {
        vision_sock = -1;
        DroneTest::TearDown();
    }

    const uint8_t byte = 0x42;
};

TEST_F(VisionTest, FailedSendsAreLoggedFromTheTenthInARow)
{
    const uint32_t sent = vision_tx_cnt;
    std::string expected;
    testing::internal::CaptureStderr();
    // Failures 1 to 9 stay silent; failures 10, 11 and 12 each log one line carrying their own
    // count.
    for (unsigned n = 1; n <= 12; n++) {
        EXPECT_EQ(send_to_vision(&byte, 1, 1), -1);
        if (n >= 10)
            expected += send_failure_line(EBADF, n);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
    // Failed sends leave vision_tx_cnt unchanged.
    EXPECT_EQ(vision_tx_cnt.load(), sent);
    EXPECT_EQ(vision_tx_fail_cnt.load(), 12u);
}

TEST_F(VisionTest, ASendRestartsTheFailureCount)
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    struct sockaddr_in sa = inet_address("127.0.0.1", 0);
    ASSERT_EQ(bind(listener, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    sa = inet_address("127.0.0.1", local_port(listener));
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)), 0);
    int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(server, 0);

    // Starting from 12 failures shows that one success brings the count back to zero.
    vision_tx_fail_cnt = 12;
    const uint32_t sent = vision_tx_cnt;
    // A connected stream socket ignores the destination, which nothing fills.
    vision_sock = client;
    EXPECT_EQ(send_to_vision(&byte, 1, 0), 1);
    vision_sock = -1;
    EXPECT_EQ(read_until_quiet(server), bytes{byte});
    EXPECT_EQ(vision_tx_cnt.load(), sent + 1);

    testing::internal::CaptureStderr();
    for (int n = 1; n <= 9; n++)
        EXPECT_EQ(send_to_vision(&byte, 1, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(vision_tx_fail_cnt.load(), 9u);
    for (int fd : {server, client, listener})
        close(fd);
}

TEST_F(VisionTest, NothingToSendLeavesLockAndCountersAlone)
{
    const struct {
        const uint8_t *buf;
        size_t len;
    } cases[] = {{nullptr, 1}, {&byte, 0}};
    const uint32_t sent = vision_tx_cnt, lock_fails = vision_lock_fail_cnt;
    // Only EXPECTs while the lock is held: the mutex must be released for the other tests.
    ASSERT_EQ(pthread_mutex_lock(&vision_mutex), 0);
    testing::internal::CaptureStderr();
    for (const auto &c : cases)
        EXPECT_EQ(send_to_vision(c.buf, c.len, 1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    pthread_mutex_unlock(&vision_mutex);
    EXPECT_EQ(vision_tx_cnt.load(), sent);
    EXPECT_EQ(vision_lock_fail_cnt.load(), lock_fails);
    EXPECT_EQ(vision_tx_fail_cnt.load(), 0u);
}

TEST_F(VisionTest, BusyLockDropsTheBytesAfterTheRetries)
{
    const struct {
        int retries;
        int tried;
    } cases[] = {{0, 0}, {1, 1}, {3, 3}, {9, 3}, {-2, 0}};
    ASSERT_EQ(pthread_mutex_lock(&vision_mutex), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.retries);
        const uint32_t fails = vision_lock_fail_cnt, sent = vision_tx_cnt;
        testing::internal::CaptureStderr();
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(send_to_vision(&byte, 1, c.retries), -1);
        auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string(RELAY_TEST_LOG_PREFIX) + "send_to_vision: mutex lock failed: " +
                      strerror(EBUSY) + " Retry " + std::to_string(c.tried) + " Cnt " +
                      std::to_string(fails + 1) + " Send cnt " + std::to_string(sent) + "\n");
        // The elapsed time is at least as many milliseconds as there were retries.
        EXPECT_GE(waited, std::chrono::milliseconds(c.tried));
    }
    pthread_mutex_unlock(&vision_mutex);
    // Lock failures are not counted as send failures.
    EXPECT_EQ(vision_tx_fail_cnt.load(), 0u);
    // A failed send releases the lock again.
    EXPECT_EQ(send_to_vision(&byte, 1, 0), -1);
    EXPECT_EQ(vision_tx_fail_cnt.load(), 1u);
    ASSERT_EQ(pthread_mutex_trylock(&vision_mutex), 0);
    pthread_mutex_unlock(&vision_mutex);
}

} // namespace
