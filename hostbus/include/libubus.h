/*
 * Declares a message-bus client API. A context owns a socket and lists of requests, objects and
 * pending items; objects export method tables, and subscribers embed an object of their own. Calls
 * cover connecting, invoking, notifying and subscribing. The context's sock is a uloop_fd, so
 * ubus_add_uloop hands it to the event loop, which uloop_init must already have set up. The macros
 * fill method and type tables in static initialisers, and the inline wrappers map onto the general
 * calls.
 */
#ifndef HOSTBUS_LIBUBUS_H
#define HOSTBUS_LIBUBUS_H

#ifdef __cplusplus
extern "C" {
#endif

#include <stdbool.h>
#include <stdint.h>

#include <libubox/list.h>
#include <libubox/blobmsg.h>
#include <libubox/uloop.h>

struct ubus_context;
struct ubus_object;
struct ubus_request;
struct ubus_request_data;
struct ubus_subscriber;

/* Codes count up from UBUS_STATUS_OK at 0, so __UBUS_STATUS_LAST equals the number of codes, 14,
   and can bound a table indexed by code. */
enum ubus_msg_status {
	UBUS_STATUS_OK,
	UBUS_STATUS_INVALID_COMMAND,
	UBUS_STATUS_INVALID_ARGUMENT,
	UBUS_STATUS_METHOD_NOT_FOUND,
	UBUS_STATUS_NOT_FOUND,
	UBUS_STATUS_NO_DATA,
	UBUS_STATUS_PERMISSION_DENIED,
	UBUS_STATUS_TIMEOUT,
	UBUS_STATUS_NOT_SUPPORTED,
	UBUS_STATUS_UNKNOWN_ERROR,
	UBUS_STATUS_CONNECTION_FAILED,
	UBUS_STATUS_NO_MEMORY,
	UBUS_STATUS_PARSE_ERROR,
	UBUS_STATUS_SYSTEM_ERROR,
	__UBUS_STATUS_LAST
};

typedef int (*ubus_handler_t)(struct ubus_context *ctx, struct ubus_object *obj,
			      struct ubus_request_data *req, const char *method,
			      struct blob_attr *msg);
typedef void (*ubus_state_handler_t)(struct ubus_context *ctx, struct ubus_object *obj);
typedef void (*ubus_remove_handler_t)(struct ubus_context *ctx, struct ubus_subscriber *obj,
				      uint32_t id);
typedef bool (*ubus_new_object_handler_t)(struct ubus_context *ctx, struct ubus_subscriber *sub,
					  const char *path);
typedef void (*ubus_data_handler_t)(struct ubus_request *req, int type, struct blob_attr *msg);

/* policy and n_policy describe one array, filled together by UBUS_METHOD. */
struct ubus_method {
	const char *name;
	ubus_handler_t handler;
	unsigned long mask;
	unsigned long tags;
	const struct blobmsg_policy *policy;
	int n_policy;
};

struct ubus_object_type {
	const char *name;
	uint32_t id;
	const struct ubus_method *methods;
	int n_methods;
};

struct ubus_object {
	struct list_head list;
	const char *name;
	uint32_t id;
	const char *path;
	struct ubus_object_type *type;
	ubus_state_handler_t subscribe_cb;
	bool has_subscribers;
	const struct ubus_method *methods;
	int n_methods;
};

/* obj is a whole ubus_object held by value, and ubus_unregister_subscriber removes the subscriber
   by passing &obj to ubus_remove_object. */
struct ubus_subscriber {
	struct list_head list;
	struct ubus_object obj;
	ubus_handler_t cb;
	ubus_remove_handler_t remove_cb;
	ubus_new_object_handler_t new_obj_cb;
};

/* sock is embedded, and uloop stores its address in epoll, so the context must not move while the
   loop watches it. */
struct ubus_context {
	struct list_head requests;
	struct list_head objects;
	struct list_head pending;
	struct uloop_timeout pending_timer;
	struct uloop_fd sock;
	uint32_t local_id;
	uint16_t request_seq;
	int sync_depth;
	void (*connection_lost)(struct ubus_context *ctx);
};

struct ubus_request_data {
	uint32_t object;
	uint32_t peer;
	uint16_t seq;
	bool no_reply;
};

struct ubus_request {
	struct list_head list;
	struct ubus_context *ctx;
	ubus_data_handler_t data_cb;
	void *priv;
	uint32_t peer;
	uint16_t seq;
	bool raw;
	bool notify;
	bool complete;
	int status_code;
};

/* ARRAY_SIZE divides sizeofs, so _methods must be a true array; a pointer would give a wrong
   n_methods. id starts at 0. */
#define UBUS_OBJECT_TYPE(_name, _methods)				\
	{								\
		.name = _name,						\
		.id = 0,						\
		.methods = _methods,					\
		.n_methods = ARRAY_SIZE(_methods)			\
	}

/* _policy must likewise be a true array for n_policy to count its entries; mask and tags start at
   0. */
#define UBUS_METHOD(_name, _handler, _policy)				\
	{								\
		.name = _name,						\
		.handler = _handler,					\
		.mask = 0,						\
		.tags = 0,						\
		.policy = _policy,					\
		.n_policy = ARRAY_SIZE(_policy)				\
	}

/* For methods without arguments: policy is NULL and n_policy is 0, so no array is needed. */
#define UBUS_METHOD_NOARG(_name, _handler)				\
	{								\
		.name = _name,						\
		.handler = _handler,					\
		.mask = 0,						\
		.tags = 0,						\
		.policy = NULL,						\
		.n_policy = 0						\
	}

struct ubus_context *ubus_connect(const char *path);
int ubus_reconnect(struct ubus_context *ctx, const char *path);
void ubus_free(struct ubus_context *ctx);
const char *ubus_strerror(int error);

/* ULOOP_BLOCKING makes uloop_fd_add leave the socket's blocking mode as it is, and only
   readability is watched; uloop_fd_add refuses before uloop_init. */
static inline void ubus_add_uloop(struct ubus_context *ctx)
{
	uloop_fd_add(&ctx->sock, ULOOP_BLOCKING | ULOOP_READ);
}

int ubus_add_object(struct ubus_context *ctx, struct ubus_object *obj);
int ubus_remove_object(struct ubus_context *ctx, struct ubus_object *obj);
int ubus_lookup_id(struct ubus_context *ctx, const char *path, uint32_t *id);

int ubus_send_reply(struct ubus_context *ctx, struct ubus_request_data *req,
		    struct blob_attr *msg);

int ubus_invoke_fd(struct ubus_context *ctx, uint32_t obj, const char *method,
		   struct blob_attr *msg, ubus_data_handler_t cb, void *priv,
		   int timeout, int fd);

/* The same call with -1 in the fd argument. */
static inline int ubus_invoke(struct ubus_context *ctx, uint32_t obj, const char *method,
			      struct blob_attr *msg, ubus_data_handler_t cb, void *priv,
			      int timeout)
{
	return ubus_invoke_fd(ctx, obj, method, msg, cb, priv, timeout, -1);
}

int ubus_register_subscriber(struct ubus_context *ctx, struct ubus_subscriber *obj);

/* Removing the embedded object is all that unregistering does. */
static inline int ubus_unregister_subscriber(struct ubus_context *ctx,
					     struct ubus_subscriber *obj)
{
	return ubus_remove_object(ctx, &obj->obj);
}

int ubus_subscribe(struct ubus_context *ctx, struct ubus_subscriber *obj, uint32_t id);
int ubus_unsubscribe(struct ubus_context *ctx, struct ubus_subscriber *obj, uint32_t id);

int ubus_notify(struct ubus_context *ctx, struct ubus_object *obj, const char *type,
		struct blob_attr *msg, int timeout);

/*
 * Addition of this host build, for the test equipment: ubus_notify that also
 * stores each subscriber's answered status, in arrival order.
 */
int hostbus_notify_collect(struct ubus_context *ctx, struct ubus_object *obj, const char *type,
			   struct blob_attr *msg, int timeout_ms, int *statuses,
			   int max_statuses, int *n_statuses);

#ifdef __cplusplus
}
#endif

#endif
