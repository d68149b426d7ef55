/*
 * Dispatches each parsed client message by its type. Lookups, object add and remove, subscriptions
 * and pings are answered here; INVOKE and NOTIFY go to the owner of the target object, and STATUS
 * and DATA coming back from that owner are routed to the caller. Forwarded calls that expect
 * answers are remembered as ubusd_call records, keyed by owner, caller id and seq. A record goes
 * away when a final STATUS passes through or when either client leaves. Every outgoing message is
 * built in the shared ubusd_buf, so each build must be sent before the next one starts.
 */
#include "ubusd.h"

#include <stdlib.h>
#include <string.h>

/* Bounds what one client can make the daemon remember for calls nobody answers. */
#define MAX_CALLS_PER_CLIENT 4096

/*
 * A request forwarded to the owner of an object. Its answers come back with
 * peer = caller's client id and are passed on with peer = the answering object.
 */
struct ubusd_call {
	struct list_head list;
	/* Stored as an id rather than a pointer, so a caller that has gone away is simply not found
	   again. */
	uint32_t caller_id;
	struct ubusd_client *owner;
	uint32_t objid;
	uint16_t seq;
};

struct blob_buf ubusd_buf;
static LIST_HEAD(calls);

static uint32_t attr_u32(struct blob_attr *attr, uint32_t fallback)
{
	return attr ? blob_get_u32(attr) : fallback;
}

static void send_status(struct ubusd_client *cl, const struct ubus_wire_hdr *hdr, int status,
			uint32_t objid)
{
	/* An objid of 0 leaves out the OBJID attribute. */
	if (blob_buf_init(&ubusd_buf, 0) ||
	    !blob_put_u32(&ubusd_buf, UBUS_ATTR_STATUS, (uint32_t)status) ||
	    (objid && !blob_put_u32(&ubusd_buf, UBUS_ATTR_OBJID, objid)))
		return;
	ubusd_send(cl, UBUS_MSG_STATUS, hdr->seq, hdr->peer, ubusd_buf.head);
}

static void call_free(struct ubusd_call *call)
{
	/* The caller may already be gone; in that case the record is only unlinked. */
	struct ubusd_client *caller = ubusd_find_client(call->caller_id);

	if (caller)
		caller->n_calls--;
	list_del(&call->list);
	free(call);
}

static struct ubusd_call *call_new(struct ubusd_client *caller, struct ubusd_client *owner,
				   uint32_t objid, uint16_t seq)
{
	struct ubusd_call *call;

	/* Over the cap no record is made, and forward_call answers NO_MEMORY. */
	if (caller->n_calls >= MAX_CALLS_PER_CLIENT)
		return NULL;
	call = calloc(1, sizeof(*call));
	if (!call)
		return NULL;
	call->caller_id = caller->id;
	call->owner = owner;
	call->objid = objid;
	call->seq = seq;
	list_add_tail(&call->list, &calls);
	caller->n_calls++;
	return call;
}

static struct ubusd_call *find_call(struct ubusd_client *owner, uint32_t caller_id, uint16_t seq,
				    struct blob_attr *objid)
{
	struct ubusd_call *call;

	list_for_each_entry(call, &calls, list) {
		/* When the reply carries no OBJID, any call to that owner with the same caller and seq
		   matches, the oldest one first. */
		if (call->owner == owner && call->caller_id == caller_id && call->seq == seq &&
		    (!objid || blob_get_u32(objid) == call->objid))
			return call;
	}
	return NULL;
}

/* Callers waiting on a client that went away get a final status instead of waiting forever. */
void ubusd_forget_client_calls(struct ubusd_client *cl)
{
	struct ubusd_call *call, *tmp;
	struct ubus_wire_hdr hdr = { 0 };

	/* Calls owed by cl end with NOT_FOUND to their caller, carrying the original seq and the
	   object as peer; calls made by cl are dropped without an answer. */
	list_for_each_entry_safe(call, tmp, &calls, list) {
		if (call->owner == cl) {
			hdr.seq = call->seq;
			hdr.peer = call->objid;
			send_status(ubusd_find_client(call->caller_id), &hdr, UBUS_STATUS_NOT_FOUND,
				    call->objid);
			call_free(call);
		} else if (call->caller_id == cl->id) {
			call_free(call);
		}
	}
}

static bool put_forwarded(struct ubusd_client *caller, uint32_t objid, struct blob_attr **tb,
			  bool no_reply)
{
	struct blob_attr *data = tb[UBUS_ATTR_DATA];

	/* tb[UBUS_ATTR_METHOD] must be present, and both callers check it first. NO_REPLY is added
	   only when it is set, and the caller's user and group are stamped on. */
	return !blob_buf_init(&ubusd_buf, 0) && blob_put_u32(&ubusd_buf, UBUS_ATTR_OBJID, objid) &&
	       blob_put_string(&ubusd_buf, UBUS_ATTR_METHOD, blob_get_string(tb[UBUS_ATTR_METHOD])) &&
	       (!data || blob_put(&ubusd_buf, UBUS_ATTR_DATA, blob_data(data), blob_len(data))) &&
	       (!no_reply || blob_put_u8(&ubusd_buf, UBUS_ATTR_NO_REPLY, 1)) &&
	       blob_put_string(&ubusd_buf, UBUS_ATTR_USER, caller->user) &&
	       blob_put_string(&ubusd_buf, UBUS_ATTR_GROUP, caller->group);
}

/* Passes a call on to the owner of target; a call that cannot be passed on is answered here. */
static void forward_call(struct ubusd_client *caller, const struct ubus_wire_hdr *hdr,
			 struct ubusd_object *target, struct blob_attr **tb, bool no_reply)
{
	struct ubus_wire_hdr answer = { .seq = hdr->seq, .peer = target->id };
	struct ubusd_call *call = NULL;
	int ret = UBUS_STATUS_NO_MEMORY;

	if (!put_forwarded(caller, target->id, tb, no_reply))
		goto fail;
	/* Only calls that expect answers are recorded. The record exists before the send and is freed
	   again if the send fails. */
	if (!no_reply) {
		call = call_new(caller, target->owner, target->id, hdr->seq);
		if (!call)
			goto fail;
	}
	/* A zero return from ubusd_send means the message went out; otherwise the caller is told
	   NOT_FOUND. */
	if (!ubusd_send(target->owner, UBUS_MSG_INVOKE, hdr->seq, caller->id, ubusd_buf.head))
		return;
	ret = UBUS_STATUS_NOT_FOUND;
	if (call)
		call_free(call);
/* NO_MEMORY covers a failed build as well as the per-client cap. */
fail:
	if (!no_reply)
		send_status(caller, &answer, ret, target->id);
}

static struct ubusd_object *owned_object(struct ubusd_client *cl, struct blob_attr *id)
{
	/* NULL when the id is missing, unknown, or belongs to another client. */
	struct ubusd_object *obj = id ? ubusd_find_object(blob_get_u32(id)) : NULL;

	return obj && obj->owner == cl ? obj : NULL;
}

static void handle_ping(struct ubusd_client *cl, const struct ubus_wire_hdr *hdr,
			struct blob_attr *container)
{
	/* The ping's own container is echoed as DATA before the OK status. */
	ubusd_send(cl, UBUS_MSG_DATA, hdr->seq, hdr->peer, container);
	send_status(cl, hdr, UBUS_STATUS_OK, 0);
}

static bool path_matches(const char *path, const char *pattern)
{
	size_t len = strlen(pattern);

	/* Same trailing-star rule as for event patterns: "foo*" matches "foo" and "foo/bar", and a
	   lone "*" matches every path. */
	if (len && pattern[len - 1] == '*')
		return !strncmp(path, pattern, len - 1);
	return !strcmp(path, pattern);
}

static void send_lookup_entry(struct ubusd_client *cl, const struct ubus_wire_hdr *hdr,
			      const struct ubusd_object *obj)
{
	/* obj->type is never NULL here, because only named objects are listed and add_object gives
	   each of them a type. */
	struct blob_attr *sig = obj->type->signature;

	if (blob_buf_init(&ubusd_buf, 0) ||
	    !blob_put_string(&ubusd_buf, UBUS_ATTR_OBJPATH, obj->path) ||
	    !blob_put_u32(&ubusd_buf, UBUS_ATTR_OBJID, obj->id) ||
	    !blob_put_u32(&ubusd_buf, UBUS_ATTR_OBJTYPE, obj->type->id) ||
	    !blob_put(&ubusd_buf, UBUS_ATTR_SIGNATURE, blob_data(sig), blob_len(sig)))
		return;
	ubusd_send(cl, UBUS_MSG_DATA, hdr->seq, hdr->peer, ubusd_buf.head);
}

static void handle_lookup(struct ubusd_client *cl, const struct ubus_wire_hdr *hdr,
			  struct blob_attr **tb)
{
	const char *pattern = tb[UBUS_ATTR_OBJPATH] ? blob_get_string(tb[UBUS_ATTR_OBJPATH]) : NULL;
	struct ubusd_object *obj;
	bool found = false;

	list_for_each_entry(obj, ubusd_objects(), list) {
		/* The path test comes first, so the ownerless event object, which has no path, never
		   reaches the owner dereference. Without a pattern, every named object whose owner is not
		   marked dead is listed. */
		if (!obj->path || obj->owner->dead || (pattern && !path_matches(obj->path, pattern)))
			continue;
		send_lookup_entry(cl, hdr, obj);
		found = true;
	}
	send_status(cl, hdr, found ? UBUS_STATUS_OK : UBUS_STATUS_NOT_FOUND, 0);
}

static void handle_invoke(struct ubusd_client *cl, const struct ubus_wire_hdr *hdr,
			  struct blob_attr **tb)
{
	uint32_t objid = attr_u32(tb[UBUS_ATTR_OBJID], hdr->peer);
	struct ubusd_object *obj = ubusd_find_object(objid);
	int ret;

	if (!obj) {
		ret = UBUS_STATUS_NOT_FOUND;
	} else if (!tb[UBUS_ATTR_METHOD]) {
		ret = UBUS_STATUS_INVALID_ARGUMENT;
	} else if (!obj->owner) {
		ret = ubusd_event_invoke(cl, blob_get_string(tb[UBUS_ATTR_METHOD]), tb[UBUS_ATTR_DATA]);
	} else {
		forward_call(cl, hdr, obj, tb, false);
		return;
	}
	send_status(cl, hdr, ret, objid);
}

static void handle_reply(struct ubusd_client *cl, const struct ubus_wire_hdr *hdr,
			 struct blob_attr *container, struct blob_attr **tb)
{
	/* cl must be the owner the call went to, and peer must be the caller's id; an unmatched reply
	   is dropped silently. */
	struct ubusd_call *call = find_call(cl, hdr->peer, hdr->seq, tb[UBUS_ATTR_OBJID]);

	if (!call)
		return;
	/* Passed on with peer set to the answering object. DATA keeps the call open; only STATUS
	   closes it. */
	ubusd_send(ubusd_find_client(call->caller_id), hdr->type, hdr->seq, call->objid, container);
	if (hdr->type == UBUS_MSG_STATUS)
		call_free(call);
}

static struct ubusd_type *type_for(struct blob_attr **tb)
{
	struct ubusd_type *type;

	/* A signature, or no type id at all, makes a new type. Otherwise an existing type gains a
	   reference, or NULL comes back if the id is unknown. Either way the caller ends up holding
	   one reference. */
	if (tb[UBUS_ATTR_SIGNATURE] || !tb[UBUS_ATTR_OBJTYPE])
		return ubusd_type_new(tb[UBUS_ATTR_SIGNATURE]);
	type = ubusd_find_type(blob_get_u32(tb[UBUS_ATTR_OBJTYPE]));
	if (type)
		type->refs++;
	return type;
}

static int add_object(struct ubusd_client *cl, const struct ubus_wire_hdr *hdr,
		      struct blob_attr **tb)
{
	const char *path = tb[UBUS_ATTR_OBJPATH] ? blob_get_string(tb[UBUS_ATTR_OBJPATH]) : NULL;
	struct ubusd_type *type = NULL;
	struct ubusd_object *obj;

	/* Empty paths and paths already taken are refused alike. */
	if (path && !*path)
		return UBUS_STATUS_INVALID_ARGUMENT;
	if (path && ubusd_find_path(path))
		return UBUS_STATUS_INVALID_ARGUMENT;
	if (path) {
		type = type_for(tb);
		if (!type)
			return tb[UBUS_ATTR_SIGNATURE] ? UBUS_STATUS_NO_MEMORY : UBUS_STATUS_NOT_FOUND;
	}
	obj = ubusd_object_new(cl, path, type);
	/* Drops type_for's reference. obj holds its own, so type stays valid below; if the object
	   could not be made, a type created just for it is freed here. */
	ubusd_type_unref(type);
	if (!obj)
		return UBUS_STATUS_NO_MEMORY;
	/* The new ids go out as DATA before the dispatcher's STATUS. */
	if (!blob_buf_init(&ubusd_buf, 0) && blob_put_u32(&ubusd_buf, UBUS_ATTR_OBJID, obj->id) &&
	    (!type || blob_put_u32(&ubusd_buf, UBUS_ATTR_OBJTYPE, type->id)))
		ubusd_send(cl, UBUS_MSG_DATA, hdr->seq, hdr->peer, ubusd_buf.head);
	return 0;
}

static int remove_object(struct ubusd_client *cl, const struct ubus_wire_hdr *hdr,
			 struct blob_attr **tb)
{
	struct ubusd_object *obj = owned_object(cl, tb[UBUS_ATTR_OBJID]);
	uint32_t id;

	if (!obj)
		return UBUS_STATUS_NOT_FOUND;
	id = obj->id;
	ubusd_object_free(obj);
	if (!blob_buf_init(&ubusd_buf, 0) && blob_put_u32(&ubusd_buf, UBUS_ATTR_OBJID, id))
		ubusd_send(cl, UBUS_MSG_DATA, hdr->seq, hdr->peer, ubusd_buf.head);
	return 0;
}

static int change_subscription(struct ubusd_client *cl, const struct ubus_wire_hdr *hdr,
			       struct blob_attr **tb)
{
	struct ubusd_object *subscriber = owned_object(cl, tb[UBUS_ATTR_OBJID]);
	struct ubusd_object *target = NULL;

	if (tb[UBUS_ATTR_TARGET])
		target = ubusd_find_object(blob_get_u32(tb[UBUS_ATTR_TARGET]));
	/* The target must have an owner, so the event object cannot be subscribed to. */
	if (!subscriber || !target || !target->owner)
		return UBUS_STATUS_NOT_FOUND;
	if (hdr->type == UBUS_MSG_SUBSCRIBE)
		return ubusd_subscribe(subscriber, target);
	return ubusd_unsubscribe(subscriber, target);
}

static bool put_subscribers(const struct ubusd_object *obj)
{
	struct ubusd_subscription *s;
	void *list;

	/* Builds a STATUS payload: the object id, then its subscribers' object ids nested under
	   UBUS_ATTR_SUBSCRIBERS, then status OK. */
	if (blob_buf_init(&ubusd_buf, 0) || !blob_put_u32(&ubusd_buf, UBUS_ATTR_OBJID, obj->id))
		return false;
	list = blob_nest_start(&ubusd_buf, UBUS_ATTR_SUBSCRIBERS);
	if (!list)
		return false;
	list_for_each_entry(s, &obj->subscribers, target_list) {
		if (!blob_put_u32(&ubusd_buf, UBUS_ATTR_OBJID, s->subscriber->id))
			return false;
	}
	blob_nest_end(&ubusd_buf, list);
	return blob_put_u32(&ubusd_buf, UBUS_ATTR_STATUS, UBUS_STATUS_OK) != NULL;
}

/*
 * The publisher first learns who the subscribers are; each of them then answers
 * with the notification's seq, passed on with peer = that subscriber's object.
 */
static void handle_notify(struct ubusd_client *cl, const struct ubus_wire_hdr *hdr,
			  struct blob_attr **tb)
{
	uint32_t objid = attr_u32(tb[UBUS_ATTR_OBJID], hdr->peer);
	struct ubusd_object *obj = ubusd_find_object(objid);
	bool no_reply = tb[UBUS_ATTR_NO_REPLY] && blob_get_u8(tb[UBUS_ATTR_NO_REPLY]);
	struct ubusd_subscription *s;

	/* Only the owner may notify: an unknown or foreign object gets NOT_FOUND, and an owned one
	   without a method gets INVALID_ARGUMENT. */
	if (!obj || obj->owner != cl || !tb[UBUS_ATTR_METHOD]) {
		if (!no_reply)
			send_status(cl, hdr, obj && obj->owner == cl ? UBUS_STATUS_INVALID_ARGUMENT
								     : UBUS_STATUS_NOT_FOUND, objid);
		return;
	}
	if (!no_reply) {
		if (!put_subscribers(obj)) {
			send_status(cl, hdr, UBUS_STATUS_NO_MEMORY, objid);
			return;
		}
		/* The subscriber list reaches the publisher before any notification is forwarded. */
		ubusd_send(cl, UBUS_MSG_STATUS, hdr->seq, hdr->peer, ubusd_buf.head);
	}
	/* Each subscriber gets its own forward with the same seq. When answers are expected, each
	   forward records a call with the publisher as caller, and all of them count toward the
	   publisher's cap. */
	list_for_each_entry(s, &obj->subscribers, target_list)
		forward_call(cl, hdr, s->subscriber, tb, no_reply);
}

static bool is_reply(uint8_t type)
{
	return type == UBUS_MSG_STATUS || type == UBUS_MSG_DATA;
}

void ubusd_handle_message(struct ubusd_client *cl, const struct ubus_wire_hdr *hdr,
			  struct blob_attr *container)
{
	struct blob_attr *tb[UBUS_ATTR_MAX];

	if (ubus_wire_parse(container, tb)) {
		/* A malformed reply is dropped rather than answered with another status. */
		if (!is_reply(hdr->type))
			send_status(cl, hdr, UBUS_STATUS_INVALID_ARGUMENT, 0);
		return;
	}
	switch (hdr->type) {
	case UBUS_MSG_STATUS:
	case UBUS_MSG_DATA:
		handle_reply(cl, hdr, container, tb);
		break;
	case UBUS_MSG_PING:
		handle_ping(cl, hdr, container);
		break;
	case UBUS_MSG_LOOKUP:
		handle_lookup(cl, hdr, tb);
		break;
	case UBUS_MSG_INVOKE:
		handle_invoke(cl, hdr, tb);
		break;
	case UBUS_MSG_ADD_OBJECT:
		/* The handler's return value becomes the STATUS, sent after any DATA the handler sent. */
		send_status(cl, hdr, add_object(cl, hdr, tb), 0);
		break;
	case UBUS_MSG_REMOVE_OBJECT:
		send_status(cl, hdr, remove_object(cl, hdr, tb), 0);
		break;
	case UBUS_MSG_SUBSCRIBE:
	case UBUS_MSG_UNSUBSCRIBE:
		send_status(cl, hdr, change_subscription(cl, hdr, tb), 0);
		break;
	case UBUS_MSG_NOTIFY:
		handle_notify(cl, hdr, tb);
		break;
	default:
		send_status(cl, hdr, UBUS_STATUS_INVALID_COMMAND, 0);
		break;
	}
}
