/*
 * Accepts daemon clients, reads their framed messages and queues output to them. Each client first
 * reads a fixed header together with the container header, then a body sized from it, and passes
 * every complete message to ubusd_handle_message. Output goes straight to the socket when nothing
 * is queued, and otherwise into a per-client queue flushed on write readiness. A failing client is
 * marked dead, then freed in its own callback or by a zero-delay reaper timeout, never during
 * another client's handler.
 */
#define _GNU_SOURCE
#include "ubusd.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

/* Up to 16 full-size messages may wait for one client before it is dropped. */
#define MAX_QUEUED_BYTES (16 * UBUS_MAX_MSGLEN)
/* Caps the messages handled per wakeup so one busy client cannot starve the others. */
#define MESSAGES_PER_WAKEUP 32
#define NAME_BUF_LEN 1024

struct outmsg {
	struct list_head list;
	size_t len;
	size_t off;
	uint8_t data[];
};

static LIST_HEAD(clients);
static struct uloop_timeout reaper;

struct ubusd_client *ubusd_find_client(uint32_t id)
{
	struct ubusd_client *cl;

	list_for_each_entry(cl, &clients, list) {
		if (cl->id == id)
			return cl;
	}
	return NULL;
}

static void client_free(struct ubusd_client *cl)
{
	struct ubusd_object *obj, *tmp;
	struct outmsg *m, *mtmp;

	/* Unlinked first; its objects are freed and its pending calls forgotten before the socket
	   closes. */
	list_del(&cl->list);
	list_for_each_entry_safe(obj, tmp, &cl->objects, owner_list)
		ubusd_object_free(obj);
	ubusd_forget_client_calls(cl);
	if (cl->sock.registered)
		uloop_fd_delete(&cl->sock);
	close(cl->sock.fd);
	list_for_each_entry_safe(m, mtmp, &cl->outq, list)
		free(m);
	free(cl->body);
	free(cl);
}

static void reap_dead_clients(struct uloop_timeout *t)
{
	struct ubusd_client *cl;
	bool found;

	(void)t;
	/* Restarts the scan after each free, since client_free unlinks the entry the iterator stands
	   on. */
	do {
		found = false;
		list_for_each_entry(cl, &clients, list) {
			if (cl->dead) {
				client_free(cl);
				found = true;
				break;
			}
		}
	} while (found);
}

/* Freed from the loop, never in the middle of a handler that may still hold the client. */
static void client_fail(struct ubusd_client *cl)
{
	if (cl->dead)
		return;
	cl->dead = true;
	if (cl->sock.registered)
		uloop_fd_delete(&cl->sock);
	reaper.cb = reap_dead_clients;
	uloop_timeout_set(&reaper, 0);
}

void ubusd_free_all_clients(void)
{
	while (!list_empty(&clients))
		client_free(list_first_entry(&clients, struct ubusd_client, list));
	if (reaper.pending)
		uloop_timeout_cancel(&reaper);
}

static bool would_block(void)
{
	return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

static void watch_output(struct ubusd_client *cl, bool on)
{
	uloop_fd_add(&cl->sock, ULOOP_READ | (on ? ULOOP_WRITE : 0));
}

static void flush_output(struct ubusd_client *cl)
{
	struct outmsg *m;
	ssize_t n;

	/* Sends queued messages in order, and a partial send keeps its progress in off; write interest
	   is dropped only once the queue is empty. */
	while (!list_empty(&cl->outq)) {
		m = list_first_entry(&cl->outq, struct outmsg, list);
		n = send(cl->sock.fd, m->data + m->off, m->len - m->off, MSG_NOSIGNAL | MSG_DONTWAIT);
		if (n < 0) {
			if (!would_block())
				client_fail(cl);
			return;
		}
		m->off += (size_t)n;
		cl->out_bytes -= (size_t)n;
		if (m->off < m->len)
			return;
		list_del(&m->list);
		free(m);
	}
	watch_output(cl, false);
}

static int queue_output(struct ubusd_client *cl, const uint8_t *hdr, size_t hdr_len,
			const uint8_t *body, size_t body_len)
{
	struct outmsg *m;

	/* With 16 MiB minus 100 bytes already queued, any message over 100 bytes drops the client. */
	if (cl->out_bytes + hdr_len + body_len > MAX_QUEUED_BYTES) {
		fprintf(stderr, "ubusd: client %08x does not read its messages, dropping it\n", cl->id);
		client_fail(cl);
		return -1;
	}
	m = malloc(sizeof(*m) + hdr_len + body_len);
	if (!m) {
		client_fail(cl);
		return -1;
	}
	m->len = hdr_len + body_len;
	m->off = 0;
	if (hdr_len)
		memcpy(m->data, hdr, hdr_len);
	memcpy(m->data + hdr_len, body, body_len);
	/* Write interest is turned on only for the first queued message, since it stays on until
	   flush_output empties the queue. */
	if (list_empty(&cl->outq))
		watch_output(cl, true);
	list_add_tail(&m->list, &cl->outq);
	cl->out_bytes += m->len;
	return 0;
}

int ubusd_send(struct ubusd_client *cl, uint8_t type, uint16_t seq, uint32_t peer,
	       struct blob_attr *container)
{
	uint8_t hdr[UBUS_MSG_HDR_LEN];
	const uint8_t *body = (const uint8_t *)container;
	size_t body_len = blob_raw_len(container), sent = 0;
	struct iovec iov[2];
	ssize_t n;

	if (!cl || cl->dead)
		return -1;
	if (body_len > UBUS_MAX_MSGLEN) {
		fprintf(stderr, "ubusd: message of %zu bytes for client %08x is too large\n",
			body_len, cl->id);
		return -1;
	}
	ubus_wire_put_hdr(hdr, type, seq, peer);
	/* Writes directly only when the queue is empty, so a new message never overtakes queued bytes.
	   With an 8-byte header and a 20-byte body, sending 5 bytes queues 3 header and 20 body bytes,
	   and sending 12 queues the last 16 body bytes. */
	if (list_empty(&cl->outq)) {
		iov[0] = (struct iovec){ .iov_base = hdr, .iov_len = sizeof(hdr) };
		iov[1] = (struct iovec){ .iov_base = (void *)body, .iov_len = body_len };
		n = sendmsg(cl->sock.fd, &(struct msghdr){ .msg_iov = iov, .msg_iovlen = 2 },
			    MSG_NOSIGNAL | MSG_DONTWAIT);
		if (n < 0 && !would_block()) {
			client_fail(cl);
			return -1;
		}
		sent = n > 0 ? (size_t)n : 0;
	}
	if (sent >= sizeof(hdr) + body_len)
		return 0;
	if (sent >= sizeof(hdr))
		return queue_output(cl, NULL, 0, body + (sent - sizeof(hdr)), body_len - (sent - sizeof(hdr)));
	return queue_output(cl, hdr + sent, sizeof(hdr) - sent, body, body_len);
}

/* 1 when the buffer is full, 0 when the socket has nothing more now, -1 when the client is gone. */
static int read_into(struct ubusd_client *cl, void *buf, size_t want, size_t *got)
{
	ssize_t n;

	/* Resumes at *got, so a message split across wakeups continues where the last read stopped; a
	   zero-length recv means the peer closed. */
	while (*got < want) {
		n = recv(cl->sock.fd, (uint8_t *)buf + *got, want - *got, MSG_DONTWAIT);
		if (n == 0)
			return -1;
		if (n < 0)
			return would_block() ? 0 : -1;
		*got += (size_t)n;
	}
	return 1;
}

static int start_body(struct ubusd_client *cl)
{
	/* The container header already arrived with the message header, so it is copied into the body
	   and reading resumes after it. */
	int len = ubus_wire_container_len(cl->head + UBUS_MSG_HDR_LEN);

	if (len < 0 || cl->head[0] != UBUS_MSG_VERSION) {
		fprintf(stderr, "ubusd: client %08x sent a bad message header, dropping it\n", cl->id);
		return -1;
	}
	cl->body = malloc((size_t)len);
	if (!cl->body)
		return -1;
	memcpy(cl->body, cl->head + UBUS_MSG_HDR_LEN, sizeof(struct blob_attr));
	cl->body_len = (size_t)len;
	cl->body_got = sizeof(struct blob_attr);
	return 0;
}

static void finish_message(struct ubusd_client *cl)
{
	struct blob_attr *body = cl->body;
	struct ubus_wire_hdr hdr;

	ubus_wire_get_hdr(&hdr, cl->head);
	/* State is reset before dispatch so the next read starts a new header. The body is freed when
	   the handler returns, so the handler must not keep pointers into it. */
	cl->body = NULL;
	cl->head_got = 0;
	ubusd_handle_message(cl, &hdr, body);
	free(body);
}

/* 1 after a complete message, 0 when waiting for more bytes, -1 when the client is gone. */
static int read_message(struct ubusd_client *cl)
{
	int ret;

	if (!cl->body) {
		ret = read_into(cl, cl->head, sizeof(cl->head), &cl->head_got);
		if (ret <= 0)
			return ret;
		if (start_body(cl))
			return -1;
	}
	ret = read_into(cl, cl->body, cl->body_len, &cl->body_got);
	if (ret <= 0)
		return ret;
	finish_message(cl);
	return 1;
}

/* A client is freed here, in its own callback, or by the reaper when another client's message failed it. */
static void client_cb(struct uloop_fd *u, unsigned int events)
{
	struct ubusd_client *cl = container_of(u, struct ubusd_client, sock);
	int i, ret = 0;

	if (events & ULOOP_WRITE)
		flush_output(cl);
	for (i = 0; i < MESSAGES_PER_WAKEUP && !cl->dead; i++) {
		ret = read_message(cl);
		if (ret <= 0)
			break;
	}
	/* A client failed during this callback is freed here rather than by the reaper; ret 0 with
	   u->error means uloop flagged the socket while no data was waiting. */
	if (cl->dead || ret < 0 || (ret == 0 && u->error))
		client_free(cl);
}

static void name_of_user(uid_t uid, char *out, size_t len)
{
	struct passwd pw, *res = NULL;
	char buf[NAME_BUF_LEN];

	/* Falls back to the numeric id when there is no entry or it does not fit in NAME_BUF_LEN. */
	if (!getpwuid_r(uid, &pw, buf, sizeof(buf), &res) && res)
		snprintf(out, len, "%s", res->pw_name);
	else
		snprintf(out, len, "%u", (unsigned int)uid);
}

static void name_of_group(gid_t gid, char *out, size_t len)
{
	struct group gr, *res = NULL;
	char buf[NAME_BUF_LEN];

	if (!getgrgid_r(gid, &gr, buf, sizeof(buf), &res) && res)
		snprintf(out, len, "%s", res->gr_name);
	else
		snprintf(out, len, "%u", (unsigned int)gid);
}

static void take_credentials(struct ubusd_client *cl)
{
	struct ucred cred = { .uid = (uid_t)-1, .gid = (gid_t)-1 };
	socklen_t len = sizeof(cred);

	if (getsockopt(cl->sock.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0) {
		snprintf(cl->user, sizeof(cl->user), "unknown");
		snprintf(cl->group, sizeof(cl->group), "unknown");
		return;
	}
	name_of_user(cred.uid, cl->user, sizeof(cl->user));
	name_of_group(cred.gid, cl->group, sizeof(cl->group));
}

static void client_new(int fd)
{
	struct ubusd_client *cl = calloc(1, sizeof(*cl));

	if (!cl) {
		close(fd);
		return;
	}
	cl->sock.fd = fd;
	cl->sock.cb = client_cb;
	cl->id = ubusd_new_id();
	INIT_LIST_HEAD(&cl->outq);
	INIT_LIST_HEAD(&cl->objects);
	take_credentials(cl);
	list_add_tail(&cl->list, &clients);
	uloop_fd_add(&cl->sock, ULOOP_READ);
	/* Greets the client with HELLO, an empty container and the client's own id as peer; no
	   greeting is sent if the buffer cannot be set up. */
	if (!blob_buf_init(&ubusd_buf, 0))
		ubusd_send(cl, UBUS_MSG_HELLO, 0, cl->id, ubusd_buf.head);
}

void ubusd_accept_cb(struct uloop_fd *u, unsigned int events)
{
	int fd;

	(void)events;
	/* Accepts until the backlog is drained; would-block errors end the loop quietly, and other
	   errors are logged and also end it. */
	for (;;) {
		fd = accept4(u->fd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
		if (fd < 0) {
			if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
				fprintf(stderr, "ubusd: accept: %s\n", strerror(errno));
			return;
		}
		client_new(fd);
	}
}

static int make_parent_dirs(const char *path)
{
	char dir[sizeof(((struct sockaddr_un *)0)->sun_path)];
	char *p;

	snprintf(dir, sizeof(dir), "%s", path);
	/* Cuts the path at each slash after the first character and creates that prefix, so
	   "/a/b/sock" creates "/a" and then "/a/b"; the last component is never created. */
	for (p = dir + 1; (p = strchr(p, '/')); p++) {
		*p = '\0';
		if (mkdir(dir, 0755) < 0 && errno != EEXIST) {
			fprintf(stderr, "ubusd: mkdir %s: %s\n", dir, strerror(errno));
			return -1;
		}
		*p = '/';
	}
	return 0;
}

int ubusd_listen(const char *path)
{
	struct sockaddr_un addr = { .sun_family = AF_UNIX };
	int fd;

	if (strlen(path) >= sizeof(addr.sun_path)) {
		fprintf(stderr, "ubusd: socket path too long: %s\n", path);
		return -1;
	}
	memcpy(addr.sun_path, path, strlen(path) + 1);
	if (make_parent_dirs(path))
		return -1;
	/* A leftover socket file would make bind fail, so it is removed first; a missing file is fine. */
	if (unlink(path) < 0 && errno != ENOENT) {
		fprintf(stderr, "ubusd: unlink %s: %s\n", path, strerror(errno));
		return -1;
	}
	fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		fprintf(stderr, "ubusd: socket: %s\n", strerror(errno));
		return -1;
	}
	if (bind(fd, (struct sockaddr *)&addr, sizeof(addr)) < 0 || listen(fd, 64) < 0) {
		fprintf(stderr, "ubusd: bind %s: %s\n", path, strerror(errno));
		close(fd);
		return -1;
	}
	return fd;
}
