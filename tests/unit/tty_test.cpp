#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "emulated.h"
#include "open_fds.h"
#include "tty.h"

namespace {

const char B921600_SKIP[] = "qemu-user does not translate B921600 in termios; the speed read "
                            "back from the port is not checked for it here";

std::string speed_message(int rate, speed_t constant)
{
    return "tty_set_baudrate: speed " + std::to_string(rate) + " -> baudrate " +
           std::to_string(static_cast<int>(constant)) + "\n";
}

// A pseudo-terminal whose slave plays /dev/ttyATH0; the test holds the master.
class TtyTest : public testing::Test {
protected:
    void SetUp() override
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0) << strerror(errno);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        slave_path = ptsname(master);
    }

    void TearDown() override
    {
        tty_close();
        close(master);
    }

    void open_port()
    {
        testing::internal::CaptureStderr();
        int fd = tty_init_path(slave_path.c_str(), 921600);
        testing::internal::GetCapturedStderr();
        ASSERT_GE(fd, 0);
    }

    struct termios port_attrs()
    {
        struct termios tio;
        memset(&tio, 0, sizeof(tio));
        EXPECT_EQ(tcgetattr(tty_fd(), &tio), 0) << strerror(errno);
        return tio;
    }

    // Writes filler until the port takes no more. The master's side first
    // takes its whole read buffer in; once that is full, nothing leaves the
    // port's queue until the test reads, so a later write finds it as full
    // as the last one did: a blocking port then waits, holding the write lock.
    void fill_output_queue()
    {
        std::vector<uint8_t> filler(4096, 'F');
        EXPECT_EQ(write(tty_fd(), filler.data(), filler.size()),
                  static_cast<ssize_t>(filler.size()));
        queued = filler.size();
        for (int i = 0; i < 10000 && master_pending() < MASTER_READ_MAX; i++)
            usleep(1000);
        ASSERT_EQ(master_pending(), MASTER_READ_MAX);
        for (;;) {
            ssize_t n = write(tty_fd(), filler.data(), filler.size());
            if (n < 0)
                break;
            queued += static_cast<size_t>(n);
        }
        EXPECT_EQ(errno, EAGAIN);
    }

    size_t master_pending()
    {
        int n = 0;
        EXPECT_EQ(ioctl(master, FIONREAD, &n), 0);
        return static_cast<size_t>(n);
    }

    // The master's 4 KiB read ring always keeps one slot free.
    static constexpr size_t MASTER_READ_MAX = 4095;

    // Reads up to count bytes; the poll limit only keeps a broken case from
    // hanging the run.
    std::vector<uint8_t> read_master(size_t count)
    {
        std::vector<uint8_t> got(count);
        size_t have = 0;
        while (have < count) {
            struct pollfd pfd = {master, POLLIN, 0};
            if (poll(&pfd, 1, 10000) != 1)
                break;
            ssize_t n = read(master, got.data() + have, count - have);
            if (n <= 0)
                break;
            have += static_cast<size_t>(n);
        }
        got.resize(have);
        return got;
    }

    int master = -1;
    std::string slave_path;
    size_t queued = 0;  // bytes that fill_output_queue put in the port
};

TEST_F(TtyTest, InitOpensRawAt921600AndReportsTheConstant)
{
    testing::internal::CaptureStderr();
    int fd = tty_init_path(slave_path.c_str(), 921600);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fd, tty_fd());
    EXPECT_EQ(err, speed_message(921600, B921600));
    // The port is non-blocking: the reading loops drain it after select.
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    struct termios tio = port_attrs();
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(tio.c_iflag & (ICRNL | INLCR | IGNCR | IXON | ISTRIP), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_cflag & (CSIZE | PARENB), static_cast<tcflag_t>(CS8));
    if (running_under_emulator())
        GTEST_SKIP() << B921600_SKIP;
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B921600));
    EXPECT_EQ(cfgetispeed(&tio), static_cast<speed_t>(B921600));
}

TEST_F(TtyTest, RateTableAndFallback)
{
    open_port();
    struct Case {
        int rate;
        speed_t expect;
        const char *message;  // null: the speed message
    };
    const std::vector<Case> cases = {
        {921600, B921600, nullptr},
        {230400, B230400, nullptr},
        {115200, B115200, nullptr},
        {57600, B57600, nullptr},
        {38400, B38400, nullptr},
        {19200, B19200, nullptr},
        {9600, B9600, nullptr},
        {4800, B4800, nullptr},
        {2400, B2400, nullptr},
        {300, B300, nullptr},
        {1000000, B921600, "tty_set_baudrate: Unsupported baud rate: 1000000. Use 921600 as default\n"},
        {460800, B921600, "tty_set_baudrate: Unsupported baud rate: 460800. Use 921600 as default\n"},
        {0, B921600, "tty_set_baudrate: Unsupported baud rate: 0. Use 921600 as default\n"},
        {-9600, B921600, "tty_set_baudrate: Unsupported baud rate: -9600. Use 921600 as default\n"},
    };
    std::string unchecked;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rate);
        // Start each case from another speed so that a kept setting cannot pass.
        testing::internal::CaptureStderr();
        ASSERT_EQ(tty_set_baudrate(tty_fd(), c.expect == B2400 ? 4800 : 2400), 0);
        testing::internal::GetCapturedStderr();
        testing::internal::CaptureStderr();
        int r = tty_set_baudrate(tty_fd(), c.rate);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, 0);
        EXPECT_EQ(err, c.message ? std::string(c.message) : speed_message(c.rate, c.expect));
        if (c.expect == B921600 && running_under_emulator()) {
            unchecked += " " + std::to_string(c.rate);
            continue;
        }
        struct termios tio = port_attrs();
        EXPECT_EQ(cfgetospeed(&tio), c.expect);
        EXPECT_EQ(cfgetispeed(&tio), c.expect);
    }
    if (!unchecked.empty())
        GTEST_SKIP() << B921600_SKIP << " (rates" << unchecked << "; all else was checked)";
}

TEST_F(TtyTest, FailedOpenOrSetupLeavesThePortClosed)
{
    size_t fds_closed = open_fd_count();
    open_port();
    // A missing device, and one that opens but is no terminal. A failed
    // re-open must not leave the earlier port open behind it either.
    struct Case {
        const char *path;
        std::string message;
    };
    const Case cases[] = {
        {"/nonexistent/ttyATH0", ""},
        {"/dev/null", std::string("tty_set_baudrate: tcgetattr() failed: ") + strerror(ENOTTY) + "\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        testing::internal::CaptureStderr();
        EXPECT_EQ(tty_init_path(c.path, 921600), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(tty_fd(), -1);
        EXPECT_EQ(open_fd_count(), fds_closed);
        open_port();
    }
}

TEST_F(TtyTest, ClosedPortRefusesEverythingSilently)
{
    open_port();
    int other = open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(other, 0);
    struct termios before;
    ASSERT_EQ(tcgetattr(other, &before), 0);
    tty_close();
    EXPECT_EQ(tty_fd(), -1);

    const uint8_t bytes[] = {0xFE, 0x01, 0x02};
    testing::internal::CaptureStderr();
    EXPECT_EQ(tty_write(bytes, sizeof(bytes)), -1);
    EXPECT_EQ(tty_flush(), -1);
    EXPECT_EQ(tty_set_baudrate(other, 9600), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    struct termios after;
    ASSERT_EQ(tcgetattr(other, &after), 0);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    close(other);
}

TEST_F(TtyTest, WriteReachesTheBoardAndRejectsEmptyInput)
{
    open_port();
    const uint8_t bytes[] = {0xFE, 0x00, 0x0A, 0x0D, 0x11, 0x13, 0xFF};
    testing::internal::CaptureStderr();
    EXPECT_EQ(tty_write(nullptr, 3), -1);
    EXPECT_EQ(tty_write(bytes, 0), -1);
    EXPECT_EQ(tty_write(bytes, sizeof(bytes)), static_cast<int>(sizeof(bytes)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Raw: control characters and CR/LF pass unchanged.
    EXPECT_EQ(read_master(sizeof(bytes)), std::vector<uint8_t>(bytes, bytes + sizeof(bytes)));
    EXPECT_EQ(tty_flush(), 0);
}

TEST_F(TtyTest, FullOutputQueueFailsTheWrite)
{
    open_port();
    ASSERT_NO_FATAL_FAILURE(fill_output_queue());
    const uint8_t bytes[] = {1, 2, 3};
    testing::internal::CaptureStderr();
    EXPECT_EQ(tty_write(bytes, sizeof(bytes)), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("tty_write: write tty failed: ") + strerror(EAGAIN) + "\n");
}

// Two writers at once, the first stuck: with the queue full and the port
// made blocking, the writer that takes the lock first waits inside write()
// until the test reads, so the other one meets the held lock for longer than
// its bounded wait whatever the scheduling, and drops its frame.
TEST_F(TtyTest, WriterMeetingAStuckOneIsDroppedNotInterleaved)
{
    open_port();
    ASSERT_NO_FATAL_FAILURE(fill_output_queue());
    int flags = fcntl(tty_fd(), F_GETFL);
    ASSERT_EQ(fcntl(tty_fd(), F_SETFL, flags & ~O_NONBLOCK), 0);

    // Many times what a full port can still take: the first writer waits.
    constexpr size_t LEN = 16384;
    const std::vector<uint8_t> frame_a(LEN, 'A');
    const std::vector<uint8_t> frame_b(LEN, 'B');
    std::mutex m;
    std::condition_variable cv;
    int results[2] = {0, 0};
    int errnos[2] = {0, 0};
    int done = 0;
    int first_done = -1;
    auto writer = [&](int idx, const std::vector<uint8_t> &frame) {
        int r = tty_write(frame.data(), static_cast<uint16_t>(frame.size()));
        int e = errno;
        std::lock_guard<std::mutex> lock(m);
        results[idx] = r;
        errnos[idx] = e;
        if (done++ == 0)
            first_done = idx;
        cv.notify_all();
    };

    testing::internal::CaptureStderr();
    std::thread a(writer, 0, std::cref(frame_a));
    std::thread b(writer, 1, std::cref(frame_b));
    // The waits are bounded only so that a lock that blocks instead of
    // failing ends in a failed test rather than a hung one.
    auto wait_done = [&](int count) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return done >= count; });
    };
    bool one_returned_early = wait_done(1);
    std::vector<uint8_t> got = read_master(queued + LEN);
    if (!wait_done(2))
        read_master(LEN);
    a.join();
    b.join();
    std::string err = testing::internal::GetCapturedStderr();

    ASSERT_TRUE(one_returned_early) << "the second writer waited for the stuck one";
    int loser = first_done;
    int winner = 1 - loser;
    EXPECT_EQ(results[loser], -1);
    EXPECT_EQ(errnos[loser], EBUSY);
    EXPECT_EQ(results[winner], static_cast<int>(LEN));
    EXPECT_EQ(err, std::string("tty_write: mutex lock failed: ") + strerror(EBUSY) + "\n");

    ASSERT_EQ(got.size(), queued + LEN);
    const uint8_t won = winner == 0 ? 'A' : 'B';
    for (size_t i = 0; i < queued; i++)
        ASSERT_EQ(got[i], 'F') << "at " << i;
    for (size_t i = queued; i < got.size(); i++)
        ASSERT_EQ(got[i], won) << "at " << i;
    ASSERT_EQ(fcntl(tty_fd(), F_SETFL, flags), 0);
    // The lock is free again, and nothing of the dropped frame follows.
    uint8_t one = 'C';
    testing::internal::CaptureStderr();
    EXPECT_EQ(tty_write(&one, 1), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read_master(1), std::vector<uint8_t>{'C'});
}

// Writers that meet while each write takes microseconds: each waits its turn,
// none loses its frame, and the frames stay whole on the wire.
TEST_F(TtyTest, WritersThatMeetAllGetThroughWhole)
{
    open_port();
    // All frames fit the master's read ring, so no write can find it full.
    constexpr size_t FRAME = 16, PER_WRITER = 120;
    static_assert(2 * FRAME * PER_WRITER <= MASTER_READ_MAX, "everything fits unread");
    std::atomic<bool> go{false};
    std::atomic<int> failed{0};
    auto writer = [&](uint8_t fill) {
        const std::vector<uint8_t> frame(FRAME, fill);
        while (!go.load())
            std::this_thread::yield();
        for (size_t i = 0; i < PER_WRITER; i++)
            if (tty_write(frame.data(), FRAME) != static_cast<int>(FRAME))
                failed++;
    };
    testing::internal::CaptureStderr();
    std::thread a(writer, 'A');
    std::thread b(writer, 'B');
    go = true;
    a.join();
    b.join();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(failed.load(), 0);
    std::vector<uint8_t> got = read_master(2 * FRAME * PER_WRITER);
    ASSERT_EQ(got.size(), 2 * FRAME * PER_WRITER);
    for (size_t f = 0; f < got.size(); f += FRAME)
        for (size_t i = 1; i < FRAME; i++)
            ASSERT_EQ(got[f + i], got[f]) << "frame at " << f;
}

// The port replaced by a pipe of the driver's queue size, read by the test:
// unlike a pseudo-terminal, a pipe takes no more than its size, so a writer
// faster than the line meets a full port as on the board.
class TtySlowPortTest : public TtyTest {
protected:
    void SetUp() override
    {
        // The drainer keeps the line's pace only where threads run at the
        // processor's speed; an emulated one falls so far behind that the
        // writer's bound runs out. Nothing here depends on byte order.
        if (running_under_emulator())
            GTEST_SKIP() << "qemu-user runs the line-rate drainer too slowly";
        TtyTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(open_port());
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
        ASSERT_EQ(fcntl(p[1], F_SETPIPE_SZ, 4096), 4096) << strerror(errno);
        ASSERT_EQ(dup2(p[1], tty_fd()), tty_fd());
        close(p[1]);
        line = p[0];
        ASSERT_EQ(fcntl(line, F_SETFL, fcntl(line, F_GETFL) & ~O_NONBLOCK), 0);
    }

    void TearDown() override
    {
        stop_drain();
        TtyTest::TearDown();
        close(line);
    }

    // Reads the pipe as the line empties the driver's queue: 10.85 us a byte.
    void start_drain()
    {
        drainer = std::thread([this] {
            const auto start = std::chrono::steady_clock::now();
            size_t taken = 0;
            uint8_t chunk[256];
            while (!drain_stop.load()) {
                std::this_thread::sleep_for(std::chrono::microseconds(500));
                auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
                size_t allowed = static_cast<size_t>(us) * 92160 / 1000000;
                while (taken < allowed && !drain_stop.load()) {
                    struct pollfd pfd = {line, POLLIN, 0};
                    if (poll(&pfd, 1, 0) != 1)
                        break;
                    size_t want = std::min(sizeof(chunk), allowed - taken);
                    ssize_t n = read(line, chunk, want);
                    if (n <= 0) {
                        drain_stop = true;
                        break;
                    }
                    taken += static_cast<size_t>(n);
                    std::lock_guard<std::mutex> lock(drained_lock);
                    drained.insert(drained.end(), chunk, chunk + n);
                }
            }
        });
    }

    void stop_drain()
    {
        drain_stop = true;
        if (drainer.joinable())
            drainer.join();
    }

    size_t line_pending()
    {
        int n = 0;
        EXPECT_EQ(ioctl(line, FIONREAD, &n), 0);
        return static_cast<size_t>(n);
    }

    int line = -1;
    std::thread drainer;
    std::atomic<bool> drain_stop{false};
    std::mutex drained_lock;
    std::vector<uint8_t> drained;
};

// Frames of each writer carry its mark and their number, so the stream
// read back shows a cut, a lost, a reordered or an interleaved frame.
std::vector<uint8_t> numbered_frame(uint8_t writer, size_t n)
{
    // Small and line-sized frames, and ones longer than the whole queue,
    // which the port can only take in parts.
    static const size_t sizes[] = {200, 17, 1023, 64, 6000, 316};
    std::vector<uint8_t> f(sizes[n % (sizeof(sizes) / sizeof(sizes[0]))], writer);
    f[1] = static_cast<uint8_t>(n >> 8);
    f[2] = static_cast<uint8_t>(n);
    return f;
}

TEST_F(TtySlowPortTest, FramesToASlowPortArriveWholeInOrderAndApart)
{
    constexpr size_t PER_WRITER = 40;
    size_t total = 0;
    for (size_t n = 0; n < PER_WRITER; n++)
        total += 2 * numbered_frame('A', n).size();
    start_drain();
    std::atomic<int> failed{0};
    auto writer = [&](uint8_t mark) {
        for (size_t n = 0; n < PER_WRITER; n++) {
            std::vector<uint8_t> f = numbered_frame(mark, n);
            if (tty_write(f.data(), static_cast<uint16_t>(f.size())) != static_cast<int>(f.size()))
                failed++;
            // Senders do some work between frames; together they still
            // offer the line about twice what it carries.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    testing::internal::CaptureStderr();
    std::thread a(writer, 'A');
    std::thread b(writer, 'B');
    a.join();
    b.join();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(failed.load(), 0);
    for (int i = 0; i < 3000 && line_pending() > 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop_drain();

    std::lock_guard<std::mutex> lock(drained_lock);
    ASSERT_EQ(drained.size(), total);
    size_t next[2] = {0, 0};
    for (size_t at = 0; at < drained.size();) {
        uint8_t mark = drained[at];
        ASSERT_TRUE(mark == 'A' || mark == 'B') << "no frame starts at " << at;
        size_t &n = next[mark - 'A'];
        std::vector<uint8_t> want = numbered_frame(mark, n);
        ASSERT_LE(at + want.size(), drained.size()) << "frame " << n << " of " << mark << " cut";
        ASSERT_TRUE(std::equal(want.begin(), want.end(), drained.begin() + at))
            << "frame " << n << " of " << mark << " at " << at << " is not whole";
        at += want.size();
        n++;
    }
    EXPECT_EQ(next[0], PER_WRITER);
    EXPECT_EQ(next[1], PER_WRITER);
}

// Nobody reads: a frame the port takes nothing of, and one it takes only in
// part, both fail after a bounded wait; neither is reported written.
TEST_F(TtySlowPortTest, StalledLineFailsTheWriteNeverACount)
{
    struct Case {
        const char *name;
        size_t prefill;
        uint16_t len;
        size_t added;  // what reaches the line of the failed frame
        const char *stderr_text;
    };
    const std::string eagain = std::string("tty_write: write tty failed: ") + strerror(EAGAIN) + "\n";
    const Case cases[] = {
        {"full queue, nothing taken", 4096, 200, 0, eagain.c_str()},
        {"queue fills under the frame", 0, 6000, 4096, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> filler(4096, 'F');
        while (line_pending() > 0)
            ASSERT_GT(read(line, filler.data(), filler.size()), 0);
        if (c.prefill) {
            ASSERT_EQ(write(tty_fd(), filler.data(), c.prefill), static_cast<ssize_t>(c.prefill));
        }
        const std::vector<uint8_t> frame(c.len, 'X');
        testing::internal::CaptureStderr();
        errno = 0;
        EXPECT_EQ(tty_write(frame.data(), c.len), -1);
        EXPECT_EQ(errno, EAGAIN);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderr_text);
        EXPECT_EQ(line_pending(), c.prefill + c.added);
    }
}

TEST_F(TtySlowPortTest, StopWritesFinishesTheFrameFirst)
{
    const std::vector<uint8_t> frame(6000, 'X');
    std::atomic<int> written{0};
    std::thread writer(
        [&] { written = tty_write(frame.data(), static_cast<uint16_t>(frame.size())); });
    // The writer is in the middle of its frame once the queue is full.
    for (int i = 0; i < 10000 && line_pending() < 4096; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(line_pending(), 4096u);
    start_drain();
    EXPECT_EQ(tty_stop_writes(2000000), 0);
    writer.join();
    EXPECT_EQ(written.load(), 6000);
    // The reader keeps its port; only writes end.
    EXPECT_NE(tty_fd(), -1);
    const uint8_t one = 'C';
    EXPECT_EQ(tty_write(&one, 1), -1);
    for (int i = 0; i < 3000 && line_pending() > 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop_drain();
    std::lock_guard<std::mutex> lock(drained_lock);
    EXPECT_EQ(drained, frame);
}

TEST_F(TtySlowPortTest, StopWritesOnAStuckWriterStillKeepsLaterWritesOff)
{
    const std::vector<uint8_t> frame(6000, 'X');
    std::atomic<int> written{0};
    std::thread writer(
        [&] { written = tty_write(frame.data(), static_cast<uint16_t>(frame.size())); });
    for (int i = 0; i < 10000 && line_pending() < 4096; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(line_pending(), 4096u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(tty_stop_writes(1000), -1);
    writer.join();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(written.load(), -1);
    const uint8_t one = 'C';
    EXPECT_EQ(tty_write(&one, 1), -1);
    EXPECT_EQ(line_pending(), 4096u);
}

}  // namespace
