#ifndef HOSTBUS_LIBUBUS_INTERNAL_H
#define HOSTBUS_LIBUBUS_INTERNAL_H

#include <libubus.h>

#include "ubus_wire.h"

/* A received message; tb points into data. */
struct ubus_msg {
	struct list_head list;
	struct ubus_wire_hdr hdr;
	struct blob_attr *tb[UBUS_ATTR_MAX];
	struct blob_attr *data;
};

/* A notification waiting for the status of each subscriber the daemon listed. */
struct ubus_notify_request {
	struct ubus_request req;
	uint32_t *subscribers;
	int n_subscribers;
	int n_answered;
	int *statuses;
	int max_statuses;
};

/* Connection */
int ubus_io_connect(struct ubus_context *ctx, const char *path);
void ubus_io_close(struct ubus_context *ctx);
bool ubus_io_connected(const struct ubus_context *ctx);
int ubus_io_send(struct ubus_context *ctx, uint8_t type, uint16_t seq, uint32_t peer,
		 struct blob_attr *container);
/* 1 and a message, 0 on timeout (timeout_ms < 0 waits forever), -1 when the connection is gone. */
int ubus_io_receive(struct ubus_context *ctx, int timeout_ms, struct ubus_msg **msg);
void ubus_msg_free(struct ubus_msg *msg);

/* Requests */
void ubus_request_start(struct ubus_context *ctx, struct ubus_request *req, uint32_t peer);
int ubus_request_send(struct ubus_context *ctx, struct ubus_request *req, uint8_t type,
		      struct blob_attr *container);
int ubus_request_wait(struct ubus_context *ctx, struct ubus_request *req, int timeout_ms);
void ubus_request_abort_all(struct ubus_context *ctx);

/* Incoming calls and notices */
void ubus_dispatch_incoming(struct ubus_context *ctx, struct ubus_msg *msg);
void ubus_connection_failed(struct ubus_context *ctx);
struct ubus_object *ubus_find_object(struct ubus_context *ctx, uint32_t id);

/* Objects */
extern const struct ubus_method ubus_subscriber_methods[1];
int ubus_object_announce(struct ubus_context *ctx, struct ubus_object *obj);

/* Lookup with every matching object's path, id and signature, for the CLI. */
typedef void (*hostbus_lookup_handler_t)(void *priv, const char *path, uint32_t id,
					 struct blob_attr *signature);
int hostbus_lookup(struct ubus_context *ctx, const char *path, hostbus_lookup_handler_t cb,
		   void *priv);

#endif
