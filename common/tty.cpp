#include "tty.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include "thread.h"
#include "zrlink.h"

static const char TTY_PATH[] = "/dev/ttyATH0";

static std::atomic<int> tty_port_fd{-1};
// Set once the process is stopping: no frame starts after it.
static std::atomic<bool> tty_writes_stopped{false};
static pthread_mutex_t tty_write_lock = PTHREAD_MUTEX_INITIALIZER;

// The relays open the port at 921600 baud: 10 bits a byte on the line.
static constexpr unsigned TTY_BYTES_PER_S = 921600 / 10;
// The board's serial driver queues 4 KiB; a frame that meets a full queue
// waits for that much to leave, then for its own bytes.
static constexpr unsigned TTY_DRIVER_QUEUE = 4096;

static constexpr unsigned tty_line_us(unsigned bytes)
{
    return static_cast<unsigned>(static_cast<unsigned long long>(bytes) * 1000000 /
                                 TTY_BYTES_PER_S);
}

// The longest a writer holds the lock to finish one frame of the longest kind.
static constexpr unsigned TTY_FRAME_HOLD_US = tty_line_us(TTY_DRIVER_QUEUE + ZRLINK_MAX_LEN);
// A writer queued behind others finishing their frames waits its turn; one
// still waiting after two of them meets a stuck port and drops its frame, so
// that no sending loop stalls on the UART.
static constexpr unsigned TTY_LOCK_WAIT_US = 2 * TTY_FRAME_HOLD_US;
// A full queue is tried again at least this often: about 92 bytes of line time.
static constexpr int TTY_ROOM_POLL_MS = 1;

struct tty_speed {
    int rate;
    speed_t constant;
};

static const struct tty_speed tty_speeds[] = {
    {921600, B921600}, {230400, B230400}, {115200, B115200}, {57600, B57600}, {38400, B38400},
    {19200, B19200},   {9600, B9600},     {4800, B4800},     {2400, B2400},   {300, B300},
};

static speed_t tty_speed_for(int rate)
{
    for (const struct tty_speed &s : tty_speeds) {
        if (s.rate == rate) {
            fprintf(stderr, "%s: speed %d -> baudrate %d\n", "tty_set_baudrate", rate,
                    static_cast<int>(s.constant));
            return s.constant;
        }
    }
    fprintf(stderr, "%s: Unsupported baud rate: %d. Use 921600 as default\n", "tty_set_baudrate",
            rate);
    return B921600;
}

int tty_set_baudrate(int fd, int rate)
{
    if (tty_port_fd == -1)
        return -1;
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0) {
        fprintf(stderr, "%s: tcgetattr() failed: %s\n", __func__, strerror(errno));
        return -1;
    }
    cfmakeraw(&tio);
    cfsetspeed(&tio, tty_speed_for(rate));
    tcflush(fd, TCIOFLUSH);
    if (tcsetattr(fd, TCSAFLUSH, &tio) != 0) {
        fprintf(stderr, "%s: tcsetattr() failed: %s\n", __func__, strerror(errno));
        return -1;
    }
    return 0;
}

int tty_init_path(const char *path, int rate)
{
    // Close-on-exec: the relays run shell tools, which must not inherit the port.
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    int open_errno = errno;
    int old = tty_port_fd.exchange(fd);
    if (old >= 0)
        close(old);
    tty_writes_stopped.store(false);
    if (fd < 0) {
        syslog(LOG_ERR, "%s: Open tty %s failed: %s", "tty_init", path, strerror(open_errno));
        return -1;
    }
    if (tty_set_baudrate(fd, rate) != 0) {
        syslog(LOG_ERR, "%s: Set tty %s baudrate %d failed!", "tty_init", path, rate);
        tty_close();
        return -1;
    }
    return fd;
}

int tty_init(int rate)
{
    return tty_init_path(TTY_PATH, rate);
}

static long long tty_now_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Writes the whole frame, waiting for room in the queue: the count written.
// Less than len means the port stalled or failed; errno says why.
static size_t tty_write_whole(int fd, const uint8_t *buf, uint16_t len)
{
    const long long deadline = tty_now_us() + tty_line_us(TTY_DRIVER_QUEUE + len);
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, buf + done, len - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return done;
        if (tty_now_us() >= deadline) {
            errno = EAGAIN;
            return done;
        }
        // A pseudo-terminal does not always wake a writer polling for room
        // as its reader drains it, so the wait is cut short and the write
        // tried again.
        struct pollfd pfd = {fd, POLLOUT, 0};
        poll(&pfd, 1, TTY_ROOM_POLL_MS);
    }
    return done;
}

int tty_write(const uint8_t *buf, uint16_t len)
{
    if (!buf || len == 0 || tty_port_fd == -1)
        return -1;
    int err = mutex_lock_within(&tty_write_lock, TTY_LOCK_WAIT_US);
    if (err != 0) {
        errno = err;
        fprintf(stderr, "%s: mutex lock failed: %s\n", __func__, strerror(err));
        return -1;
    }
    // Read under the lock: a stop that came while this writer waited holds.
    int fd = tty_port_fd;
    if (fd == -1 || tty_writes_stopped.load()) {
        pthread_mutex_unlock(&tty_write_lock);
        return -1;
    }
    size_t done = tty_write_whole(fd, buf, len);
    int write_errno = errno;
    pthread_mutex_unlock(&tty_write_lock);
    if (done == len)
        return len;
    if (done == 0)
        fprintf(stderr, "%s: write tty failed: %s\n", __func__, strerror(write_errno));
    else
        syslog(LOG_ERR, "%s: frame cut after %zu of %u bytes: %s", __func__, done,
               static_cast<unsigned>(len), strerror(write_errno));
    errno = write_errno;
    return -1;
}

int tty_stop_writes(unsigned wait_us)
{
    // Writers check the flag under the lock: once it is set there, none starts a frame.
    tty_writes_stopped.store(true);
    if (mutex_lock_within(&tty_write_lock, wait_us) != 0)
        return -1;
    pthread_mutex_unlock(&tty_write_lock);
    return 0;
}

int tty_flush(void)
{
    int fd = tty_port_fd;
    if (fd == -1)
        return -1;
    return tcflush(fd, TCIOFLUSH);
}

int tty_fd(void)
{
    return tty_port_fd;
}

void tty_close(void)
{
    int fd = tty_port_fd.exchange(-1);
    if (fd >= 0)
        close(fd);
}
