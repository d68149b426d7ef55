#include "stop.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include "thread.h"
#include "tty.h"

// How long a frame already being written to the UART may take to finish
// before the process ends: well beyond the longest a writer keeps the port
// (a full driver queue and a frame of 1023 bytes, about 56 ms on the line),
// so only a stuck writer is cut off.
static constexpr unsigned STOP_TTY_WAIT_US = 250000;

// Read end, write end. The handler only writes the signal's number here, the
// one thing a handler may safely do; the stopper thread does the rest.
static int stop_pipe[2] = {-1, -1};

static void stop_signal_handler(int signo)
{
    int saved_errno = errno;
    unsigned char byte = static_cast<unsigned char>(signo);
    // A full pipe already holds a stop request: nothing is lost by dropping this one.
    ssize_t written = write(stop_pipe[1], &byte, 1);
    (void)written;
    errno = saved_errno;
}

static const char *stop_signal_name(int signo)
{
    return signo == SIGINT ? "SIGINT" : "SIGTERM";
}

static int wait_stop_signal(void)
{
    unsigned char byte;
    ssize_t n;
    do
        n = read(stop_pipe[0], &byte, 1);
    while (n < 0 && errno == EINTR);
    return n == 1 ? byte : -1;
}

// The relay's threads are detached and most never return: they sleep in
// select for up to 1.5 s or wait on a shell command that may take longer.
// The process therefore ends with _exit, which stops them all at once,
// rather than with exit, whose destructors and atexit handlers would run
// while those threads still use the state they tear down. Nothing is left
// to flush but stdout: the system log is written line by line, stderr is
// unbuffered, and the kernel closes every descriptor.
static void *stop_thread(void *)
{
    int signo = wait_stop_signal();
    if (signo < 0) {
        // Without its pipe the stop cannot be ordered: the signals end the process outright.
        syslog(LOG_ERR, "%s: read stop pipe failed: %m", __func__);
        signal(SIGTERM, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        return nullptr;
    }
    syslog(LOG_ERR, "%s: %s received, stopping", __func__, stop_signal_name(signo));
    if (tty_stop_writes(STOP_TTY_WAIT_US) != 0)
        syslog(LOG_ERR, "%s: UART write still in progress, stopping anyway", __func__);
    fflush(stdout);
    _exit(0);
}

static int take_stop_signal(int signo)
{
    struct sigaction act = {};
    act.sa_handler = stop_signal_handler;
    // Reads and writes of the other threads go on when the handler lands on them.
    act.sa_flags = SA_RESTART;
    sigemptyset(&act.sa_mask);
    return sigaction(signo, &act, nullptr);
}

int stop_on_signals(void)
{
    // Close-on-exec: the shell commands the relays run must not hold it.
    // Non-blocking on the write end: the handler never waits.
    if (pipe2(stop_pipe, O_CLOEXEC) != 0)
        return errno;
    if (fcntl(stop_pipe[1], F_SETFL, O_NONBLOCK) != 0)
        return errno;
    int err = start_detached_thread(stop_thread);
    if (err != 0)
        return err;
    if (take_stop_signal(SIGTERM) != 0 || take_stop_signal(SIGINT) != 0)
        return errno;
    return 0;
}
