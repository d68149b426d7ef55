/*
 * Request tracking, the synchronous wait loop, the queue of incoming calls and the connection
 * lifecycle. ubus_request_start numbers a request, ubus_request_send queues it on ctx->requests,
 * and it completes when a matching STATUS arrives, when it is aborted, or when ubus_request_wait
 * times out. Replies are routed at once by seq and peer. INVOKE, UNSUBSCRIBE and NOTIFY wait on
 * ctx->pending and are dispatched only while no synchronous wait runs; the rest are resumed later
 * through pending_timer. A lost connection closes the socket, fails every request with
 * CONNECTION_FAILED and calls connection_lost.
 */
#include "libubus_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Caps how many messages one socket callback handles before it returns to the loop. */
#define SOCKET_BATCH 64

static const char *const status_texts[__UBUS_STATUS_LAST] = {
	[UBUS_STATUS_OK] = "Success",
	[UBUS_STATUS_INVALID_COMMAND] = "Invalid command",
	[UBUS_STATUS_INVALID_ARGUMENT] = "Invalid argument",
	[UBUS_STATUS_METHOD_NOT_FOUND] = "Method not found",
	[UBUS_STATUS_NOT_FOUND] = "Not found",
	[UBUS_STATUS_NO_DATA] = "No response",
	[UBUS_STATUS_PERMISSION_DENIED] = "Permission denied",
	[UBUS_STATUS_TIMEOUT] = "Request timed out",
	[UBUS_STATUS_NOT_SUPPORTED] = "Operation not supported",
	[UBUS_STATUS_UNKNOWN_ERROR] = "Unknown error",
	[UBUS_STATUS_CONNECTION_FAILED] = "Connection failed",
	[UBUS_STATUS_NO_MEMORY] = "Out of memory",
	[UBUS_STATUS_PARSE_ERROR] = "Parsing message data failed",
	[UBUS_STATUS_SYSTEM_ERROR] = "System error",
};

const char *ubus_strerror(int error)
{
	/* Text for an unknown code lives in one static buffer that the next unknown code overwrites. */
	static char unknown[32];

	if (error >= 0 && error < __UBUS_STATUS_LAST)
		return status_texts[error];
	snprintf(unknown, sizeof(unknown), "Unknown error: %d", error);
	return unknown;
}

static int64_t now_ms(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	/* Monotonic milliseconds: 2 s and 500000000 ns give 2500. */
	return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Unlinking takes the request off ctx->requests, so no later reply can match it; the init form
   keeps a second unlink harmless. */
static void complete_request(struct ubus_request *req, int status)
{
	req->status_code = status;
	req->complete = true;
	list_del_init(&req->list);
}

void ubus_request_start(struct ubus_context *ctx, struct ubus_request *req, uint32_t peer)
{
	memset(req, 0, sizeof(*req));
	INIT_LIST_HEAD(&req->list);
	req->ctx = ctx;
	req->peer = peer;
	/* Pre-increment, so the first request of a context gets seq 1. */
	req->seq = ++ctx->request_seq;
	/* Stays NO_DATA until a STATUS or an abort sets it. */
	req->status_code = UBUS_STATUS_NO_DATA;
}

int ubus_request_send(struct ubus_context *ctx, struct ubus_request *req, uint8_t type,
		      struct blob_attr *container)
{
	/* The request joins the list only after a successful send, so a failed send leaves nothing
	   waiting. */
	if (ubus_io_send(ctx, type, req->seq, req->peer, container))
		return UBUS_STATUS_CONNECTION_FAILED;
	list_add_tail(&req->list, &ctx->requests);
	return 0;
}

void ubus_request_abort_all(struct ubus_context *ctx)
{
	struct ubus_request *req, *tmp;

	/* The safe iterator is needed because complete_request unlinks each entry. */
	list_for_each_entry_safe(req, tmp, &ctx->requests, list)
		complete_request(req, UBUS_STATUS_CONNECTION_FAILED);
}

static int msg_status(const struct ubus_msg *msg)
{
	/* A STATUS without a status attribute counts as INVALID_ARGUMENT. */
	return msg->tb[UBUS_ATTR_STATUS] ? (int)blob_get_u32(msg->tb[UBUS_ATTR_STATUS])
					 : UBUS_STATUS_INVALID_ARGUMENT;
}

static int subscriber_index(const struct ubus_notify_request *nreq, uint32_t peer)
{
	int i;

	/* Peer 0 never matches, and answered entries are set to 0, so a repeated answer from one
	   subscriber is ignored. */
	for (i = 0; peer && i < nreq->n_subscribers; i++) {
		if (nreq->subscribers[i] == peer)
			return i;
	}
	return -1;
}

static void notify_take_subscribers(struct ubus_notify_request *nreq, const struct ubus_msg *msg)
{
	struct blob_attr *list = msg->tb[UBUS_ATTR_SUBSCRIBERS], *pos;
	size_t rem;
	int n = 0;

	/* Each entry is an attribute header plus a uint32, so with a 4-byte header a 40-byte list
	   holds 5 ids. */
	if (list)
		n = (int)(blob_len(list) / (sizeof(struct blob_attr) + sizeof(uint32_t)));
	/* The extra slot keeps the allocation non-zero when the list is empty. */
	nreq->subscribers = calloc((size_t)n + 1, sizeof(*nreq->subscribers));
	if (!nreq->subscribers) {
		complete_request(&nreq->req, UBUS_STATUS_NO_MEMORY);
		return;
	}
	blob_for_each_attr(pos, list, rem)
		nreq->subscribers[nreq->n_subscribers++] = blob_get_u32(pos);
	/* No subscribers means nobody will answer, so the request completes at once with OK. */
	if (!nreq->n_subscribers)
		complete_request(&nreq->req, UBUS_STATUS_OK);
}

static void notify_take_status(struct ubus_notify_request *nreq, const struct ubus_msg *msg)
{
	int idx = subscriber_index(nreq, msg->hdr.peer);

	if (idx < 0)
		return;
	nreq->subscribers[idx] = 0;
	/* Statuses are stored in arrival order, and only the first max_statuses of them; completion
	   still waits for every listed subscriber. */
	if (nreq->n_answered < nreq->max_statuses)
		nreq->statuses[nreq->n_answered] = msg_status(msg);
	if (++nreq->n_answered == nreq->n_subscribers)
		complete_request(&nreq->req, UBUS_STATUS_OK);
}

/* The daemon's STATUS lists the subscribers; each of them then answers with the same seq. */
static bool notify_handle_response(struct ubus_request *req, const struct ubus_msg *msg)
{
	struct ubus_notify_request *nreq = container_of(req, struct ubus_notify_request, req);

	if (msg->hdr.type != UBUS_MSG_STATUS)
		return msg->hdr.peer == req->peer || subscriber_index(nreq, msg->hdr.peer) >= 0;
	/* A NULL list means the daemon's STATUS has not arrived yet, and only that message may start
	   the notification. */
	if (!nreq->subscribers) {
		if (msg->hdr.peer != req->peer)
			return false;
		if (msg_status(msg) != UBUS_STATUS_OK)
			complete_request(req, msg_status(msg));
		else
			notify_take_subscribers(nreq, msg);
		return true;
	}
	if (subscriber_index(nreq, msg->hdr.peer) < 0)
		return false;
	notify_take_status(nreq, msg);
	return true;
}

/* Returns true when this request consumed the message; handle_response then stops searching. */
static bool request_handle_response(struct ubus_request *req, const struct ubus_msg *msg)
{
	if (req->notify)
		return notify_handle_response(req, msg);
	if (msg->hdr.peer != req->peer)
		return false;
	if (msg->hdr.type == UBUS_MSG_STATUS) {
		complete_request(req, msg_status(msg));
	} else if (req->data_cb && req->raw) {
		req->data_cb(req, UBUS_MSG_DATA, msg->data);
	} else if (req->data_cb && msg->tb[UBUS_ATTR_DATA]) {
		req->data_cb(req, UBUS_MSG_DATA, msg->tb[UBUS_ATTR_DATA]);
	}
	return true;
}

static void handle_response(struct ubus_context *ctx, const struct ubus_msg *msg)
{
	struct ubus_request *req;

	/* Returning right after a match is what lets complete_request unlink the entry during this
	   non-safe loop; a message that no request claims is dropped. */
	list_for_each_entry(req, &ctx->requests, list) {
		if (req->seq == msg->hdr.seq && request_handle_response(req, msg))
			return;
	}
}

static void process_pending(struct ubus_context *ctx)
{
	struct ubus_msg *msg;

	/* A handler that starts its own synchronous call raises sync_depth, which halts this loop;
	   calls arriving meanwhile stay queued for the timer. */
	while (!ctx->sync_depth && !list_empty(&ctx->pending)) {
		msg = list_first_entry(&ctx->pending, struct ubus_msg, list);
		list_del(&msg->list);
		ubus_dispatch_incoming(ctx, msg);
		ubus_msg_free(msg);
	}
}

static void pending_timer_cb(struct uloop_timeout *t)
{
	process_pending(container_of(t, struct ubus_context, pending_timer));
}

/* Incoming calls wait while a synchronous call is in progress, so no handler is re-entered. */
static void handle_message(struct ubus_context *ctx, struct ubus_msg *msg)
{
	switch (msg->hdr.type) {
	case UBUS_MSG_STATUS:
	case UBUS_MSG_DATA:
		handle_response(ctx, msg);
		break;
	case UBUS_MSG_INVOKE:
	case UBUS_MSG_UNSUBSCRIBE:
	case UBUS_MSG_NOTIFY:
		/* Queued calls are freed by process_pending after dispatch; every other type is freed
		   below. */
		list_add_tail(&msg->list, &ctx->pending);
		process_pending(ctx);
		return;
	default:
		break;
	}
	ubus_msg_free(msg);
}

int ubus_request_wait(struct ubus_context *ctx, struct ubus_request *req, int timeout_ms)
{
	/* A timeout of zero or less sets no deadline: remaining stays -1 and the receive waits
	   forever. Otherwise 30000 ms started at 1000 gives a deadline of 31000. */
	int64_t deadline = now_ms() + timeout_ms;
	struct ubus_msg *msg;
	int remaining = -1;
	int ret;

	ctx->sync_depth++;
	while (!req->complete) {
		if (timeout_ms > 0) {
			remaining = (int)(deadline - now_ms());
			if (remaining <= 0) {
				complete_request(req, UBUS_STATUS_TIMEOUT);
				break;
			}
		}
		ret = ubus_io_receive(ctx, remaining, &msg);
		if (ret < 0) {
			ubus_connection_failed(ctx);
			/* ubus_connection_failed normally completes req through abort_all, but it does nothing
			   when the socket was already closed, hence this check. */
			if (!req->complete)
				complete_request(req, UBUS_STATUS_CONNECTION_FAILED);
		} else if (ret > 0) {
			handle_message(ctx, msg);
		}
	}
	/* Only the outermost wait arms a zero timer, so queued calls run from the main loop and not
	   inside the caller's stack. */
	if (--ctx->sync_depth == 0 && !list_empty(&ctx->pending))
		uloop_timeout_set(&ctx->pending_timer, 0);
	return req->status_code;
}

static void drop_pending(struct ubus_context *ctx)
{
	struct ubus_msg *msg, *tmp;

	list_for_each_entry_safe(msg, tmp, &ctx->pending, list) {
		list_del(&msg->list);
		ubus_msg_free(msg);
	}
	/* Cancelling the timer leaves the loop with no reference to a context that ubus_free is about
	   to release. */
	if (ctx->pending_timer.pending)
		uloop_timeout_cancel(&ctx->pending_timer);
}

void ubus_connection_failed(struct ubus_context *ctx)
{
	/* Only the first failure of a connection aborts requests and calls connection_lost. */
	if (!ubus_io_connected(ctx))
		return;
	ubus_io_close(ctx);
	ubus_request_abort_all(ctx);
	if (ctx->connection_lost)
		ctx->connection_lost(ctx);
}

static void socket_cb(struct uloop_fd *u, unsigned int events)
{
	struct ubus_context *ctx = container_of(u, struct ubus_context, sock);
	struct ubus_msg *msg;
	int i, ret = 0;

	(void)events;
	for (i = 0; i < SOCKET_BATCH; i++) {
		ret = ubus_io_receive(ctx, 0, &msg);
		if (ret <= 0)
			break;
		handle_message(ctx, msg);
	}
	/* With no message left, the eof or error flag set by uloop marks the connection as gone. */
	if (ret < 0 || (ret == 0 && (u->eof || u->error)))
		ubus_connection_failed(ctx);
}

static void default_connection_lost(struct ubus_context *ctx)
{
	(void)ctx;
	/* Ending the loop makes run_listener in the CLI return. */
	uloop_end();
}

struct ubus_context *ubus_connect(const char *path)
{
	struct ubus_context *ctx = calloc(1, sizeof(*ctx));

	if (!ctx)
		return NULL;
	uloop_init();
	INIT_LIST_HEAD(&ctx->requests);
	INIT_LIST_HEAD(&ctx->objects);
	INIT_LIST_HEAD(&ctx->pending);
	ctx->pending_timer.cb = pending_timer_cb;
	ctx->sock.cb = socket_cb;
	/* fd -1 before connecting keeps ubus_io_close and ubus_io_connected correct when the connect
	   fails. */
	ctx->sock.fd = -1;
	ctx->connection_lost = default_connection_lost;
	if (ubus_io_connect(ctx, path)) {
		free(ctx);
		return NULL;
	}
	return ctx;
}

/* Unlike ubus_connection_failed, this does not call connection_lost, and it also drops queued
   incoming calls. */
static void forget_connection(struct ubus_context *ctx)
{
	ubus_io_close(ctx);
	ubus_request_abort_all(ctx);
	drop_pending(ctx);
}

int ubus_reconnect(struct ubus_context *ctx, const char *path)
{
	struct ubus_object *obj;
	int ret, first_error = 0;

	forget_connection(ctx);
	ret = ubus_io_connect(ctx, path);
	if (ret)
		return ret;
	/* Ids are cleared in a separate pass first; in a single pass, a type shared by two objects
	   would lose its new id when the second object was reached. */
	list_for_each_entry(obj, &ctx->objects, list) {
		obj->id = 0;
		obj->has_subscribers = false;
		if (obj->type)
			obj->type->id = 0;
	}
	list_for_each_entry(obj, &ctx->objects, list) {
		ret = ubus_object_announce(ctx, obj);
		/* Announcing continues after a failure, and the first error is returned. */
		if (ret && !first_error)
			first_error = ret;
	}
	return first_error;
}

void ubus_free(struct ubus_context *ctx)
{
	if (!ctx)
		return;
	forget_connection(ctx);
	free(ctx);
}
