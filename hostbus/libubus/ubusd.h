/*
 * Shared daemon state: clients own the objects they announce, and objects point at a
 * reference-counted type holding their signature. Subscription records link a subscriber object
 * with a target object.
 */
#ifndef HOSTBUS_UBUSD_H
#define HOSTBUS_UBUSD_H

#include <stddef.h>
#include <stdint.h>

#include <libubus.h>

#include "ubus_wire.h"

struct ubusd_client {
	struct list_head list;
	struct uloop_fd sock;
	uint32_t id;
	/* Set once the client has failed; the client is freed later from the loop, not at once. */
	bool dead;
	char user[64];
	char group[64];
	/* Receives the message header and the container's 4-byte header in one read, so the body
	   length is known before the body is allocated. */
	uint8_t head[UBUS_MSG_HDR_LEN + sizeof(struct blob_attr)];
	size_t head_got;
	/* Whole container, including its header; NULL while a header is still being read. */
	struct blob_attr *body;
	size_t body_len;
	size_t body_got;
	struct list_head outq;
	/* Bytes in outq not yet written, bounded per client so a client that stops reading is dropped. */
	size_t out_bytes;
	struct list_head objects;
	int n_calls;
};

struct ubusd_type {
	struct list_head list;
	uint32_t id;
	int refs;
	struct blob_attr *signature;
};

struct ubusd_object {
	struct list_head list;
	struct list_head owner_list;
	uint32_t id;
	char *path;
	struct ubusd_type *type;
	struct ubusd_client *owner;
	struct list_head subscribers;
	struct list_head targets;
};

struct ubusd_subscription {
	struct list_head target_list;
	struct list_head subscriber_list;
	struct ubusd_object *target;
	struct ubusd_object *subscriber;
};

/* Scratch buffer for building one outgoing message at a time. */
extern struct blob_buf ubusd_buf;

/* Clients */
int ubusd_listen(const char *path);
void ubusd_accept_cb(struct uloop_fd *u, unsigned int events);
struct ubusd_client *ubusd_find_client(uint32_t id);
int ubusd_send(struct ubusd_client *cl, uint8_t type, uint16_t seq, uint32_t peer,
	       struct blob_attr *container);
void ubusd_free_all_clients(void);

/* Objects, types, subscriptions */
uint32_t ubusd_new_id(void);
bool ubusd_id_in_use(uint32_t id);
struct ubusd_object *ubusd_find_object(uint32_t id);
struct ubusd_object *ubusd_find_path(const char *path);
struct ubusd_object *ubusd_object_new(struct ubusd_client *owner, const char *path,
				      struct ubusd_type *type);
void ubusd_object_free(struct ubusd_object *obj);
/* A new type holds one reference for its creator; every object using it holds another. */
struct ubusd_type *ubusd_type_new(struct blob_attr *signature);
void ubusd_type_unref(struct ubusd_type *type);
struct ubusd_type *ubusd_find_type(uint32_t id);
int ubusd_subscribe(struct ubusd_object *subscriber, struct ubusd_object *target);
int ubusd_unsubscribe(struct ubusd_object *subscriber, struct ubusd_object *target);
struct list_head *ubusd_objects(void);

/* Protocol */
void ubusd_handle_message(struct ubusd_client *cl, const struct ubus_wire_hdr *hdr,
			  struct blob_attr *container);
void ubusd_forget_client_calls(struct ubusd_client *cl);

/* The event object */
int ubusd_event_init(void);
void ubusd_event_done(void);
int ubusd_event_invoke(struct ubusd_client *cl, const char *method, struct blob_attr *data);
void ubusd_event_forget_object(struct ubusd_object *obj);

#endif
