#ifndef HOSTBUS_UBUS_WIRE_H
#define HOSTBUS_UBUS_WIRE_H

/* Message framing and attribute checks shared by the library, ubusd and the CLI. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <libubox/blob.h>

#define UBUS_DEFAULT_SOCKET "/var/run/ubus/ubus.sock"
#define UBUS_MSG_VERSION 0
#define UBUS_MSG_HDR_LEN 8
#define UBUS_MAX_MSGLEN 1048576
#define UBUS_EVENT_OBJECT_ID 1
#define UBUS_FIRST_DYNAMIC_ID 1024

enum ubus_msg_type {
	UBUS_MSG_HELLO,
	UBUS_MSG_STATUS,
	UBUS_MSG_DATA,
	UBUS_MSG_PING,
	UBUS_MSG_LOOKUP,
	UBUS_MSG_INVOKE,
	UBUS_MSG_ADD_OBJECT,
	UBUS_MSG_REMOVE_OBJECT,
	UBUS_MSG_SUBSCRIBE,
	UBUS_MSG_UNSUBSCRIBE,
	UBUS_MSG_NOTIFY,
	UBUS_MSG_MONITOR,
};

enum ubus_msg_attr {
	UBUS_ATTR_UNSPEC,
	UBUS_ATTR_STATUS,
	UBUS_ATTR_OBJPATH,
	UBUS_ATTR_OBJID,
	UBUS_ATTR_METHOD,
	UBUS_ATTR_OBJTYPE,
	UBUS_ATTR_SIGNATURE,
	UBUS_ATTR_DATA,
	UBUS_ATTR_TARGET,
	UBUS_ATTR_ACTIVE,
	UBUS_ATTR_NO_REPLY,
	UBUS_ATTR_SUBSCRIBERS,
	UBUS_ATTR_USER,
	UBUS_ATTR_GROUP,
	UBUS_ATTR_MAX,
};

struct ubus_wire_hdr {
	uint8_t version;
	uint8_t type;
	uint16_t seq;
	uint32_t peer;
};

void ubus_wire_put_hdr(uint8_t out[UBUS_MSG_HDR_LEN], uint8_t type, uint16_t seq, uint32_t peer);
void ubus_wire_get_hdr(struct ubus_wire_hdr *hdr, const uint8_t in[UBUS_MSG_HDR_LEN]);

/* Raw length of the container whose 4-byte header is given, or -1 if no message may carry it. */
int ubus_wire_container_len(const uint8_t head[sizeof(struct blob_attr)]);

/*
 * Indexes the attributes of a received container (whose raw length has been
 * checked against what was read) by id, first occurrence winning. Every known
 * attribute is checked for its type and size, nested ones down to their
 * leaves; unknown ids are ignored. Returns 0, or -1 for a malformed message.
 */
int ubus_wire_parse(struct blob_attr *container, struct blob_attr *tb[UBUS_ATTR_MAX]);

#endif
