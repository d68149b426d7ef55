#ifndef LIBUBOX_BLOBMSG_H
#define LIBUBOX_BLOBMSG_H

/*
 * Named, typed values over blob attributes. A blobmsg attribute is extended,
 * its id is the value's type, and its payload is a big-endian 16-bit name
 * length, the name, a NUL, zero padding to 4 bytes, then the value.
 * Tables hold named members; array elements have empty names.
 */

#include <errno.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "blob.h"

enum blobmsg_type {
	BLOBMSG_TYPE_UNSPEC,
	BLOBMSG_TYPE_ARRAY,
	BLOBMSG_TYPE_TABLE,
	BLOBMSG_TYPE_STRING,
	BLOBMSG_TYPE_INT64,
	BLOBMSG_TYPE_INT32,
	BLOBMSG_TYPE_INT16,
	BLOBMSG_TYPE_INT8,
	BLOBMSG_TYPE_DOUBLE,
	__BLOBMSG_TYPE_LAST,
	BLOBMSG_TYPE_LAST = __BLOBMSG_TYPE_LAST - 1,
	BLOBMSG_TYPE_BOOL = BLOBMSG_TYPE_INT8,
	BLOBMSG_CAST_INT64 = __BLOBMSG_TYPE_LAST,
};

struct blobmsg_hdr {
	uint16_t namelen;
	uint8_t name[];
};

struct blobmsg_policy {
	const char *name;
	enum blobmsg_type type;
};

static inline unsigned int blobmsg_hdrlen(unsigned int namelen)
{
	unsigned int len = (unsigned int)sizeof(struct blobmsg_hdr) + namelen + 1;

	return (len + BLOB_ATTR_ALIGN - 1) & ~(unsigned int)(BLOB_ATTR_ALIGN - 1);
}

static inline unsigned int blobmsg_namelen(const struct blobmsg_hdr *hdr)
{
	return blob_load_be16(hdr);
}

static inline char *blobmsg_name(const struct blob_attr *attr)
{
	return (char *)blob_data(attr) + sizeof(struct blobmsg_hdr);
}

static inline int blobmsg_type(const struct blob_attr *attr)
{
	return (int)blob_id(attr);
}

static inline void *blobmsg_data(const struct blob_attr *attr)
{
	char *data;

	if (!attr)
		return NULL;
	data = (char *)blob_data(attr);
	if (blob_is_extended(attr))
		data += blobmsg_hdrlen(blobmsg_namelen((const struct blobmsg_hdr *)data));
	return data;
}

static inline size_t blobmsg_data_len(const struct blob_attr *attr)
{
	size_t skip;

	if (!attr)
		return 0;
	skip = (size_t)((char *)blobmsg_data(attr) - (char *)blob_data(attr));
	return blob_len(attr) > skip ? blob_len(attr) - skip : 0;
}

static inline size_t blobmsg_len(const struct blob_attr *attr)
{
	return blobmsg_data_len(attr);
}

static inline uint8_t blobmsg_get_u8(const struct blob_attr *attr)
{
	return *(const uint8_t *)blobmsg_data(attr);
}

static inline bool blobmsg_get_bool(const struct blob_attr *attr)
{
	return blobmsg_get_u8(attr) != 0;
}

static inline uint16_t blobmsg_get_u16(const struct blob_attr *attr)
{
	return blob_load_be16(blobmsg_data(attr));
}

static inline uint32_t blobmsg_get_u32(const struct blob_attr *attr)
{
	return blob_load_be32(blobmsg_data(attr));
}

static inline uint64_t blobmsg_get_u64(const struct blob_attr *attr)
{
	return blob_load_be64(blobmsg_data(attr));
}

static inline double blobmsg_get_double(const struct blob_attr *attr)
{
	uint64_t bits = blobmsg_get_u64(attr);
	double val;

	memcpy(&val, &bits, sizeof(val));
	return val;
}

/* Reads any integer width, as matched by a BLOBMSG_CAST_INT64 policy; 0 for other types. */
static inline uint64_t blobmsg_cast_u64(const struct blob_attr *attr)
{
	switch (blobmsg_type(attr)) {
	case BLOBMSG_TYPE_INT64:
		return blobmsg_get_u64(attr);
	case BLOBMSG_TYPE_INT32:
		return blobmsg_get_u32(attr);
	case BLOBMSG_TYPE_INT16:
		return blobmsg_get_u16(attr);
	case BLOBMSG_TYPE_INT8:
		return blobmsg_get_u8(attr);
	default:
		return 0;
	}
}

/* As blobmsg_cast_u64, sign-extending the narrower widths. */
static inline int64_t blobmsg_cast_s64(const struct blob_attr *attr)
{
	switch (blobmsg_type(attr)) {
	case BLOBMSG_TYPE_INT64:
		return (int64_t)blobmsg_get_u64(attr);
	case BLOBMSG_TYPE_INT32:
		return (int32_t)blobmsg_get_u32(attr);
	case BLOBMSG_TYPE_INT16:
		return (int16_t)blobmsg_get_u16(attr);
	case BLOBMSG_TYPE_INT8:
		return (int8_t)blobmsg_get_u8(attr);
	default:
		return 0;
	}
}

static inline char *blobmsg_get_string(const struct blob_attr *attr)
{
	return attr ? (char *)blobmsg_data(attr) : NULL;
}

/*
 * Checks one attribute against the len bytes that are known to be readable
 * from attr: header, name and value, nested containers included. name
 * requires a non-empty name.
 */
bool blobmsg_check_attr_len(const struct blob_attr *attr, bool name, size_t len);
bool blobmsg_check_attr(const struct blob_attr *attr, bool name);

/*
 * Fills tb[i] with the first attribute in data named policy[i].name whose
 * type matches policy[i].type. Returns 0, -EINVAL for no data, or -1 when an
 * attribute is malformed or overruns len.
 */
int blobmsg_parse(const struct blobmsg_policy *policy, int policy_len,
		  struct blob_attr **tb, void *data, unsigned int len);

/* A NULL name is the empty name. Returns 0, or -1 when the buffer cannot hold the field. */
int blobmsg_add_field(struct blob_buf *buf, int type, const char *name,
		      const void *data, unsigned int len);

void *blobmsg_open_nested(struct blob_buf *buf, const char *name, bool array);

static inline int blobmsg_buf_init(struct blob_buf *buf)
{
	return blob_buf_init(buf, BLOBMSG_TYPE_TABLE);
}

static inline int blobmsg_add_u8(struct blob_buf *buf, const char *name, uint8_t val)
{
	return blobmsg_add_field(buf, BLOBMSG_TYPE_INT8, name, &val, sizeof(val));
}

static inline int blobmsg_add_u16(struct blob_buf *buf, const char *name, uint16_t val)
{
	uint8_t be[2];
	blob_store_be16(be, val);
	return blobmsg_add_field(buf, BLOBMSG_TYPE_INT16, name, be, sizeof(be));
}

static inline int blobmsg_add_u32(struct blob_buf *buf, const char *name, uint32_t val)
{
	uint8_t be[4];
	blob_store_be32(be, val);
	return blobmsg_add_field(buf, BLOBMSG_TYPE_INT32, name, be, sizeof(be));
}

static inline int blobmsg_add_u64(struct blob_buf *buf, const char *name, uint64_t val)
{
	uint8_t be[8];
	blob_store_be64(be, val);
	return blobmsg_add_field(buf, BLOBMSG_TYPE_INT64, name, be, sizeof(be));
}

static inline int blobmsg_add_double(struct blob_buf *buf, const char *name, double val)
{
	uint64_t bits;
	uint8_t be[8];

	memcpy(&bits, &val, sizeof(bits));
	blob_store_be64(be, bits);
	return blobmsg_add_field(buf, BLOBMSG_TYPE_DOUBLE, name, be, sizeof(be));
}

static inline int blobmsg_add_string(struct blob_buf *buf, const char *name, const char *string)
{
	return blobmsg_add_field(buf, BLOBMSG_TYPE_STRING, name, string,
				 (unsigned int)strlen(string) + 1);
}

static inline int blobmsg_add_blob(struct blob_buf *buf, struct blob_attr *attr)
{
	return blobmsg_add_field(buf, blobmsg_type(attr), blobmsg_name(attr),
				 blobmsg_data(attr), (unsigned int)blobmsg_data_len(attr));
}

static inline void *blobmsg_open_table(struct blob_buf *buf, const char *name)
{
	return blobmsg_open_nested(buf, name, false);
}

static inline void *blobmsg_open_array(struct blob_buf *buf, const char *name)
{
	return blobmsg_open_nested(buf, name, true);
}

static inline void blobmsg_close_table(struct blob_buf *buf, void *cookie)
{
	blob_nest_end(buf, cookie);
}

static inline void blobmsg_close_array(struct blob_buf *buf, void *cookie)
{
	blob_nest_end(buf, cookie);
}

#define blobmsg_for_each_attr(pos, attr, rem) \
	for ((rem) = (attr) ? blobmsg_data_len(attr) : 0, \
	     (pos) = (struct blob_attr *)((attr) ? blobmsg_data(attr) : NULL); \
	     (size_t)(rem) >= sizeof(struct blob_attr) && \
	     blob_raw_len(pos) >= sizeof(struct blob_attr) && \
	     blob_pad_len(pos) <= (size_t)(rem); \
	     (rem) -= blob_pad_len(pos), (pos) = blob_next(pos))

#endif
