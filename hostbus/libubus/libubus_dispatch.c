/*
 * Runs the incoming messages that process_pending releases. INVOKE calls a method of a local
 * object and answers with a STATUS. UNSUBSCRIBE tells a subscriber that one of its targets is
 * gone, and NOTIFY records whether an object has subscribers. Objects are found by the id in the
 * message, and a message missing a required attribute is ignored.
 */
#include "libubus_internal.h"

#include <string.h>

/* An object's own method table takes precedence over its type's. The first entry whose name
   matches, or whose name is NULL, wins, so a NULL entry catches every name after it. */
static const struct ubus_method *find_method(const struct ubus_object *obj, const char *name)
{
	const struct ubus_method *methods = obj->methods;
	int i, n = obj->n_methods;

	if (!methods && obj->type) {
		methods = obj->type->methods;
		n = obj->type->n_methods;
	}
	for (i = 0; methods && i < n; i++) {
		if (!methods[i].name || !strcmp(methods[i].name, name))
			return &methods[i];
	}
	return NULL;
}

static void send_status(struct ubus_context *ctx, const struct ubus_request_data *req, int status)
{
	struct blob_buf b = { 0 };

	/* The caller asked for no answer, so even errors send nothing. */
	if (req->no_reply)
		return;
	/* The status goes back with the same seq and peer so the caller's request matches it; if
	   building fails, nothing is sent. */
	if (!blob_buf_init(&b, 0) && blob_put_u32(&b, UBUS_ATTR_STATUS, (uint32_t)status) &&
	    blob_put_u32(&b, UBUS_ATTR_OBJID, req->object))
		ubus_io_send(ctx, UBUS_MSG_STATUS, req->seq, req->peer, b.head);
	blob_buf_free(&b);
}

static int call_method(struct ubus_context *ctx, struct ubus_request_data *req,
		       struct ubus_msg *msg)
{
	struct ubus_object *obj = ubus_find_object(ctx, req->object);
	struct blob_attr *data = msg->tb[UBUS_ATTR_DATA];
	struct blob_attr empty;
	const struct ubus_method *method;
	const char *name;

	if (!obj)
		return UBUS_STATUS_NOT_FOUND;
	if (!msg->tb[UBUS_ATTR_METHOD])
		return UBUS_STATUS_INVALID_ARGUMENT;
	name = blob_get_string(msg->tb[UBUS_ATTR_METHOD]);
	method = find_method(obj, name);
	if (!method || !method->handler)
		return UBUS_STATUS_METHOD_NOT_FOUND;
	/* Handlers always get data: a stack-local empty DATA attribute whose length covers only its
	   header, valid only during the handler call. */
	if (!data) {
		blob_store_be32(&empty, (uint32_t)UBUS_ATTR_DATA << BLOB_ATTR_ID_SHIFT |
					(uint32_t)sizeof(empty));
		data = &empty;
	}
	return method->handler(ctx, obj, req, name, data);
}

static void dispatch_invoke(struct ubus_context *ctx, struct ubus_msg *msg)
{
	struct ubus_request_data req = {
		.peer = msg->hdr.peer,
		.seq = msg->hdr.seq,
		.no_reply = msg->tb[UBUS_ATTR_NO_REPLY] && blob_get_u8(msg->tb[UBUS_ATTR_NO_REPLY]),
	};

	if (msg->tb[UBUS_ATTR_OBJID])
		req.object = blob_get_u32(msg->tb[UBUS_ATTR_OBJID]);
	/* The handler's return value, or the lookup error, becomes the status of the reply. */
	send_status(ctx, &req, call_method(ctx, &req, msg));
}

static void dispatch_target_gone(struct ubus_context *ctx, struct ubus_msg *msg)
{
	struct ubus_object *obj;
	struct ubus_subscriber *sub;

	if (!msg->tb[UBUS_ATTR_OBJID] || !msg->tb[UBUS_ATTR_TARGET])
		return;
	obj = ubus_find_object(ctx, blob_get_u32(msg->tb[UBUS_ATTR_OBJID]));
	/* Only objects using the subscriber method table are embedded in a ubus_subscriber, so
	   container_of is valid only after this check. */
	if (!obj || obj->methods != ubus_subscriber_methods)
		return;
	sub = container_of(obj, struct ubus_subscriber, obj);
	if (sub->remove_cb)
		sub->remove_cb(ctx, sub, blob_get_u32(msg->tb[UBUS_ATTR_TARGET]));
}

static void dispatch_active(struct ubus_context *ctx, struct ubus_msg *msg)
{
	struct ubus_object *obj;

	if (!msg->tb[UBUS_ATTR_OBJID] || !msg->tb[UBUS_ATTR_ACTIVE])
		return;
	obj = ubus_find_object(ctx, blob_get_u32(msg->tb[UBUS_ATTR_OBJID]));
	if (!obj)
		return;
	/* Any non-zero byte counts as active. */
	obj->has_subscribers = blob_get_u8(msg->tb[UBUS_ATTR_ACTIVE]) != 0;
	if (obj->subscribe_cb)
		obj->subscribe_cb(ctx, obj);
}

void ubus_dispatch_incoming(struct ubus_context *ctx, struct ubus_msg *msg)
{
	switch (msg->hdr.type) {
	case UBUS_MSG_INVOKE:
		dispatch_invoke(ctx, msg);
		break;
	case UBUS_MSG_UNSUBSCRIBE:
		dispatch_target_gone(ctx, msg);
		break;
	case UBUS_MSG_NOTIFY:
		dispatch_active(ctx, msg);
		break;
	default:
		break;
	}
}
