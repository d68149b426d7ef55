/*
 * Validates and builds blobmsg attributes: blob attributes whose extended flag marks a header, a
 * 16-bit name length and a NUL-terminated name, placed before the value. Checking walks containers
 * recursively, bounding each child by the bytes left and nesting by BLOBMSG_MAX_DEPTH.
 * blobmsg_parse checks a flat run of attributes and files the named ones into tb by policy index.
 * Building goes through blob_new and then adds the flag and name header; open_nested reuses the
 * blob nesting cookie, which blob_nest_end closes.
 */
#include <errno.h>
#include <string.h>

#include <libubox/blobmsg.h>

#include "blob_nest.h"

/* Bounds the recursion over untrusted containers; JSON input nests far less. */
enum { BLOBMSG_MAX_DEPTH = 64 };

static bool blobmsg_check_attr_at(const struct blob_attr *attr, bool name, size_t len, int depth);

static bool blobmsg_check_children(const char *data, size_t len, bool named, int depth)
{
	while (len > 0) {
		const struct blob_attr *attr = (const struct blob_attr *)data;

		/* Each child is checked against the bytes left, and its padded length must fit too, so the
		   walk never steps past len. */
		if (!blobmsg_check_attr_at(attr, named, len, depth) || blob_pad_len(attr) > len)
			return false;
		data += blob_pad_len(attr);
		len -= blob_pad_len(attr);
	}
	return true;
}

static bool blobmsg_check_value(const struct blob_attr *attr, int depth)
{
	static const size_t fixed_len[__BLOBMSG_TYPE_LAST] = {
		[BLOBMSG_TYPE_INT64] = 8,
		[BLOBMSG_TYPE_INT32] = 4,
		[BLOBMSG_TYPE_INT16] = 2,
		[BLOBMSG_TYPE_INT8] = 1,
		[BLOBMSG_TYPE_DOUBLE] = 8,
	};
	const char *data = (const char *)blobmsg_data(attr);
	size_t len = blobmsg_data_len(attr);
	unsigned int type = blob_id(attr);

	switch (type) {
	case BLOBMSG_TYPE_UNSPEC:
		return true;
	case BLOBMSG_TYPE_ARRAY:
	case BLOBMSG_TYPE_TABLE:
		/* Each container level adds one to depth, so a container found at depth 64 is refused.
		   Table children must be named; array children need not be. */
		return depth < BLOBMSG_MAX_DEPTH &&
		       blobmsg_check_children(data, len, type == BLOBMSG_TYPE_TABLE, depth + 1);
	case BLOBMSG_TYPE_STRING:
		return len > 0 && data[len - 1] == '\0';
	default:
		/* Other types need an id no greater than BLOBMSG_TYPE_LAST and exactly the payload size
		   given in the table. */
		return type <= BLOBMSG_TYPE_LAST && len == fixed_len[type];
	}
}

/* The header and the name with its NUL must lie inside the payload. */
static bool blobmsg_check_name(const struct blob_attr *attr, bool name)
{
	unsigned int payload_len = blob_len(attr);
	unsigned int namelen;

	if (payload_len < sizeof(struct blobmsg_hdr))
		return false;
	namelen = blobmsg_namelen((const struct blobmsg_hdr *)blob_data(attr));
	if (blobmsg_hdrlen(namelen) > payload_len || blobmsg_name(attr)[namelen] != '\0')
		return false;
	/* When a name is required it must also be non-empty. */
	return !name || namelen > 0;
}

static bool blobmsg_check_attr_at(const struct blob_attr *attr, bool name, size_t len, int depth)
{
	unsigned int raw_len;

	/* The header must fit before raw_len is read, and the whole attribute must lie within len. */
	if (len < sizeof(struct blob_attr))
		return false;
	raw_len = blob_raw_len(attr);
	if (raw_len < sizeof(struct blob_attr) || raw_len > len)
		return false;
	/* An extended attribute must carry a valid name header; a plain one fails only where a name is
	   required. */
	if (blob_is_extended(attr) ? !blobmsg_check_name(attr, name) : name)
		return false;
	return blobmsg_check_value(attr, depth);
}

bool blobmsg_check_attr_len(const struct blob_attr *attr, bool name, size_t len)
{
	return blobmsg_check_attr_at(attr, name, len, 0);
}

bool blobmsg_check_attr(const struct blob_attr *attr, bool name)
{
	/* The attribute's own length is the bound, so it suits only attributes already known to lie in
	   readable memory. */
	return blobmsg_check_attr_at(attr, name, blob_raw_len(attr), 0);
}

static bool blobmsg_policy_accepts(enum blobmsg_type want, unsigned int type)
{
	if (want == BLOBMSG_TYPE_UNSPEC)
		return true;
	/* Accepts every id from INT64 through INT8, relying on those types being numbered
	   consecutively. */
	if (want == BLOBMSG_CAST_INT64)
		return type >= BLOBMSG_TYPE_INT64 && type <= BLOBMSG_TYPE_INT8;
	return type == (unsigned int)want;
}

static void blobmsg_match(const struct blobmsg_policy *policy, int policy_len,
			  struct blob_attr **tb, struct blob_attr *attr)
{
	const char *name = blobmsg_name(attr);
	size_t namelen = blobmsg_namelen((const struct blobmsg_hdr *)blob_data(attr));
	int i;

	for (i = 0; i < policy_len; i++) {
		if (tb[i] || !policy[i].name || !blobmsg_policy_accepts(policy[i].type, blob_id(attr)))
			continue;
		/* Names compare by the header's length and bytes rather than by strcmp. A filled slot
		   keeps its first match, and one attribute may fill several slots that share a name. */
		if (strlen(policy[i].name) == namelen && memcmp(policy[i].name, name, namelen) == 0)
			tb[i] = attr;
	}
}

static bool blobmsg_is_named(const struct blob_attr *attr)
{
	return blob_is_extended(attr) &&
	       blobmsg_namelen((const struct blobmsg_hdr *)blob_data(attr)) > 0;
}

int blobmsg_parse(const struct blobmsg_policy *policy, int policy_len,
		  struct blob_attr **tb, void *data, unsigned int len)
{
	const char *pos = (const char *)data;
	size_t rem = len;
	size_t tb_size = policy_len > 0 ? sizeof(*tb) * (size_t)policy_len : 0;

	if (tb_size)
		memset(tb, 0, tb_size);
	/* Example: data holding a string "a", with policy {"a", STRING}, leaves tb[0] pointing at it.
	   Unnamed attributes are skipped. NULL or empty data gives -EINVAL; any malformed attribute
	   gives -1; in both cases tb is left cleared. */
	if (!data || !len)
		return -EINVAL;
	while (rem > 0) {
		struct blob_attr *attr = (struct blob_attr *)pos;

		if (!blobmsg_check_attr_len(attr, false, rem) || blob_pad_len(attr) > rem) {
			/* Callers that ignore the result must not see half a message. */
			if (tb_size)
				memset(tb, 0, tb_size);
			return -1;
		}
		if (blobmsg_is_named(attr))
			blobmsg_match(policy, policy_len, tb, attr);
		pos += blob_pad_len(attr);
		rem -= blob_pad_len(attr);
	}
	return 0;
}

static struct blob_attr *blobmsg_new(struct blob_buf *buf, int type, const char *name,
				     unsigned int payload_len, void **payload)
{
	size_t namelen = name ? strlen(name) : 0;
	struct blob_attr *attr;
	char *hdr;
	unsigned int hdrlen;

	/* A NULL name is stored as empty. The name length is held in 16 bits, hence the UINT16_MAX
	   limit. */
	if (type < 0 || type > BLOBMSG_TYPE_LAST || namelen > UINT16_MAX ||
	    payload_len > BLOB_ATTR_LEN_MASK)
		return NULL;
	hdrlen = blobmsg_hdrlen((unsigned int)namelen);
	attr = blob_new(buf, type, (int)(hdrlen + payload_len));
	if (!attr)
		return NULL;
	/* blob_new writes a plain header, so the extended flag is set afterwards; *payload then points
	   past the name header. */
	blob_store_be32(attr, blob_id_len(attr) | BLOB_ATTR_EXTENDED);
	hdr = (char *)blob_data(attr);
	blob_store_be16(hdr, (uint16_t)namelen);
	if (namelen)
		memcpy(hdr + sizeof(struct blobmsg_hdr), name, namelen);
	*payload = hdr + hdrlen;
	return attr;
}

int blobmsg_add_field(struct blob_buf *buf, int type, const char *name,
		      const void *data, unsigned int len)
{
	void *payload;

	if (!blobmsg_new(buf, type, name, len, &payload))
		return -1;
	if (len)
		memcpy(payload, data, len);
	return 0;
}

void *blobmsg_open_nested(struct blob_buf *buf, const char *name, bool array)
{
	void *cookie;
	void *payload;
	struct blob_attr *attr;

	if (!buf->head)
		return NULL;
	/* The new container becomes head, so the fields added next land inside it; close it with
	   blob_nest_end and this cookie. */
	cookie = blob_nest_cookie(buf);
	attr = blobmsg_new(buf, array ? BLOBMSG_TYPE_ARRAY : BLOBMSG_TYPE_TABLE, name, 0, &payload);
	if (!attr)
		return NULL;
	buf->head = attr;
	return cookie;
}
