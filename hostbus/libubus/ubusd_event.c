/*
 * Handles INVOKEs sent to the ownerless event object here instead of forwarding them. "register"
 * records a listener that ties one of the caller's objects to a type pattern. "send" walks the
 * listeners in registration order and, for each matching object not yet served, builds an INVOKE
 * whose method is the event type, marks it as needing no reply and stamps it with the sender's
 * user and group. ubusd_object_free removes an object's listener records through
 * ubusd_event_forget_object.
 */
#include "ubusd.h"

#include <stdlib.h>
#include <string.h>

/*
 * The event object (id 1). "register" {"object": id, "pattern": "net.*"} makes
 * one of the caller's objects a listener; "send" {"id": type, "data": {...}}
 * delivers the data to every matching listener as an INVOKE of method = type
 * that expects no reply.
 */

enum { REGISTER_OBJECT, REGISTER_PATTERN, __REGISTER_MAX };
enum { SEND_ID, SEND_DATA, __SEND_MAX };

static const struct blobmsg_policy register_policy[__REGISTER_MAX] = {
	[REGISTER_OBJECT] = { .name = "object", .type = BLOBMSG_TYPE_INT32 },
	[REGISTER_PATTERN] = { .name = "pattern", .type = BLOBMSG_TYPE_STRING },
};

static const struct blobmsg_policy send_policy[__SEND_MAX] = {
	[SEND_ID] = { .name = "id", .type = BLOBMSG_TYPE_STRING },
	[SEND_DATA] = { .name = "data", .type = BLOBMSG_TYPE_TABLE },
};

struct listener {
	struct list_head list;
	struct ubusd_object *obj;
	char pattern[];
};

static LIST_HEAD(listeners);
static struct ubusd_object *event_object;

/* A trailing '*' turns the rest into a prefix: "net.*" matches "net.up" and "net." but not "net",
   and a lone "*" matches every type; otherwise the match must be exact. */
static bool pattern_matches(const char *pattern, const char *type)
{
	size_t len = strlen(pattern);

	if (len && pattern[len - 1] == '*')
		return !strncmp(type, pattern, len - 1);
	return !strcmp(type, pattern);
}

static int register_listener(struct ubusd_client *cl, struct blob_attr *data)
{
	struct blob_attr *tb[__REGISTER_MAX];
	struct ubusd_object *obj;
	struct listener *l;
	const char *pattern;

	if (!data || blobmsg_parse(register_policy, __REGISTER_MAX, tb, blob_data(data),
				   blob_len(data)) || !tb[REGISTER_OBJECT])
		return UBUS_STATUS_INVALID_ARGUMENT;
	obj = ubusd_find_object(blobmsg_get_u32(tb[REGISTER_OBJECT]));
	/* Only the owner may attach an object, so a client cannot make another client's objects
	   receive events. */
	if (!obj || obj->owner != cl)
		return UBUS_STATUS_NOT_FOUND;
	pattern = tb[REGISTER_PATTERN] ? blobmsg_get_string(tb[REGISTER_PATTERN]) : "*";
	/* The pattern is stored after the struct with its terminating NUL; registering the same
	   pattern twice makes two records. */
	l = calloc(1, sizeof(*l) + strlen(pattern) + 1);
	if (!l)
		return UBUS_STATUS_NO_MEMORY;
	l->obj = obj;
	memcpy(l->pattern, pattern, strlen(pattern) + 1);
	/* Appending keeps registration order, and delivered_before relies on that order to let the
	   first matching record of an object do the delivery. */
	list_add_tail(&l->list, &listeners);
	return UBUS_STATUS_OK;
}

/* An object registered with several matching patterns still gets the event once. */
static bool delivered_before(const struct listener *l, const char *type)
{
	const struct listener *pos;

	/* Only records ahead of l are scanned; reaching l itself ends the search. */
	list_for_each_entry(pos, &listeners, list) {
		if (pos == l)
			return false;
		if (pos->obj == l->obj && pattern_matches(pos->pattern, type))
			return true;
	}
	return false;
}

static bool put_event(struct ubusd_client *sender, const struct listener *l, const char *type,
		      struct blob_attr *table)
{
	/* Built in the shared ubusd_buf, so the result must be sent before the next build; a missing
	   data table still yields an empty UBUS_ATTR_DATA. */
	return !blob_buf_init(&ubusd_buf, 0) &&
	       blob_put_u32(&ubusd_buf, UBUS_ATTR_OBJID, l->obj->id) &&
	       blob_put_string(&ubusd_buf, UBUS_ATTR_METHOD, type) &&
	       (table ? blob_put(&ubusd_buf, UBUS_ATTR_DATA, blobmsg_data(table),
				 (unsigned int)blobmsg_data_len(table))
		      : blob_new(&ubusd_buf, UBUS_ATTR_DATA, 0)) &&
	       blob_put_u8(&ubusd_buf, UBUS_ATTR_NO_REPLY, 1) &&
	       blob_put_string(&ubusd_buf, UBUS_ATTR_USER, sender->user) &&
	       blob_put_string(&ubusd_buf, UBUS_ATTR_GROUP, sender->group);
}

static int send_event(struct ubusd_client *cl, struct blob_attr *data)
{
	struct blob_attr *tb[__SEND_MAX];
	struct listener *l;
	const char *type;

	if (!data || blobmsg_parse(send_policy, __SEND_MAX, tb, blob_data(data), blob_len(data)) ||
	    !tb[SEND_ID])
		return UBUS_STATUS_INVALID_ARGUMENT;
	type = blobmsg_get_string(tb[SEND_ID]);
	list_for_each_entry(l, &listeners, list) {
		if (!pattern_matches(l->pattern, type) || delivered_before(l, type))
			continue;
		/* A listener whose message cannot be built is skipped; the result is OK whether or not
		   anything matched. */
		if (put_event(cl, l, type, tb[SEND_DATA]))
			ubusd_send(l->obj->owner, UBUS_MSG_INVOKE, 0, cl->id, ubusd_buf.head);
	}
	return UBUS_STATUS_OK;
}

int ubusd_event_invoke(struct ubusd_client *cl, const char *method, struct blob_attr *data)
{
	if (!strcmp(method, "register"))
		return register_listener(cl, data);
	if (!strcmp(method, "send"))
		return send_event(cl, data);
	return UBUS_STATUS_METHOD_NOT_FOUND;
}

void ubusd_event_forget_object(struct ubusd_object *obj)
{
	struct listener *l, *tmp;

	list_for_each_entry_safe(l, tmp, &listeners, list) {
		if (l->obj == obj) {
			list_del(&l->list);
			free(l);
		}
	}
}

int ubusd_event_init(void)
{
	/* With no owner the object takes UBUS_EVENT_OBJECT_ID, and with no path it stays out of LOOKUP
	   results. */
	event_object = ubusd_object_new(NULL, NULL, NULL);
	return event_object ? 0 : -1;
}

void ubusd_event_done(void)
{
	if (event_object)
		ubusd_object_free(event_object);
	event_object = NULL;
}
