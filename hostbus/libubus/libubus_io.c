/*
 * Framing over a Unix stream socket: blocking reads and writes that also work on a non-blocking
 * descriptor, plus connection setup. Each message is a fixed header followed by one blob
 * container. read_message takes the header and the container's attribute header, sizes a buffer
 * from the container length, reads the rest and parses the attributes into tb. ubus_io_connect
 * opens the socket and requires a HELLO whose peer becomes the local id.
 */
#include "libubus_internal.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#define HELLO_TIMEOUT_MS 5000

/* The socket may have been made non-blocking by whoever added it to the loop. */
static int wait_fd(int fd, short events, int timeout_ms)
{
	struct pollfd pfd = { .fd = fd, .events = events };
	int ret;

	/* On EINTR the poll restarts with the full timeout. */
	do
		ret = poll(&pfd, 1, timeout_ms);
	while (ret < 0 && errno == EINTR);
	return ret;
}

static int read_full(int fd, void *buf, size_t len)
{
	uint8_t *p = buf;
	ssize_t n;

	while (len) {
		n = recv(fd, p, len, 0);
		if (n > 0) {
			p += n;
			len -= (size_t)n;
		} else if (n == 0) {
			/* The peer closed the stream before the requested length arrived. */
			return -1;
		} else if (errno == EAGAIN || errno == EWOULDBLOCK) {
			/* With no data yet on a non-blocking socket, poll blocks until it is readable, so a
			   message arriving in pieces is still read whole. */
			if (wait_fd(fd, POLLIN, -1) < 0)
				return -1;
		} else if (errno != EINTR) {
			return -1;
		}
	}
	return 0;
}

static int write_full(int fd, struct iovec *iov, int iovcnt)
{
	struct msghdr mh = { .msg_iov = iov, .msg_iovlen = (size_t)iovcnt };
	ssize_t n;

	while (mh.msg_iovlen) {
		/* MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE. */
		n = sendmsg(fd, &mh, MSG_NOSIGNAL);
		if (n < 0) {
			if (errno == EAGAIN || errno == EWOULDBLOCK) {
				if (wait_fd(fd, POLLOUT, -1) < 0)
					return -1;
			} else if (errno != EINTR) {
				return -1;
			}
			continue;
		}
		/* Drops fully written iovecs and advances into the partly written one: with 8 and 100
		   bytes queued and 20 written, the first is dropped and the second resumes 12 bytes in,
		   with 88 left. */
		while (mh.msg_iovlen && (size_t)n >= mh.msg_iov->iov_len) {
			n -= (ssize_t)mh.msg_iov->iov_len;
			mh.msg_iov++;
			mh.msg_iovlen--;
		}
		if (mh.msg_iovlen) {
			mh.msg_iov->iov_base = (uint8_t *)mh.msg_iov->iov_base + n;
			mh.msg_iov->iov_len -= (size_t)n;
		}
	}
	return 0;
}

int ubus_io_send(struct ubus_context *ctx, uint8_t type, uint16_t seq, uint32_t peer,
		 struct blob_attr *container)
{
	uint8_t hdr[UBUS_MSG_HDR_LEN];
	struct iovec iov[2];

	if (ctx->sock.fd < 0)
		return -1;
	ubus_wire_put_hdr(hdr, type, seq, peer);
	iov[0] = (struct iovec){ .iov_base = hdr, .iov_len = sizeof(hdr) };
	iov[1] = (struct iovec){ .iov_base = container, .iov_len = blob_raw_len(container) };
	return write_full(ctx->sock.fd, iov, 2);
}

void ubus_msg_free(struct ubus_msg *msg)
{
	if (!msg)
		return;
	free(msg->data);
	free(msg);
}

/* -1 when the stream can no longer be trusted, 0 with a message, 1 for a message to skip. */
static int read_message(int fd, struct ubus_msg **out)
{
	/* Header and container attribute header are read together to learn the full container length. */
	uint8_t head[UBUS_MSG_HDR_LEN + sizeof(struct blob_attr)];
	struct ubus_msg *msg;
	int len;

	if (read_full(fd, head, sizeof(head)))
		return -1;
	len = ubus_wire_container_len(head + UBUS_MSG_HDR_LEN);
	/* A bad length or version means the framing is lost, so the connection has to be dropped. */
	if (len < 0 || head[0] != UBUS_MSG_VERSION)
		return -1;
	msg = calloc(1, sizeof(*msg));
	if (msg)
		msg->data = malloc((size_t)len);
	if (!msg || !msg->data) {
		ubus_msg_free(msg);
		return -1;
	}
	ubus_wire_get_hdr(&msg->hdr, head);
	/* The attribute header already read is copied to the front so msg->data holds the complete
	   container. */
	memcpy(msg->data, head + UBUS_MSG_HDR_LEN, sizeof(struct blob_attr));
	if (read_full(fd, msg->data->data, (size_t)len - sizeof(struct blob_attr))) {
		ubus_msg_free(msg);
		return -1;
	}
	/* The whole message was consumed, so the stream stays aligned and only this message is
	   skipped. */
	if (ubus_wire_parse(msg->data, msg->tb)) {
		ubus_msg_free(msg);
		return 1;
	}
	*out = msg;
	return 0;
}

int ubus_io_receive(struct ubus_context *ctx, int timeout_ms, struct ubus_msg **msg)
{
	int ret;

	/* Skipped messages loop back to wait again, each time with the full timeout. */
	do {
		if (ctx->sock.fd < 0)
			return -1;
		ret = wait_fd(ctx->sock.fd, POLLIN, timeout_ms);
		if (ret <= 0)
			return ret;
		ret = read_message(ctx->sock.fd, msg);
	} while (ret > 0);
	return ret < 0 ? -1 : 1;
}

bool ubus_io_connected(const struct ubus_context *ctx)
{
	return ctx->sock.fd >= 0;
}

void ubus_io_close(struct ubus_context *ctx)
{
	if (ctx->sock.registered)
		uloop_fd_delete(&ctx->sock);
	if (ctx->sock.fd >= 0)
		close(ctx->sock.fd);
	ctx->sock.fd = -1;
}

static int open_socket(const char *path)
{
	struct sockaddr_un addr = { .sun_family = AF_UNIX };
	int fd;

	/* The path and its NUL must fit in sun_path; a longer path is refused instead of truncated. */
	if (strlen(path) >= sizeof(addr.sun_path))
		return -1;
	memcpy(addr.sun_path, path, strlen(path) + 1);
	fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	if (connect(fd, (struct sockaddr *)&addr, sizeof(addr)) < 0) {
		close(fd);
		return -1;
	}
	return fd;
}

int ubus_io_connect(struct ubus_context *ctx, const char *path)
{
	struct ubus_msg *hello = NULL;
	int ret;

	ctx->sock.fd = open_socket(path ? path : UBUS_DEFAULT_SOCKET);
	if (ctx->sock.fd < 0)
		return UBUS_STATUS_CONNECTION_FAILED;
	ret = ubus_io_receive(ctx, HELLO_TIMEOUT_MS, &hello);
	/* The first message must be a HELLO with a non-zero peer within five seconds; hello is
	   dereferenced only when a message arrived, and on any failure the socket is closed. */
	if (ret <= 0 || hello->hdr.type != UBUS_MSG_HELLO || !hello->hdr.peer) {
		ubus_msg_free(hello);
		ubus_io_close(ctx);
		return UBUS_STATUS_UNKNOWN_ERROR;
	}
	ctx->local_id = hello->hdr.peer;
	ubus_msg_free(hello);
	return 0;
}
