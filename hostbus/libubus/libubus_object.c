/*
 * Client-side registration, lookup, invocation, replies, subscriptions and notifications. Most
 * calls build a container of UBUS_ATTR_* attributes in a local blob_buf, start a request, send it,
 * free the buffer and block in ubus_request_wait. Replies reach a data callback, which gets its
 * context through req->priv. An object is in ctx->objects only between a confirmed announce and
 * its removal, and that is the list ubus_find_object searches. Subscribers are ordinary objects
 * whose single nameless method forwards each call to the subscriber's own callback.
 */
#include "libubus_internal.h"

#include <stdlib.h>

static int subscriber_dispatch(struct ubus_context *ctx, struct ubus_object *obj,
			       struct ubus_request_data *req, const char *method,
			       struct blob_attr *msg);

/* The one entry has a NULL name and points at subscriber_dispatch, which passes the call to the
   ubus_subscriber that embeds the object. */
const struct ubus_method ubus_subscriber_methods[1] = {
	{ .name = NULL, .handler = subscriber_dispatch },
};

/* A NULL msg still yields an empty UBUS_ATTR_DATA, so the attribute is always present; false means
   the buffer could not grow. */
static bool put_data(struct blob_buf *b, struct blob_attr *msg)
{
	if (!msg)
		return blob_new(b, UBUS_ATTR_DATA, 0) != NULL;
	return blob_put(b, UBUS_ATTR_DATA, blob_data(msg), blob_len(msg)) != NULL;
}

/* Writes the method as a table named after it, with one u32 per named policy field holding that
   field's blobmsg type; nameless fields are skipped and a nonzero add counts as failure. */
static bool put_method_signature(struct blob_buf *b, const struct ubus_method *method)
{
	void *table = blobmsg_open_table(b, method->name);
	int i;

	if (!table)
		return false;
	for (i = 0; i < method->n_policy; i++) {
		if (method->policy[i].name &&
		    blobmsg_add_u32(b, method->policy[i].name, method->policy[i].type))
			return false;
	}
	blobmsg_close_table(b, table);
	return true;
}

/* Nests one table per named method under UBUS_ATTR_SIGNATURE; nameless methods are left out. */
static bool put_signature(struct blob_buf *b, const struct ubus_object_type *type)
{
	void *sig = blob_nest_start(b, UBUS_ATTR_SIGNATURE);
	int i;

	if (!sig)
		return false;
	for (i = 0; i < type->n_methods; i++) {
		if (type->methods[i].name && !put_method_signature(b, &type->methods[i]))
			return false;
	}
	blob_nest_end(b, sig);
	return true;
}

/* Copies the assigned object id from the ADD_OBJECT reply, and the type id too when the object has
   a type; a malformed reply leaves obj->id at 0. */
static void take_object_ids(struct ubus_request *req, int type, struct blob_attr *container)
{
	struct ubus_object *obj = req->priv;
	struct blob_attr *tb[UBUS_ATTR_MAX];

	(void)type;
	if (ubus_wire_parse(container, tb))
		return;
	if (tb[UBUS_ATTR_OBJID])
		obj->id = blob_get_u32(tb[UBUS_ATTR_OBJID]);
	if (tb[UBUS_ATTR_OBJTYPE] && obj->type)
		obj->type->id = blob_get_u32(tb[UBUS_ATTR_OBJTYPE]);
}

/* Named objects always carry their signature, so a daemon never has to remember a type id. */
int ubus_object_announce(struct ubus_context *ctx, struct ubus_object *obj)
{
	struct ubus_request req;
	struct blob_buf b = { 0 };
	bool built;
	int ret;

	if (blob_buf_init(&b, 0))
		return UBUS_STATUS_NO_MEMORY;
	/* An object without a name or type is announced with an empty container; otherwise a path or
	   signature that does not fit fails with UBUS_STATUS_NO_MEMORY and nothing is sent. */
	built = !obj->name || !obj->type ||
		(blob_put_string(&b, UBUS_ATTR_OBJPATH, obj->name) && put_signature(&b, obj->type));
	ubus_request_start(ctx, &req, 0);
	req.raw = true;
	req.data_cb = take_object_ids;
	req.priv = obj;
	ret = built ? ubus_request_send(ctx, &req, UBUS_MSG_ADD_OBJECT, b.head) : UBUS_STATUS_NO_MEMORY;
	blob_buf_free(&b);
	if (!ret)
		ret = ubus_request_wait(ctx, &req, -1);
	/* A wait that succeeded without an id in any reply still fails, since the object could not be
	   addressed. */
	if (!ret && !obj->id)
		ret = UBUS_STATUS_NO_DATA;
	return ret;
}

static bool object_listed(struct ubus_context *ctx, const struct ubus_object *obj)
{
	struct ubus_object *pos;

	list_for_each_entry(pos, &ctx->objects, list) {
		if (pos == obj)
			return true;
	}
	return false;
}

struct ubus_object *ubus_find_object(struct ubus_context *ctx, uint32_t id)
{
	struct ubus_object *obj;

	list_for_each_entry(obj, &ctx->objects, list) {
		if (obj->id == id)
			return obj;
	}
	return NULL;
}

/* Rejects an object already listed; it joins ctx->objects only after the daemon confirmed it, so a
   failed add leaves it unlisted and it can be retried. */
int ubus_add_object(struct ubus_context *ctx, struct ubus_object *obj)
{
	int ret;

	if (object_listed(ctx, obj))
		return UBUS_STATUS_INVALID_ARGUMENT;
	obj->id = 0;
	obj->has_subscribers = false;
	ret = ubus_object_announce(ctx, obj);
	if (!ret)
		list_add_tail(&obj->list, &ctx->objects);
	return ret;
}

static void forget_object(struct ubus_object *obj)
{
	/* list_del_init leaves obj->list self-linked, so a later add or forget works on a valid node. */
	list_del_init(&obj->list);
	obj->id = 0;
	obj->has_subscribers = false;
}

/* Simple requests: a container of plain attributes, answered by a bare status. */
static int simple_request(struct ubus_context *ctx, uint8_t type, struct blob_buf *b)
{
	struct ubus_request req;
	int ret;

	ubus_request_start(ctx, &req, 0);
	ret = ubus_request_send(ctx, &req, type, b->head);
	/* b is freed on every path; the caller must not use it afterwards. */
	blob_buf_free(b);
	return ret ? ret : ubus_request_wait(ctx, &req, -1);
}

/* A target_attr of 0 omits the target, as removal does; subscribing object 5 to object 9 sends
   OBJID=5 and TARGET=9. */
static int ids_request(struct ubus_context *ctx, uint8_t type, uint32_t objid, int target_attr,
		       uint32_t target)
{
	struct blob_buf b = { 0 };

	if (blob_buf_init(&b, 0) || !blob_put_u32(&b, UBUS_ATTR_OBJID, objid) ||
	    (target_attr && !blob_put_u32(&b, target_attr, target))) {
		blob_buf_free(&b);
		return UBUS_STATUS_NO_MEMORY;
	}
	return simple_request(ctx, type, &b);
}

int ubus_remove_object(struct ubus_context *ctx, struct ubus_object *obj)
{
	int ret;

	if (!object_listed(ctx, obj))
		return UBUS_STATUS_INVALID_ARGUMENT;
	/* Without a connection the daemon cannot be told, so the object is only dropped locally and
	   the caller still gets UBUS_STATUS_INVALID_ARGUMENT. */
	if (!ubus_io_connected(ctx)) {
		forget_object(obj);
		return UBUS_STATUS_INVALID_ARGUMENT;
	}
	ret = ids_request(ctx, UBUS_MSG_REMOVE_OBJECT, obj->id, 0, 0);
	if (!ret)
		forget_object(obj);
	return ret;
}

static void take_first_id(struct ubus_request *req, int type, struct blob_attr *container)
{
	struct blob_attr *tb[UBUS_ATTR_MAX];
	uint32_t *id = req->priv;

	(void)type;
	/* Keeps the first id found; later replies, and replies without a valid OBJID, leave it
	   unchanged. */
	if (!*id && !ubus_wire_parse(container, tb) && tb[UBUS_ATTR_OBJID])
		*id = blob_get_u32(tb[UBUS_ATTR_OBJID]);
}

static int lookup_request(struct ubus_context *ctx, const char *path, ubus_data_handler_t cb,
			  void *priv)
{
	struct ubus_request req;
	struct blob_buf b = { 0 };
	int ret;

	if (blob_buf_init(&b, 0) || (path && !blob_put_string(&b, UBUS_ATTR_OBJPATH, path))) {
		blob_buf_free(&b);
		return UBUS_STATUS_NO_MEMORY;
	}
	ubus_request_start(ctx, &req, 0);
	req.raw = true;
	req.data_cb = cb;
	req.priv = priv;
	ret = ubus_request_send(ctx, &req, UBUS_MSG_LOOKUP, b.head);
	blob_buf_free(&b);
	return ret ? ret : ubus_request_wait(ctx, &req, -1);
}

int ubus_lookup_id(struct ubus_context *ctx, const char *path, uint32_t *id)
{
	uint32_t found = 0;
	int ret;

	if (!path)
		return UBUS_STATUS_INVALID_ARGUMENT;
	ret = lookup_request(ctx, path, take_first_id, &found);
	/* found stays 0 unless a reply carried an id, so 0 becomes UBUS_STATUS_NOT_FOUND and *id is
	   left untouched. */
	if (!ret && !found)
		ret = UBUS_STATUS_NOT_FOUND;
	if (!ret)
		*id = found;
	return ret;
}

/* Packs the caller's callback and data into the single priv pointer; it lives on hostbus_lookup's
   stack, which outlasts the blocking lookup_request. */
struct lookup_forward {
	hostbus_lookup_handler_t cb;
	void *priv;
};

static void forward_lookup_entry(struct ubus_request *req, int type, struct blob_attr *container)
{
	struct lookup_forward *fwd = req->priv;
	struct blob_attr *tb[UBUS_ATTR_MAX];

	(void)type;
	/* Malformed entries and entries without a path or id are skipped; the signature passed on may
	   be NULL. */
	if (ubus_wire_parse(container, tb) || !tb[UBUS_ATTR_OBJPATH] || !tb[UBUS_ATTR_OBJID])
		return;
	fwd->cb(fwd->priv, blob_get_string(tb[UBUS_ATTR_OBJPATH]),
		blob_get_u32(tb[UBUS_ATTR_OBJID]), tb[UBUS_ATTR_SIGNATURE]);
}

int hostbus_lookup(struct ubus_context *ctx, const char *path, hostbus_lookup_handler_t cb,
		   void *priv)
{
	struct lookup_forward fwd = { .cb = cb, .priv = priv };

	return lookup_request(ctx, path, forward_lookup_entry, &fwd);
}

int ubus_invoke_fd(struct ubus_context *ctx, uint32_t obj, const char *method,
		   struct blob_attr *msg, ubus_data_handler_t cb, void *priv,
		   int timeout, int fd)
{
	struct ubus_request req;
	struct blob_buf b = { 0 };
	int ret;

	/* Any fd >= 0 is refused with UBUS_STATUS_NOT_SUPPORTED, so callers without a descriptor pass
	   a negative value. */
	if (fd >= 0)
		return UBUS_STATUS_NOT_SUPPORTED;
	if (!method)
		return UBUS_STATUS_INVALID_ARGUMENT;
	if (blob_buf_init(&b, 0) || !blob_put_u32(&b, UBUS_ATTR_OBJID, obj) ||
	    !blob_put_string(&b, UBUS_ATTR_METHOD, method) || !put_data(&b, msg)) {
		blob_buf_free(&b);
		return UBUS_STATUS_NO_MEMORY;
	}
	ubus_request_start(ctx, &req, obj);
	req.data_cb = cb;
	req.priv = priv;
	ret = ubus_request_send(ctx, &req, UBUS_MSG_INVOKE, b.head);
	blob_buf_free(&b);
	return ret ? ret : ubus_request_wait(ctx, &req, timeout);
}

/* The reply goes to req->peer under the call's sequence number. Calls marked no_reply get nothing
   and a 0 return, and any build or send failure yields UBUS_STATUS_NO_DATA. */
int ubus_send_reply(struct ubus_context *ctx, struct ubus_request_data *req, struct blob_attr *msg)
{
	struct blob_buf b = { 0 };
	int ret = 0;

	if (req->no_reply)
		return 0;
	if (blob_buf_init(&b, 0) || !blob_put_u32(&b, UBUS_ATTR_OBJID, req->object) ||
	    !put_data(&b, msg) || ubus_io_send(ctx, UBUS_MSG_DATA, req->seq, req->peer, b.head))
		ret = UBUS_STATUS_NO_DATA;
	blob_buf_free(&b);
	return ret;
}

static int subscriber_dispatch(struct ubus_context *ctx, struct ubus_object *obj,
			       struct ubus_request_data *req, const char *method,
			       struct blob_attr *msg)
{
	/* Valid only for objects embedded in a struct ubus_subscriber, as ubus_register_subscriber
	   arranges; without a cb every call succeeds with UBUS_STATUS_OK. */
	struct ubus_subscriber *sub = container_of(obj, struct ubus_subscriber, obj);

	return sub->cb ? sub->cb(ctx, obj, req, method, msg) : UBUS_STATUS_OK;
}

int ubus_register_subscriber(struct ubus_context *ctx, struct ubus_subscriber *sub)
{
	sub->obj.methods = ubus_subscriber_methods;
	sub->obj.n_methods = 1;
	return ubus_add_object(ctx, &sub->obj);
}

/* sub must already be registered, since its obj.id names the subscriber; id is the object to
   follow. */
int ubus_subscribe(struct ubus_context *ctx, struct ubus_subscriber *sub, uint32_t id)
{
	return ids_request(ctx, UBUS_MSG_SUBSCRIBE, sub->obj.id, UBUS_ATTR_TARGET, id);
}

int ubus_unsubscribe(struct ubus_context *ctx, struct ubus_subscriber *sub, uint32_t id)
{
	return ids_request(ctx, UBUS_MSG_UNSUBSCRIBE, sub->obj.id, UBUS_ATTR_TARGET, id);
}

/* Stops at the first failure, which leaves b partly built for the caller to free; NO_REPLY=1 is
   added only for fire-and-forget notifications. */
static bool build_notify(struct blob_buf *b, const struct ubus_object *obj, const char *type,
			 struct blob_attr *msg, bool no_reply)
{
	return !blob_buf_init(b, 0) && blob_put_u32(b, UBUS_ATTR_OBJID, obj->id) &&
	       blob_put_string(b, UBUS_ATTR_METHOD, type) && put_data(b, msg) &&
	       (!no_reply || blob_put_u8(b, UBUS_ATTR_NO_REPLY, 1));
}

static int notify_without_reply(struct ubus_context *ctx, struct ubus_object *obj,
				struct blob_buf *b)
{
	int ret = 0;

	if (ubus_io_send(ctx, UBUS_MSG_NOTIFY, ++ctx->request_seq, obj->id, b->head))
		ret = UBUS_STATUS_CONNECTION_FAILED;
	blob_buf_free(b);
	return ret;
}

/* A negative timeout_ms sends once without collecting replies and leaves *n_statuses at 0.
   Otherwise the count is clamped to max_statuses, so 5 answers with a maximum of 3 report 3. */
int hostbus_notify_collect(struct ubus_context *ctx, struct ubus_object *obj, const char *type,
			   struct blob_attr *msg, int timeout_ms, int *statuses,
			   int max_statuses, int *n_statuses)
{
	struct ubus_notify_request nreq = { .statuses = statuses, .max_statuses = max_statuses };
	struct blob_buf b = { 0 };
	int ret;

	if (n_statuses)
		*n_statuses = 0;
	if (!type)
		return UBUS_STATUS_INVALID_ARGUMENT;
	if (!build_notify(&b, obj, type, msg, timeout_ms < 0)) {
		blob_buf_free(&b);
		return UBUS_STATUS_NO_MEMORY;
	}
	if (timeout_ms < 0)
		return notify_without_reply(ctx, obj, &b);
	ubus_request_start(ctx, &nreq.req, obj->id);
	nreq.req.notify = true;
	ret = ubus_request_send(ctx, &nreq.req, UBUS_MSG_NOTIFY, b.head);
	blob_buf_free(&b);
	if (!ret)
		ret = ubus_request_wait(ctx, &nreq.req, timeout_ms);
	/* The other nreq fields start zeroed, so this is free(NULL) when no subscriber list was
	   stored. */
	free(nreq.subscribers);
	if (n_statuses)
		*n_statuses = nreq.n_answered < max_statuses ? nreq.n_answered : max_statuses;
	return ret;
}

int ubus_notify(struct ubus_context *ctx, struct ubus_object *obj, const char *type,
		struct blob_attr *msg, int timeout)
{
	return hostbus_notify_collect(ctx, obj, type, msg, timeout, NULL, 0, NULL);
}
