/*
 * Frames bus messages and validates received containers. A message is an 8-byte header followed by
 * one container, whose length ubus_wire_container_len checks from the container's first 4 bytes.
 * ubus_wire_parse then walks the children, checking each known id against its kind in attr_kinds
 * and descending into DATA, SIGNATURE and ID_LIST contents.
 */
#include "ubus_wire.h"

#include <libubox/blobmsg.h>

enum attr_kind {
	KIND_NONE,
	KIND_INT8,
	KIND_INT32,
	KIND_STRING,
	KIND_DATA,
	KIND_SIGNATURE,
	KIND_ID_LIST,
};

/* Ids left out, such as UBUS_ATTR_UNSPEC, are zero-initialised to KIND_NONE and accepted
   unchecked. */
static const uint8_t attr_kinds[UBUS_ATTR_MAX] = {
	[UBUS_ATTR_STATUS] = KIND_INT32,
	[UBUS_ATTR_OBJPATH] = KIND_STRING,
	[UBUS_ATTR_OBJID] = KIND_INT32,
	[UBUS_ATTR_METHOD] = KIND_STRING,
	[UBUS_ATTR_OBJTYPE] = KIND_INT32,
	[UBUS_ATTR_SIGNATURE] = KIND_SIGNATURE,
	[UBUS_ATTR_DATA] = KIND_DATA,
	[UBUS_ATTR_TARGET] = KIND_INT32,
	[UBUS_ATTR_ACTIVE] = KIND_INT8,
	[UBUS_ATTR_NO_REPLY] = KIND_INT8,
	[UBUS_ATTR_SUBSCRIBERS] = KIND_ID_LIST,
	[UBUS_ATTR_USER] = KIND_STRING,
	[UBUS_ATTR_GROUP] = KIND_STRING,
};

void ubus_wire_put_hdr(uint8_t out[UBUS_MSG_HDR_LEN], uint8_t type, uint16_t seq, uint32_t peer)
{
	out[0] = UBUS_MSG_VERSION;
	out[1] = type;
	blob_store_be16(out + 2, seq);
	blob_store_be32(out + 4, peer);
}

void ubus_wire_get_hdr(struct ubus_wire_hdr *hdr, const uint8_t in[UBUS_MSG_HDR_LEN])
{
	hdr->version = in[0];
	hdr->type = in[1];
	hdr->seq = blob_load_be16(in + 2);
	hdr->peer = blob_load_be32(in + 4);
}

/* The container must carry id 0 and no extended flag. Its length must cover its own header, stay
   within UBUS_MAX_MSGLEN and be a multiple of BLOB_ATTR_ALIGN, so a length of 6 is rejected. */
int ubus_wire_container_len(const uint8_t head[sizeof(struct blob_attr)])
{
	uint32_t id_len = blob_load_be32(head);
	uint32_t len = id_len & BLOB_ATTR_LEN_MASK;

	if (id_len & (BLOB_ATTR_EXTENDED | BLOB_ATTR_ID_MASK))
		return -1;
	if (len < sizeof(struct blob_attr) || len > UBUS_MAX_MSGLEN || len % BLOB_ATTR_ALIGN)
		return -1;
	return (int)len;
}

/* Whether the child at pos lies within the rem bytes left of its container. */
static bool child_fits(const struct blob_attr *pos, size_t rem)
{
	return rem >= sizeof(struct blob_attr) && blob_raw_len(pos) >= sizeof(struct blob_attr) &&
	       blob_raw_len(pos) <= rem;
}

/* Steps past the child's padded length, or to 0 when padding runs past the end: with 10 bytes left
   and a 9-byte child, the padded 12 exceeds 10, so the walk stops. */
static size_t child_advance(const struct blob_attr *pos, size_t rem)
{
	return blob_pad_len(pos) < rem ? rem - blob_pad_len(pos) : 0;
}

static bool check_string(const struct blob_attr *attr)
{
	unsigned int len = blob_len(attr);

	/* Requires at least one byte, with a NUL as the last byte, so the payload reads as a C string. */
	return len > 0 && ((const char *)blob_data(attr))[len - 1] == '\0';
}

static bool check_data(const struct blob_attr *attr)
{
	struct blob_attr *pos = blob_data(attr);
	size_t rem = blob_len(attr);

	for (; rem; rem = child_advance(pos, rem), pos = blob_next(pos)) {
		if (!child_fits(pos, rem) || !blob_is_extended(pos) ||
		    !blobmsg_check_attr_len(pos, false, blob_raw_len(pos)))
			return false;
	}
	return true;
}

static bool check_method_signature(const struct blob_attr *method)
{
	struct blob_attr *arg;
	size_t rem;

	if (!blob_is_extended(method) || blobmsg_type(method) != BLOBMSG_TYPE_TABLE ||
	    !blobmsg_check_attr_len(method, true, blob_raw_len(method)))
		return false;
	blobmsg_for_each_attr(arg, method, rem) {
		if (blobmsg_type(arg) != BLOBMSG_TYPE_INT32 || blobmsg_data_len(arg) != 4)
			return false;
	}
	/* A nonzero rem means the walk stopped at bytes that did not form a whole argument. */
	return rem == 0;
}

static bool check_signature(const struct blob_attr *attr)
{
	struct blob_attr *pos = blob_data(attr);
	size_t rem = blob_len(attr);

	for (; rem; rem = child_advance(pos, rem), pos = blob_next(pos)) {
		if (!child_fits(pos, rem) || !check_method_signature(pos))
			return false;
	}
	return true;
}

static bool check_id_list(const struct blob_attr *attr)
{
	struct blob_attr *pos = blob_data(attr);
	size_t rem = blob_len(attr);

	for (; rem; rem = child_advance(pos, rem), pos = blob_next(pos)) {
		if (!child_fits(pos, rem) || blob_is_extended(pos) || blob_len(pos) != 4)
			return false;
	}
	return true;
}

static bool check_attr(const struct blob_attr *attr, unsigned int kind)
{
	/* Every known kind must be a plain blob attribute; only KIND_NONE tolerates the extended flag. */
	if (kind != KIND_NONE && blob_is_extended(attr))
		return false;
	switch (kind) {
	case KIND_INT8:
		return blob_len(attr) == 1;
	case KIND_INT32:
		return blob_len(attr) == 4;
	case KIND_STRING:
		return check_string(attr);
	case KIND_DATA:
		return check_data(attr);
	case KIND_SIGNATURE:
		return check_signature(attr);
	case KIND_ID_LIST:
		return check_id_list(attr);
	default:
		return true;
	}
}

int ubus_wire_parse(struct blob_attr *container, struct blob_attr *tb[UBUS_ATTR_MAX])
{
	struct blob_attr *pos = blob_data(container);
	size_t rem = blob_len(container);
	unsigned int id;

	for (id = 0; id < UBUS_ATTR_MAX; id++)
		tb[id] = NULL;
	for (; rem; rem = child_advance(pos, rem), pos = blob_next(pos)) {
		if (!child_fits(pos, rem))
			return -1;
		id = blob_id(pos);
		/* Unknown ids are skipped, but their bounds were already checked, so a malformed unknown
		   child still fails the message. */
		if (id >= UBUS_ATTR_MAX)
			continue;
		if (!check_attr(pos, attr_kinds[id]))
			return -1;
		/* Duplicates are validated, but only the first is indexed. */
		if (!tb[id])
			tb[id] = pos;
	}
	return 0;
}
