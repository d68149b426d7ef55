/*
 * Keeps the daemon's registries of objects and types and the subscription links between objects.
 * Objects sit on one list ordered by path, with anonymous ones appended, and also on their owner's
 * list. Types are reference counted, and each object holds one reference. Ids are random and
 * unique across objects, types and clients. A subscription record is linked both into the target's
 * subscriber list and into the subscriber's target list, and a target's owner gets an ACTIVE
 * notice when the first subscriber arrives or the last one leaves.
 */
#include "ubusd.h"

#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/types.h>

/* Named objects in path order (what LOOKUP lists), anonymous ones after them. */
static LIST_HEAD(objects);
static LIST_HEAD(types);

struct list_head *ubusd_objects(void)
{
	return &objects;
}

struct ubusd_object *ubusd_find_object(uint32_t id)
{
	struct ubusd_object *obj;

	list_for_each_entry(obj, &objects, list) {
		if (obj->id == id)
			return obj;
	}
	return NULL;
}

struct ubusd_object *ubusd_find_path(const char *path)
{
	struct ubusd_object *obj;

	list_for_each_entry(obj, &objects, list) {
		if (obj->path && !strcmp(obj->path, path))
			return obj;
	}
	return NULL;
}

struct ubusd_type *ubusd_find_type(uint32_t id)
{
	struct ubusd_type *type;

	list_for_each_entry(type, &types, list) {
		if (type->id == id)
			return type;
	}
	return NULL;
}

/* Objects, types and clients share one id space. */
bool ubusd_id_in_use(uint32_t id)
{
	return ubusd_find_object(id) || ubusd_find_type(id) || ubusd_find_client(id);
}

static uint32_t random_u32(void)
{
	uint32_t val;

	/* If getrandom fails or returns short, two random() calls are combined instead. */
	if (getrandom(&val, sizeof(val), 0) != (ssize_t)sizeof(val))
		val = (uint32_t)random() << 16 ^ (uint32_t)random();
	return val;
}

uint32_t ubusd_new_id(void)
{
	uint32_t id;

	/* Redraws until the id is at least UBUS_FIRST_DYNAMIC_ID and is not used by any object, type
	   or client. */
	do
		id = random_u32();
	while (id < UBUS_FIRST_DYNAMIC_ID || ubusd_id_in_use(id));
	return id;
}

struct ubusd_type *ubusd_type_new(struct blob_attr *signature)
{
	struct ubusd_type *type = calloc(1, sizeof(*type));

	if (!type)
		return NULL;
	if (signature) {
		type->signature = blob_memdup(signature);
	} else {
		/* Without a signature the type gets a bare UBUS_ATTR_SIGNATURE header whose length counts
		   only the header, so it carries an empty signature. */
		type->signature = calloc(1, sizeof(struct blob_attr));
		if (type->signature)
			blob_store_be32(type->signature, (uint32_t)UBUS_ATTR_SIGNATURE << BLOB_ATTR_ID_SHIFT |
							 (uint32_t)sizeof(struct blob_attr));
	}
	if (!type->signature) {
		free(type);
		return NULL;
	}
	type->id = ubusd_new_id();
	/* The caller holds this first reference; each object that uses the type adds its own. */
	type->refs = 1;
	list_add_tail(&type->list, &types);
	return type;
}

void ubusd_type_unref(struct ubusd_type *type)
{
	/* NULL is accepted, so typeless objects can be released unconditionally. */
	if (!type || --type->refs > 0)
		return;
	list_del(&type->list);
	free(type->signature);
	free(type);
}

static void insert_by_path(struct ubusd_object *obj)
{
	struct ubusd_object *pos;

	if (!obj->path) {
		list_add_tail(&obj->list, &objects);
		return;
	}
	/* Stops at the first anonymous object or at the first path that sorts after the new one, and
	   inserts before it: with "a", "c" and an anonymous object, a new "b" goes before "c". If the
	   walk runs to the end, pos is the list head and the object is appended. */
	list_for_each_entry(pos, &objects, list) {
		if (!pos->path || strcmp(pos->path, obj->path) > 0)
			break;
	}
	list_add_tail(&obj->list, &pos->list);
}

struct ubusd_object *ubusd_object_new(struct ubusd_client *owner, const char *path,
				      struct ubusd_type *type)
{
	struct ubusd_object *obj = calloc(1, sizeof(*obj));

	if (!obj)
		return NULL;
	if (path) {
		obj->path = strdup(path);
		if (!obj->path) {
			free(obj);
			return NULL;
		}
	}
	obj->id = owner ? ubusd_new_id() : UBUS_EVENT_OBJECT_ID;
	obj->owner = owner;
	obj->type = type;
	if (type)
		type->refs++;
	INIT_LIST_HEAD(&obj->subscribers);
	INIT_LIST_HEAD(&obj->targets);
	/* An ownerless object gets a self-linked owner_list, so the list_del in ubusd_object_free
	   stays valid for it. */
	if (owner)
		list_add_tail(&obj->owner_list, &owner->objects);
	else
		INIT_LIST_HEAD(&obj->owner_list);
	insert_by_path(obj);
	return obj;
}

static void send_active(struct ubusd_object *target, bool active)
{
	if (blob_buf_init(&ubusd_buf, 0) ||
	    !blob_put_u32(&ubusd_buf, UBUS_ATTR_OBJID, target->id) ||
	    !blob_put_u8(&ubusd_buf, UBUS_ATTR_ACTIVE, active))
		return;
	ubusd_send(target->owner, UBUS_MSG_NOTIFY, 0, target->id, ubusd_buf.head);
}

static void send_target_gone(struct ubusd_object *subscriber, struct ubusd_object *target)
{
	if (blob_buf_init(&ubusd_buf, 0) ||
	    !blob_put_u32(&ubusd_buf, UBUS_ATTR_OBJID, subscriber->id) ||
	    !blob_put_u32(&ubusd_buf, UBUS_ATTR_TARGET, target->id))
		return;
	ubusd_send(subscriber->owner, UBUS_MSG_UNSUBSCRIBE, 0, subscriber->id, ubusd_buf.head);
}

static struct ubusd_subscription *find_subscription(struct ubusd_object *subscriber,
						    struct ubusd_object *target)
{
	struct ubusd_subscription *s;

	list_for_each_entry(s, &subscriber->targets, subscriber_list) {
		if (s->target == target)
			return s;
	}
	return NULL;
}

static void subscription_free(struct ubusd_subscription *s)
{
	list_del(&s->target_list);
	list_del(&s->subscriber_list);
	free(s);
}

int ubusd_subscribe(struct ubusd_object *subscriber, struct ubusd_object *target)
{
	struct ubusd_subscription *s;
	/* Read before the new record is linked, so the ACTIVE notice goes out only for the first
	   subscriber; a repeated subscribe returns 0 and sends no notice. */
	bool first = list_empty(&target->subscribers);

	if (find_subscription(subscriber, target))
		return 0;
	s = calloc(1, sizeof(*s));
	if (!s)
		return UBUS_STATUS_NO_MEMORY;
	s->target = target;
	s->subscriber = subscriber;
	list_add_tail(&s->target_list, &target->subscribers);
	list_add_tail(&s->subscriber_list, &subscriber->targets);
	if (first)
		send_active(target, true);
	return 0;
}

int ubusd_unsubscribe(struct ubusd_object *subscriber, struct ubusd_object *target)
{
	struct ubusd_subscription *s = find_subscription(subscriber, target);

	if (!s)
		return UBUS_STATUS_NOT_FOUND;
	subscription_free(s);
	if (list_empty(&target->subscribers))
		send_active(target, false);
	return 0;
}

void ubusd_object_free(struct ubusd_object *obj)
{
	struct ubusd_subscription *s, *tmp;
	struct ubusd_object *target;

	/* Subscribers of obj are told that it is gone. Then obj's own subscriptions are dropped, and
	   each target left without subscribers is told that it is inactive. */
	list_for_each_entry_safe(s, tmp, &obj->subscribers, target_list) {
		send_target_gone(s->subscriber, obj);
		subscription_free(s);
	}
	list_for_each_entry_safe(s, tmp, &obj->targets, subscriber_list) {
		target = s->target;
		subscription_free(s);
		if (list_empty(&target->subscribers))
			send_active(target, false);
	}
	ubusd_event_forget_object(obj);
	list_del(&obj->list);
	list_del(&obj->owner_list);
	ubusd_type_unref(obj->type);
	free(obj->path);
	free(obj);
}
