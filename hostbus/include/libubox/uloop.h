#ifndef LIBUBOX_ULOOP_H
#define LIBUBOX_ULOOP_H

/*
 * Single-threaded event loop: descriptors, one-shot timers on the monotonic
 * clock, and SIGINT/SIGTERM turned into a return from uloop_run.
 */

#include <stdbool.h>
#include <stdint.h>
#include <sys/time.h>

#include "list.h"

#define ULOOP_READ          (1 << 0)
#define ULOOP_WRITE         (1 << 1)
#define ULOOP_EDGE_TRIGGER  (1 << 2)
#define ULOOP_BLOCKING      (1 << 3)
#define ULOOP_EVENT_MASK    (ULOOP_READ | ULOOP_WRITE)

struct uloop_fd;
struct uloop_timeout;

typedef void (*uloop_fd_handler)(struct uloop_fd *u, unsigned int events);
typedef void (*uloop_timeout_handler)(struct uloop_timeout *t);

/* eof: the peer closed its end. error: error or hang-up; the fd is no longer watched. */
struct uloop_fd {
	uloop_fd_handler cb;
	int fd;
	bool eof;
	bool error;
	bool registered;
	uint8_t flags;
};

struct uloop_timeout {
	struct list_head list;
	bool pending;
	uloop_timeout_handler cb;
	struct timeval time;
};

extern bool uloop_cancelled;
/* Set to false before uloop_init when other threads wait for their own children. */
extern bool uloop_handle_sigchld;

int uloop_init(void);
void uloop_done(void);

/* Returns the signal that ended the loop (SIGINT, SIGTERM), else 0; ms < 0 runs without limit. */
int uloop_run_timeout(int ms);

static inline int uloop_run(void)
{
	return uloop_run_timeout(-1);
}

static inline void uloop_end(void)
{
	uloop_cancelled = true;
}

/* Flags without ULOOP_READ or ULOOP_WRITE remove the fd. Neither call closes it. */
int uloop_fd_add(struct uloop_fd *sock, unsigned int flags);
int uloop_fd_delete(struct uloop_fd *sock);

/* _add fails when already pending, _cancel when not; _set re-arms in either case. */
int uloop_timeout_add(struct uloop_timeout *timeout);
int uloop_timeout_set(struct uloop_timeout *timeout, int msecs);
int uloop_timeout_cancel(struct uloop_timeout *timeout);
/* Milliseconds until the timeout fires (0 when due), or -1 when it is not pending. */
int64_t uloop_timeout_remaining64(struct uloop_timeout *timeout);
int uloop_timeout_remaining(struct uloop_timeout *timeout);

#endif
