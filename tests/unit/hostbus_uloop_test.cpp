/*
 * Exercises libubox's uloop event loop: timeout ordering and re-arming, the add and cancel return
 * codes, run timeouts, the exit value after a signal, fd callbacks and masks, freeing fds from
 * inside a callback, preserving existing signal handlers, and optional child reaping. Most tests
 * use the Uloop fixture, which wraps each test in uloop_init and uloop_done. UloopFd adds a
 * socketpair whose sv[0] end a Reader watches. Timer, Stopper, Reader and Victim each embed the
 * libubox struct, and their callbacks get back the outer object with container_of, so each
 * callback must name the member that was registered.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern "C" {
#include <libubox/uloop.h>
#include <libubox/utils.h>
}

namespace {

// Reads the monotonic clock, which wall-clock changes do not move, so it is only meaningful as a
// difference between two calls.
long long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

class Uloop : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, uloop_init()); }
    void TearDown() override { uloop_done(); }
};

// The callback reaches a Timer only through its embedded t. rearms counts how many more times it
// re-sets itself 5 ms ahead, and ends stops the loop once those are spent.
struct Timer {
    uloop_timeout t;
    const char *name;
    std::vector<std::string> *log;
    int rearms;
    bool ends;
};

void timer_cb(uloop_timeout *t)
{
    Timer *timer = container_of(t, Timer, t);
    timer->log->push_back(timer->name);
    // The decrement happens after the test, so rearms 2 gives three calls: at 2 and at 1 it
    // re-arms, and at 0 it falls through. That is why "c" appears three times in the log.
    if (timer->rearms-- > 0)
        uloop_timeout_set(t, 5);
    else if (timer->ends)
        uloop_end();
}

Timer make_timer(const char *name, std::vector<std::string> *log, int rearms = 0, bool ends = false)
{
    // Value-initialised, so the embedded uloop_timeout starts out not pending.
    Timer timer{};
    timer.t.cb = timer_cb;
    timer.name = name;
    timer.log = log;
    timer.rearms = rearms;
    timer.ends = ends;
    return timer;
}

TEST_F(Uloop, TimeoutsFireInDeadlineOrderAndCanRearm)
{
    std::vector<std::string> log;
    // uloop keeps pointers into this array, so it must outlive uloop_run.
    Timer timers[] = {
        make_timer("a", &log), make_timer("b", &log), make_timer("c", &log, 2),
        make_timer("d", &log), make_timer("end", &log, 0, true),
    };
    // Wide gaps between the groups: the rearmed timer must come before "a"
    // even on a slow emulator.
    const int delays[] = {200, 10, 20, 10, 300};
    const long long start = now_ms();
    for (size_t i = 0; i < ARRAY_SIZE(timers); i++)
        ASSERT_EQ(0, uloop_timeout_set(&timers[i].t, delays[i]));

    EXPECT_EQ(0, uloop_run());
    // Deadlines are b 10, d 10, c 20, a 200 and end 300. b and d share a deadline and fire in the
    // order they were set. c fires again at about 25 and 30 ms, well before a, and end stops the
    // loop.
    EXPECT_EQ((std::vector<std::string>{"b", "d", "c", "c", "c", "a", "end"}), log);
    EXPECT_GE(now_ms() - start, 300);
    for (const Timer &timer : timers)
        EXPECT_FALSE(timer.t.pending);
}

TEST_F(Uloop, AddAndCancelReportWhetherTheTimeoutWasPending)
{
    uloop_timeout t{};
    // A zeroed timeout is not pending, so both cancel and remaining64 report -1.
    EXPECT_EQ(-1, uloop_timeout_cancel(&t));
    EXPECT_EQ(-1, uloop_timeout_remaining64(&t));
    EXPECT_EQ(0, uloop_timeout_add(&t));
    // A second add on a timeout that is already pending is refused with -1. In contrast,
    // uloop_timeout_set below re-arms it and returns 0.
    EXPECT_EQ(-1, uloop_timeout_add(&t));
    EXPECT_EQ(0, uloop_timeout_set(&t, 5000));
    EXPECT_LE(uloop_timeout_remaining64(&t), 5000);
    EXPECT_GT(uloop_timeout_remaining64(&t), 4000);
    // Re-setting to a shorter delay replaces the 5000 ms deadline rather than keeping the earlier
    // one.
    EXPECT_EQ(0, uloop_timeout_set(&t, 100));
    EXPECT_LE(uloop_timeout_remaining64(&t), 100);
    EXPECT_GT(uloop_timeout_remaining64(&t), 0);
    EXPECT_EQ(0, uloop_timeout_cancel(&t));
    EXPECT_FALSE(t.pending);
    EXPECT_EQ(-1, uloop_timeout_cancel(&t));
}

TEST_F(Uloop, RunTimeoutClearsCancelledAndWaitsItsTime)
{
    // The flag is set before the run. The run must clear it and still wait the full 50 ms instead
    // of returning at once.
    uloop_cancelled = true;
    const long long start = now_ms();
    EXPECT_EQ(0, uloop_run_timeout(50));
    const long long took = now_ms() - start;
    EXPECT_GE(took, 50);
    // The upper bound only catches a run that hangs.
    EXPECT_LT(took, 5000);
}

struct Stopper {
    uloop_timeout t;
    int sig;
};

// When sig is nonzero, the signal goes through uloop's handler to end the loop. When sig is 0, the
// loop is ended directly.
void stopper_cb(uloop_timeout *t)
{
    Stopper *stopper = container_of(t, Stopper, t);
    if (stopper->sig)
        raise(stopper->sig);
    else
        uloop_end();
}

TEST_F(Uloop, RunReturnsTheSignalThatStoppedIt)
{
    // The final 0 checks that a run after a signal-stopped run returns 0 again, so the previous
    // signal does not carry over.
    for (int sig : {0, SIGTERM, SIGINT, 0}) {
        SCOPED_TRACE(sig);
        Stopper stopper{};
        stopper.t.cb = stopper_cb;
        stopper.sig = sig;
        uloop_timeout_set(&stopper.t, 1);
        const long long start = now_ms();
        // The 10 s limit is checked against the 5 s bound, which proves the stop came from the 1
        // ms callback and not from the run timeout.
        EXPECT_EQ(sig, uloop_run_timeout(10000));
        EXPECT_LT(now_ms() - start, 5000);
    }
}

// Reads what is there, records what the loop reported, and unregisters itself.
struct Reader {
    uloop_fd fd;
    int calls;
    unsigned int events;
    bool eof;
    bool error;
    bool registered;
    // data builds up across reads until it reaches 64 bytes; len is how much of it is filled.
    char data[64];
    size_t len;
};

void reader_cb(uloop_fd *u, unsigned int events)
{
    Reader *r = container_of(u, Reader, fd);
    r->calls++;
    r->events = events;
    r->eof = u->eof;
    r->error = u->error;
    r->registered = u->registered;
    ssize_t n;
    // The loop reads until the buffer is full or read returns 0 or -1. It ends at -1 only because
    // the fd is nonblocking, which an add without ULOOP_BLOCKING ensures.
    while (r->len < sizeof(r->data) && (n = read(u->fd, r->data + r->len, sizeof(r->data) - r->len)) > 0)
        r->len += static_cast<size_t>(n);
    // The callback deletes itself, so each add gives at most one call; the tests add again to keep
    // watching.
    uloop_fd_delete(u);
}

class UloopFd : public Uloop {
protected:
    // Both ends start at -1 so TearDown closes only what is open. A test that closes sv[1] itself
    // sets it back to -1.
    int sv[2] = {-1, -1};
    Reader r{};

    void SetUp() override
    {
        Uloop::SetUp();
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        r.fd.cb = reader_cb;
        r.fd.fd = sv[0];
    }
    void TearDown() override
    {
        // Unregisters before closing, so the loop never watches a closed descriptor.
        uloop_fd_delete(&r.fd);
        for (int fd : sv)
            if (fd >= 0)
                close(fd);
        Uloop::TearDown();
    }
    bool nonblocking() const { return (fcntl(sv[0], F_GETFL) & O_NONBLOCK) != 0; }
};

TEST_F(UloopFd, ReadCallbackGetsTheData)
{
    // The data is written before the add, so the first poll already sees the fd readable.
    ASSERT_EQ(4, write(sv[1], "ping", 4));
    ASSERT_EQ(0, uloop_fd_add(&r.fd, ULOOP_READ));
    EXPECT_TRUE(r.fd.registered);
    EXPECT_TRUE(nonblocking());
    EXPECT_EQ(0, uloop_run_timeout(100));
    EXPECT_EQ(1, r.calls);
    EXPECT_EQ(unsigned(ULOOP_READ), r.events);
    EXPECT_EQ("ping", std::string(r.data, r.len));
    EXPECT_FALSE(r.eof);
    EXPECT_FALSE(r.error);
}

TEST_F(UloopFd, MaskFollowsTheLastAddAndNoEventsMeansDelete)
{
    ASSERT_EQ(4, write(sv[1], "ping", 4));
    // ULOOP_BLOCKING leaves O_NONBLOCK off. The next add replaces the whole mask, so the fd turns
    // nonblocking and only WRITE is reported.
    ASSERT_EQ(0, uloop_fd_add(&r.fd, ULOOP_READ | ULOOP_BLOCKING));
    EXPECT_FALSE(nonblocking());
    ASSERT_EQ(0, uloop_fd_add(&r.fd, ULOOP_WRITE));
    EXPECT_TRUE(nonblocking());
    EXPECT_EQ(0, uloop_run_timeout(50));
    EXPECT_EQ(1, r.calls);
    EXPECT_EQ(unsigned(ULOOP_WRITE), r.events);

    ASSERT_EQ(0, uloop_fd_add(&r.fd, ULOOP_READ));
    // Adding with a mask of 0 unregisters the fd, so calls stays at 1 through the next run.
    EXPECT_EQ(0, uloop_fd_add(&r.fd, 0));
    EXPECT_FALSE(r.fd.registered);
    EXPECT_EQ(0, uloop_run_timeout(50));
    EXPECT_EQ(1, r.calls);
}

TEST_F(UloopFd, PeerCloseSetsEofAndHangUpUnregisters)
{
    // A half close leaves the fd watched; a full close is a hang-up as well.
    ASSERT_EQ(0, shutdown(sv[1], SHUT_WR));
    ASSERT_EQ(0, uloop_fd_add(&r.fd, ULOOP_READ));
    EXPECT_EQ(0, uloop_run_timeout(50));
    EXPECT_EQ(1, r.calls);
    EXPECT_TRUE(r.eof);
    EXPECT_FALSE(r.error);
    // A half close sets eof but leaves the fd registered while the callback runs.
    EXPECT_TRUE(r.registered);

    // Adding again clears the eof left over from the previous run.
    ASSERT_EQ(0, uloop_fd_add(&r.fd, ULOOP_READ));
    EXPECT_FALSE(r.fd.eof);
    close(sv[1]);
    sv[1] = -1;
    // This callback neither reads nor deletes, so the registered value it records is whatever
    // uloop itself left after the full hang-up.
    r.fd.cb = [](uloop_fd *u, unsigned int events) {
        Reader *reader = container_of(u, Reader, fd);
        reader->calls++;
        reader->events = events;
        reader->eof = u->eof;
        reader->error = u->error;
        reader->registered = u->registered;
    };
    EXPECT_EQ(0, uloop_run_timeout(50));
    EXPECT_EQ(2, r.calls);
    EXPECT_TRUE(r.eof);
    EXPECT_TRUE(r.error);
    EXPECT_FALSE(r.registered);
    EXPECT_TRUE(r.events & ULOOP_READ);
}

struct Victim {
    uloop_fd fd;
    int peer;
};

// These are globals because victim_cb is given no pointer to the other victim. Freed entries are
// set to null and skipped.
Victim *victims[2];
int victim_calls;

// Tears down every victim, the one being called included, as a server drops clients.
void victim_cb(uloop_fd *, unsigned int)
{
    victim_calls++;
    // Frees both victims, including the one whose callback is running, while the other still has a
    // read event pending. victim_calls of 1 shows the loop did not call into the freed one.
    for (Victim *&v : victims) {
        if (!v)
            continue;
        uloop_fd_delete(&v->fd);
        close(v->fd.fd);
        close(v->peer);
        delete v;
        v = nullptr;
    }
}

TEST_F(Uloop, CallbackMayDeleteAndFreeFdsWithEventsPending)
{
    // Reset here because the globals outlive the test.
    victim_calls = 0;
    for (Victim *&v : victims) {
        int pair[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
        // One byte on each pair makes both fds readable in the same poll round.
        ASSERT_EQ(1, write(pair[1], "x", 1));
        v = new Victim{};
        v->fd.cb = victim_cb;
        v->fd.fd = pair[0];
        v->peer = pair[1];
        ASSERT_EQ(0, uloop_fd_add(&v->fd, ULOOP_READ));
    }
    EXPECT_EQ(0, uloop_run_timeout(50));
    EXPECT_EQ(1, victim_calls);
}

int foreign_term_calls;

void foreign_term_handler(int)
{
    foreign_term_calls++;
}

TEST(UloopSignals, HandlersTheApplicationSetAreKept)
{
    // The handler is installed before uloop_init. Calling init twice checks that repeated
    // initialisation also leaves it alone.
    struct sigaction act{}, old{}, now{};
    act.sa_handler = foreign_term_handler;
    sigemptyset(&act.sa_mask);
    ASSERT_EQ(0, sigaction(SIGTERM, &act, &old));
    ASSERT_EQ(0, uloop_init());
    ASSERT_EQ(0, uloop_init());

    foreign_term_calls = 0;
    raise(SIGTERM);
    // raise runs the foreign handler before it returns. The 20 ms run returning 0 shows SIGTERM
    // left no stop status behind.
    EXPECT_EQ(1, foreign_term_calls);
    EXPECT_EQ(0, uloop_run_timeout(20));
    uloop_done();
    sigaction(SIGTERM, nullptr, &now);
    EXPECT_EQ(foreign_term_handler, now.sa_handler);
    // Restores the handler the process had before this test.
    sigaction(SIGTERM, &old, nullptr);

    // With SIGINT at its default, an init and done pair must leave it at SIG_DFL.
    ASSERT_EQ(0, uloop_init());
    uloop_done();
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(SIG_DFL, now.sa_handler);
}

enum ChildState { RUNNING, EXITED, REAPED };

// WNOWAIT looks at the child without reaping it.
ChildState child_state(pid_t pid)
{
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0)
        return errno == ECHILD ? REAPED : RUNNING;
    // With WNOHANG and no exited child, waitid returns 0 and leaves the zeroed si_pid at 0, which
    // counts as RUNNING.
    return info.si_pid == pid ? EXITED : RUNNING;
}

TEST(UloopSignals, ChildrenAreReapedOnlyWhenAsked)
{
    for (bool reap : {true, false}) {
        SCOPED_TRACE(reap);
        // Set before uloop_init on each pass.
        uloop_handle_sigchld = reap;
        ASSERT_EQ(0, uloop_init());
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            _exit(3);
        // Runs the loop in 20 ms slices, about 2 s at most, until the child has exited or been
        // reaped. The extra 50 ms run then gives the loop its chance to reap.
        for (int i = 0; i < 100 && child_state(pid) == RUNNING; i++)
            uloop_run_timeout(20);
        uloop_run_timeout(50);
        EXPECT_EQ(reap ? REAPED : EXITED, child_state(pid));
        if (!reap) {
            int status = 0;
            // When not reaping, the test collects the child itself, so no exited child is left
            // over for the next pass.
            EXPECT_EQ(pid, waitpid(pid, &status, 0));
            EXPECT_EQ(3, WEXITSTATUS(status));
        }
        uloop_done();
    }
    // Puts back the value the other tests expect.
    uloop_handle_sigchld = true;
}

} // namespace
