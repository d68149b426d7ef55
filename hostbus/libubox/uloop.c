/*
 * Runs a single-threaded event loop over epoll, in which each watched uloop_fd is stored by
 * address in its epoll entry. Each uloop_run_timeout level fetches events into a batch on its
 * stack, chained through batches, so deleting an fd voids its pending events in every level.
 * Timeouts sit in one list ordered by monotonic deadline; each pass fires the due ones, waits for
 * the next one or the run's deadline, and dispatches. Signal handlers only set flags and write to
 * a self-pipe whose read end is itself a watched fd.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <libubox/uloop.h>

/* Shared by every run level and reset to false when a run starts, so uloop_end called before
   uloop_run has no effect. */
bool uloop_cancelled;
bool uloop_handle_sigchld = true;

enum { ULOOP_MAX_EVENTS = 16 };

/*
 * Events one uloop_run level fetched and is still dispatching. Deleting an fd
 * clears its entries in every level, so a callback may delete (and free) any
 * fd, itself included, while later events of the same batch are pending.
 */
struct uloop_batch {
	struct epoll_event events[ULOOP_MAX_EVENTS];
	int count;
	struct uloop_batch *outer;
};

/* A signal disposition uloop_init took over and uloop_done gives back. */
struct uloop_signal {
	int signo;
	bool taken;
	struct sigaction old;
};

static int poll_fd = -1;
static int wake_pipe[2] = { -1, -1 };
static struct uloop_fd wake_fd;
static struct uloop_batch *batches;
static LIST_HEAD(timeouts);
/* The value uloop_run_timeout returns: the stopping signal, -1 after an epoll_wait error,
   otherwise 0. */
static int run_status;

static volatile sig_atomic_t stop_signal;
static volatile sig_atomic_t child_exited;

static struct uloop_signal sig_int = { .signo = SIGINT };
static struct uloop_signal sig_term = { .signo = SIGTERM };
static struct uloop_signal sig_chld = { .signo = SIGCHLD };
static struct uloop_signal sig_pipe = { .signo = SIGPIPE };

static void uloop_log_errno(const char *what)
{
	fprintf(stderr, "uloop: %s: %s\n", what, strerror(errno));
}

static struct timeval uloop_now(void)
{
	struct timespec ts;
	struct timeval tv;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	tv.tv_sec = ts.tv_sec;
	tv.tv_usec = ts.tv_nsec / 1000;
	return tv;
}

static int64_t uloop_usec_between(const struct timeval *from, const struct timeval *to)
{
	return ((int64_t)to->tv_sec - from->tv_sec) * 1000000 + (to->tv_usec - from->tv_usec);
}

/* Rounded up, so a wait never ends just before the timeout is due. */
static int64_t uloop_msec_until(const struct timeval *when, const struct timeval *now)
{
	int64_t usec = uloop_usec_between(now, when);

	/* Example: 1500 microseconds left gives 2 ms; a due or past time gives 0. */
	return usec > 0 ? (usec + 999) / 1000 : 0;
}

static struct timeval uloop_after(int msecs)
{
	struct timeval tv = uloop_now();

	/* Zero or negative msecs mean now. Example: now at 5.900000 s plus 250 ms gives usec 1150000,
	   which carries to 6.150000. */
	if (msecs > 0) {
		tv.tv_sec += msecs / 1000;
		tv.tv_usec += (msecs % 1000) * 1000;
		if (tv.tv_usec >= 1000000) {
			tv.tv_sec++;
			tv.tv_usec -= 1000000;
		}
	}
	return tv;
}

static void uloop_wake(void)
{
	/* errno is kept because this runs inside signal handlers and must not disturb the interrupted
	   code. */
	int saved_errno = errno;
	/* A full pipe already holds a wake-up; the flags carry what happened. */
	ssize_t unused = write(wake_pipe[1], "", 1);

	(void)unused;
	errno = saved_errno;
}

static void uloop_stop_handler(int signo)
{
	stop_signal = signo;
	uloop_wake();
}

static void uloop_child_handler(int signo)
{
	(void)signo;
	child_exited = 1;
	uloop_wake();
}

static void uloop_reap_children(void)
{
	while (waitpid(-1, NULL, WNOHANG) > 0)
		;
}

static void uloop_handle_signals(void)
{
	if (child_exited) {
		/* Each flag is cleared before it is acted on, so a signal that arrives meanwhile sets it
		   again and writes a new wake-up. */
		child_exited = 0;
		uloop_reap_children();
	}
	if (stop_signal) {
		run_status = stop_signal;
		stop_signal = 0;
		uloop_cancelled = true;
	}
}

static void uloop_wake_cb(struct uloop_fd *sock, unsigned int events)
{
	char drain[64];

	(void)events;
	/* Reads until the non-blocking pipe is empty, so its level-triggered readiness does not
	   repeat. */
	while (read(sock->fd, drain, sizeof(drain)) > 0)
		;
	uloop_handle_signals();
}

/* Only a default disposition is replaced: the application's own handlers win. */
static void uloop_take_signal(struct uloop_signal *sig, void (*handler)(int))
{
	struct sigaction act;

	if (sig->taken || sigaction(sig->signo, NULL, &sig->old) < 0)
		return;
	/* SIG_IGN and SA_SIGINFO handlers count as the application's own and are left alone. */
	if ((sig->old.sa_flags & SA_SIGINFO) || sig->old.sa_handler != SIG_DFL)
		return;
	memset(&act, 0, sizeof(act));
	act.sa_handler = handler;
	/* SA_NOCLDSTOP stops stopped children from raising SIGCHLD. epoll_wait still returns EINTR
	   after a handler runs, and the run loop treats that as an empty batch. */
	act.sa_flags = SA_RESTART | (sig->signo == SIGCHLD ? SA_NOCLDSTOP : 0);
	sigemptyset(&act.sa_mask);
	if (sigaction(sig->signo, &act, NULL) < 0) {
		uloop_log_errno("sigaction");
		return;
	}
	sig->taken = true;
}

static void uloop_give_back_signal(struct uloop_signal *sig)
{
	if (!sig->taken)
		return;
	sigaction(sig->signo, &sig->old, NULL);
	sig->taken = false;
}

static void uloop_close_fds(void)
{
	if (poll_fd >= 0)
		close(poll_fd);
	if (wake_pipe[0] >= 0)
		close(wake_pipe[0]);
	if (wake_pipe[1] >= 0)
		close(wake_pipe[1]);
	poll_fd = wake_pipe[0] = wake_pipe[1] = -1;
	/* Closing poll_fd drops every registration, but only wake_fd's flag is reset here; the others
	   stay set, which uloop_watch tolerates. */
	wake_fd.registered = false;
}

int uloop_init(void)
{
	if (poll_fd >= 0)
		return 0;
	poll_fd = epoll_create1(EPOLL_CLOEXEC);
	if (poll_fd < 0) {
		uloop_log_errno("epoll_create1");
		return -1;
	}
	if (pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) < 0) {
		uloop_log_errno("pipe2");
		uloop_close_fds();
		return -1;
	}
	wake_fd.fd = wake_pipe[0];
	wake_fd.cb = uloop_wake_cb;
	if (uloop_fd_add(&wake_fd, ULOOP_READ) < 0) {
		uloop_close_fds();
		return -1;
	}
	/* Signals are taken last, once the pipe their handlers write to is watched. */
	uloop_take_signal(&sig_int, uloop_stop_handler);
	uloop_take_signal(&sig_term, uloop_stop_handler);
	if (uloop_handle_sigchld)
		uloop_take_signal(&sig_chld, uloop_child_handler);
	uloop_take_signal(&sig_pipe, SIG_IGN);
	return 0;
}

void uloop_done(void)
{
	if (poll_fd < 0)
		return;
	/* Handlers are restored before the pipe closes. Pending timeouts are then cancelled without
	   firing, and leftover flags are cleared so the next loop does not act on them. */
	uloop_give_back_signal(&sig_int);
	uloop_give_back_signal(&sig_term);
	uloop_give_back_signal(&sig_chld);
	uloop_give_back_signal(&sig_pipe);
	uloop_close_fds();
	while (!list_empty(&timeouts))
		uloop_timeout_cancel(list_first_entry(&timeouts, struct uloop_timeout, list));
	stop_signal = 0;
	child_exited = 0;
}

static int uloop_set_nonblock(int fd)
{
	int fl = fcntl(fd, F_GETFL);

	if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
		uloop_log_errno("fcntl O_NONBLOCK");
		return -1;
	}
	return 0;
}

/* registered may be stale when the loop was re-created: fall back to adding. */
static int uloop_watch(struct uloop_fd *sock, struct epoll_event *ev)
{
	if (sock->registered) {
		/* ENOENT means this epoll instance does not know the fd, as after uloop_done followed by
		   uloop_init, so the fd is added instead. */
		if (epoll_ctl(poll_fd, EPOLL_CTL_MOD, sock->fd, ev) == 0)
			return 0;
		if (errno != ENOENT) {
			uloop_log_errno("epoll_ctl MOD");
			return -1;
		}
	}
	if (epoll_ctl(poll_fd, EPOLL_CTL_ADD, sock->fd, ev) < 0) {
		uloop_log_errno("epoll_ctl ADD");
		return -1;
	}
	return 0;
}

int uloop_fd_add(struct uloop_fd *sock, unsigned int flags)
{
	struct epoll_event ev;

	if (!(flags & ULOOP_EVENT_MASK))
		return uloop_fd_delete(sock);
	if (poll_fd < 0) {
		fprintf(stderr, "uloop: uloop_fd_add before uloop_init\n");
		return -1;
	}
	if (!(flags & ULOOP_BLOCKING) && uloop_set_nonblock(sock->fd) < 0)
		return -1;
	memset(&ev, 0, sizeof(ev));
	/* EPOLLRDHUP is always requested, so a peer's close sets eof even on a write-only fd. */
	ev.events = EPOLLRDHUP;
	if (flags & ULOOP_READ)
		ev.events |= EPOLLIN;
	if (flags & ULOOP_WRITE)
		ev.events |= EPOLLOUT;
	if (flags & ULOOP_EDGE_TRIGGER)
		ev.events |= EPOLLET;
	/* This pointer is what comes back in events, so sock must keep its address while it is
	   registered. */
	ev.data.ptr = sock;
	if (uloop_watch(sock, &ev) < 0)
		return -1;
	sock->flags = (uint8_t)flags;
	sock->registered = true;
	sock->eof = false;
	sock->error = false;
	return 0;
}

static void uloop_forget_events(const struct uloop_fd *sock)
{
	struct uloop_batch *batch;
	int i;

	for (batch = batches; batch; batch = batch->outer)
		for (i = 0; i < batch->count; i++)
			if (batch->events[i].data.ptr == sock)
				batch->events[i].data.ptr = NULL;
}

int uloop_fd_delete(struct uloop_fd *sock)
{
	/* Pending events are voided before the registered check, so every call clears them. */
	uloop_forget_events(sock);
	if (!sock->registered)
		return 0;
	sock->registered = false;
	sock->flags = 0;
	/* Fails harmlessly when the fd was closed first, which already removed it. */
	if (poll_fd >= 0)
		epoll_ctl(poll_fd, EPOLL_CTL_DEL, sock->fd, NULL);
	return 0;
}

static void uloop_deliver(struct uloop_fd *sock, uint32_t ev)
{
	unsigned int events = 0;

	if (ev & (EPOLLIN | EPOLLRDHUP))
		events |= ULOOP_READ;
	if (ev & EPOLLOUT)
		events |= ULOOP_WRITE;
	/* A reader or writer learns about a hang-up by trying, so both are told. */
	if (ev & (EPOLLERR | EPOLLHUP))
		events |= ULOOP_READ | ULOOP_WRITE;
	/* Masking uses the registered flags before uloop_fd_delete zeroes them. Example: EPOLLHUP on a
	   read-only fd gives events READ, sets eof and error, and removes the fd. */
	events &= sock->flags;
	if (ev & (EPOLLRDHUP | EPOLLHUP))
		sock->eof = true;
	if (ev & (EPOLLERR | EPOLLHUP)) {
		uloop_fd_delete(sock);
		sock->error = true;
	}
	/* Called even when masking leaves events at 0, as for EPOLLRDHUP on a write-only fd, so the
	   callback can still see eof. */
	sock->cb(sock, events);
}

static void uloop_dispatch(struct uloop_batch *batch)
{
	int i;

	for (i = 0; i < batch->count; i++) {
		struct uloop_fd *sock = (struct uloop_fd *)batch->events[i].data.ptr;

		if (sock)
			uloop_deliver(sock, batch->events[i].events);
	}
	batch->count = 0;
}

static bool uloop_timeval_after(const struct timeval *a, const struct timeval *b)
{
	return a->tv_sec > b->tv_sec || (a->tv_sec == b->tv_sec && a->tv_usec > b->tv_usec);
}

/* time must already be set, as uloop_timeout_set does. The new entry goes before the first
   strictly later one, or at the end. */
int uloop_timeout_add(struct uloop_timeout *timeout)
{
	struct list_head *pos;

	if (timeout->pending)
		return -1;
	/* Equal times keep the order they were added in. */
	list_for_each(pos, &timeouts)
		if (uloop_timeval_after(&list_entry(pos, struct uloop_timeout, list)->time, &timeout->time))
			break;
	list_add_tail(&timeout->list, pos);
	timeout->pending = true;
	return 0;
}

int uloop_timeout_set(struct uloop_timeout *timeout, int msecs)
{
	if (timeout->pending)
		uloop_timeout_cancel(timeout);
	/* Zero or negative msecs make it due at once, so it fires on the next pass. */
	timeout->time = uloop_after(msecs);
	return uloop_timeout_add(timeout);
}

int uloop_timeout_cancel(struct uloop_timeout *timeout)
{
	if (!timeout->pending)
		return -1;
	list_del(&timeout->list);
	timeout->pending = false;
	return 0;
}

int64_t uloop_timeout_remaining64(struct uloop_timeout *timeout)
{
	struct timeval now;

	if (!timeout->pending)
		return -1;
	now = uloop_now();
	return uloop_msec_until(&timeout->time, &now);
}

int uloop_timeout_remaining(struct uloop_timeout *timeout)
{
	int64_t msecs = uloop_timeout_remaining64(timeout);

	return msecs > INT_MAX ? INT_MAX : (int)msecs;
}

static void uloop_run_timeouts(void)
{
	/* now is sampled once, so a timeout re-armed for 0 ms from its own callback falls after now
	   and waits for the next pass instead of looping here. */
	struct timeval now = uloop_now();

	while (!list_empty(&timeouts) && !uloop_cancelled) {
		struct uloop_timeout *t = list_first_entry(&timeouts, struct uloop_timeout, list);

		if (uloop_timeval_after(&t->time, &now))
			break;
		/* Cancelled before its callback runs, so the callback can re-arm it. */
		uloop_timeout_cancel(t);
		if (t->cb)
			t->cb(t);
	}
}

static int uloop_next_wait(const struct timeval *deadline)
{
	struct timeval now = uloop_now();
	int64_t wait = -1;

	if (!list_empty(&timeouts))
		wait = uloop_msec_until(&list_first_entry(&timeouts, struct uloop_timeout, list)->time,
					&now);
	if (deadline) {
		int64_t left = uloop_msec_until(deadline, &now);

		/* The shorter wait wins: a timeout due in 30 ms and a deadline in 10 ms give 10. With
		   neither, the wait is -1, without limit. */
		if (wait < 0 || left < wait)
			wait = left;
	}
	return wait > INT_MAX ? INT_MAX : (int)wait;
}

int uloop_run_timeout(int ms)
{
	struct uloop_batch batch = { .count = 0, .outer = batches };
	struct timeval deadline = uloop_after(ms);
	bool limited = ms >= 0;

	if (poll_fd < 0) {
		fprintf(stderr, "uloop: uloop_run before uloop_init\n");
		return -1;
	}
	/* The flag and the status are shared, so a nested run resets both. A nested run ended by
	   uloop_cancelled leaves it set, which also stops the enclosing run once its dispatch returns. */
	uloop_cancelled = false;
	run_status = 0;
	batches = &batch;
	while (!uloop_cancelled) {
		struct timeval now;
		int n;

		uloop_run_timeouts();
		if (uloop_cancelled)
			break;
		n = epoll_wait(poll_fd, batch.events, ULOOP_MAX_EVENTS,
			       uloop_next_wait(limited ? &deadline : NULL));
		if (n < 0 && errno != EINTR) {
			uloop_log_errno("epoll_wait");
			run_status = -1;
			break;
		}
		batch.count = n > 0 ? n : 0;
		uloop_dispatch(&batch);
		now = uloop_now();
		/* Checked after dispatching, so ms 0 makes exactly one pass with a zero wait. */
		if (limited && !uloop_timeval_after(&deadline, &now))
			break;
	}
	batches = batch.outer;
	return run_status;
}
