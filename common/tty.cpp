#include "tty.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include "thread.h"

static const char TTY_PATH[] = "/dev/ttyATH0";

static std::atomic<int> tty_port_fd{-1};
static pthread_mutex_t tty_write_lock = PTHREAD_MUTEX_INITIALIZER;
// The lock keeps two frames from interleaving on the wire. The port is
// non-blocking, so a write holds it for microseconds; a writer still waiting
// after this long meets a stuck one and drops its frame, so that no sending
// loop stalls on the UART.
static constexpr unsigned TTY_LOCK_WAIT_US = 5000;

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

int tty_write(const uint8_t *buf, uint16_t len)
{
    int fd = tty_port_fd;
    if (!buf || len == 0 || fd == -1)
        return -1;
    int err = mutex_lock_within(&tty_write_lock, TTY_LOCK_WAIT_US);
    if (err != 0) {
        errno = err;
        fprintf(stderr, "%s: mutex lock failed: %s\n", __func__, strerror(err));
        return -1;
    }
    ssize_t n = write(fd, buf, len);
    int write_errno = errno;
    pthread_mutex_unlock(&tty_write_lock);
    if (n == -1) {
        fprintf(stderr, "%s: write tty failed: %s\n", __func__, strerror(write_errno));
        errno = write_errno;
    }
    return static_cast<int>(n);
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
