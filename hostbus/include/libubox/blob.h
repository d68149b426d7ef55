#ifndef LIBUBOX_BLOB_H
#define LIBUBOX_BLOB_H

/*
 * Type-length-value attributes. The 32-bit header is big-endian: bit 31
 * marks an extended (named) attribute, bits 30..24 hold the id and bits 23..0
 * the length including the header but not the zero padding that aligns the
 * next attribute to 4 bytes. Integer payloads are big-endian.
 *
 * Headers and payloads are read and written a byte at a time, so attributes
 * may sit at any address and the layout is the same on every processor.
 */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "utils.h"

enum {
	BLOB_ATTR_UNSPEC,
	BLOB_ATTR_NESTED,
	BLOB_ATTR_BINARY,
	BLOB_ATTR_STRING,
	BLOB_ATTR_INT8,
	BLOB_ATTR_INT16,
	BLOB_ATTR_INT32,
	BLOB_ATTR_INT64,
	BLOB_ATTR_DOUBLE,
	BLOB_ATTR_LAST
};

#define BLOB_ATTR_ID_MASK  0x7f000000
#define BLOB_ATTR_ID_SHIFT 24
#define BLOB_ATTR_LEN_MASK 0x00ffffff
#define BLOB_ATTR_ALIGN    4
#define BLOB_ATTR_EXTENDED 0x80000000

struct blob_attr {
	uint32_t id_len;
	char data[];
};

struct blob_attr_info {
	unsigned int type;
	unsigned int minlen;
	unsigned int maxlen;
	bool (*validate)(const struct blob_attr_info *, struct blob_attr *);
};

/*
 * head is the outermost container, or the innermost open nested attribute
 * while one is open. grow(buf, minlen) makes buf at least minlen bytes long;
 * blob_buf_init installs a realloc-based one when grow is NULL.
 */
struct blob_buf {
	struct blob_attr *head;
	bool (*grow)(struct blob_buf *buf, int minlen);
	int buflen;
	void *buf;
};

static inline uint16_t blob_load_be16(const void *ptr)
{
	const uint8_t *p = (const uint8_t *)ptr;
	return (uint16_t)((unsigned int)p[0] << 8 | p[1]);
}

static inline uint32_t blob_load_be32(const void *ptr)
{
	const uint8_t *p = (const uint8_t *)ptr;
	return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static inline uint64_t blob_load_be64(const void *ptr)
{
	const uint8_t *p = (const uint8_t *)ptr;
	return (uint64_t)blob_load_be32(p) << 32 | blob_load_be32(p + 4);
}

static inline void blob_store_be16(void *ptr, uint16_t val)
{
	uint8_t *p = (uint8_t *)ptr;
	p[0] = (uint8_t)(val >> 8);
	p[1] = (uint8_t)val;
}

static inline void blob_store_be32(void *ptr, uint32_t val)
{
	uint8_t *p = (uint8_t *)ptr;
	p[0] = (uint8_t)(val >> 24);
	p[1] = (uint8_t)(val >> 16);
	p[2] = (uint8_t)(val >> 8);
	p[3] = (uint8_t)val;
}

static inline void blob_store_be64(void *ptr, uint64_t val)
{
	uint8_t *p = (uint8_t *)ptr;
	blob_store_be32(p, (uint32_t)(val >> 32));
	blob_store_be32(p + 4, (uint32_t)val);
}

static inline uint32_t blob_id_len(const struct blob_attr *attr)
{
	return blob_load_be32(attr);
}

static inline void *blob_data(const struct blob_attr *attr)
{
	return (void *)((const char *)attr + sizeof(struct blob_attr));
}

static inline unsigned int blob_id(const struct blob_attr *attr)
{
	return (blob_id_len(attr) & BLOB_ATTR_ID_MASK) >> BLOB_ATTR_ID_SHIFT;
}

static inline bool blob_is_extended(const struct blob_attr *attr)
{
	return (blob_id_len(attr) & BLOB_ATTR_EXTENDED) != 0;
}

static inline unsigned int blob_raw_len(const struct blob_attr *attr)
{
	return blob_id_len(attr) & BLOB_ATTR_LEN_MASK;
}

/* The payload length; a corrupt header shorter than itself reads as empty. */
static inline unsigned int blob_len(const struct blob_attr *attr)
{
	unsigned int raw = blob_raw_len(attr);
	return raw < sizeof(struct blob_attr) ? 0 : raw - (unsigned int)sizeof(struct blob_attr);
}

static inline unsigned int blob_pad_len(const struct blob_attr *attr)
{
	return (blob_raw_len(attr) + BLOB_ATTR_ALIGN - 1) & ~(unsigned int)(BLOB_ATTR_ALIGN - 1);
}

static inline struct blob_attr *blob_next(const struct blob_attr *attr)
{
	return (struct blob_attr *)((const char *)attr + blob_pad_len(attr));
}

static inline uint8_t blob_get_u8(const struct blob_attr *attr)
{
	return *(const uint8_t *)blob_data(attr);
}

static inline uint16_t blob_get_u16(const struct blob_attr *attr)
{
	return blob_load_be16(blob_data(attr));
}

static inline uint32_t blob_get_u32(const struct blob_attr *attr)
{
	return blob_load_be32(blob_data(attr));
}

static inline uint64_t blob_get_u64(const struct blob_attr *attr)
{
	return blob_load_be64(blob_data(attr));
}

static inline int8_t blob_get_int8(const struct blob_attr *attr)
{
	return (int8_t)blob_get_u8(attr);
}

static inline int16_t blob_get_int16(const struct blob_attr *attr)
{
	return (int16_t)blob_get_u16(attr);
}

static inline int32_t blob_get_int32(const struct blob_attr *attr)
{
	return (int32_t)blob_get_u32(attr);
}

static inline int64_t blob_get_int64(const struct blob_attr *attr)
{
	return (int64_t)blob_get_u64(attr);
}

static inline char *blob_get_string(const struct blob_attr *attr)
{
	return (char *)blob_data(attr);
}

int blob_buf_init(struct blob_buf *buf, int id);
void blob_buf_free(struct blob_buf *buf);

/* Appends an attribute with a zeroed payload; NULL when the buffer cannot hold it. */
struct blob_attr *blob_new(struct blob_buf *buf, int id, int payload_len);
struct blob_attr *blob_put(struct blob_buf *buf, int id, const void *ptr, unsigned int len);

/* The cookie records an offset, so it stays valid when the buffer moves. */
void *blob_nest_start(struct blob_buf *buf, int id);
void blob_nest_end(struct blob_buf *buf, void *cookie);

struct blob_attr *blob_memdup(struct blob_attr *attr);

bool blob_check_type(const void *ptr, unsigned int len, int type);
int blob_parse(struct blob_attr *attr, struct blob_attr **data,
	       const struct blob_attr_info *info, int max);

static inline struct blob_attr *blob_put_string(struct blob_buf *buf, int id, const char *str)
{
	return blob_put(buf, id, str, (unsigned int)strlen(str) + 1);
}

static inline struct blob_attr *blob_put_u8(struct blob_buf *buf, int id, uint8_t val)
{
	return blob_put(buf, id, &val, sizeof(val));
}

static inline struct blob_attr *blob_put_u16(struct blob_buf *buf, int id, uint16_t val)
{
	uint8_t be[2];
	blob_store_be16(be, val);
	return blob_put(buf, id, be, sizeof(be));
}

static inline struct blob_attr *blob_put_u32(struct blob_buf *buf, int id, uint32_t val)
{
	uint8_t be[4];
	blob_store_be32(be, val);
	return blob_put(buf, id, be, sizeof(be));
}

static inline struct blob_attr *blob_put_u64(struct blob_buf *buf, int id, uint64_t val)
{
	uint8_t be[8];
	blob_store_be64(be, val);
	return blob_put(buf, id, be, sizeof(be));
}

static inline struct blob_attr *blob_put_int8(struct blob_buf *buf, int id, int8_t val)
{
	return blob_put_u8(buf, id, (uint8_t)val);
}

static inline struct blob_attr *blob_put_int16(struct blob_buf *buf, int id, int16_t val)
{
	return blob_put_u16(buf, id, (uint16_t)val);
}

static inline struct blob_attr *blob_put_int32(struct blob_buf *buf, int id, int32_t val)
{
	return blob_put_u32(buf, id, (uint32_t)val);
}

static inline struct blob_attr *blob_put_int64(struct blob_buf *buf, int id, int64_t val)
{
	return blob_put_u64(buf, id, (uint64_t)val);
}

/*
 * Walks the attributes nested in attr and stops at the first one that does
 * not fit in what is left of its container, so a corrupt length never moves
 * pos outside it. rem may be any integer type.
 */
#define blob_for_each_attr(pos, attr, rem) \
	for ((rem) = (attr) ? blob_len(attr) : 0, \
	     (pos) = (struct blob_attr *)((attr) ? blob_data(attr) : NULL); \
	     (size_t)(rem) >= sizeof(struct blob_attr) && \
	     blob_raw_len(pos) >= sizeof(struct blob_attr) && \
	     blob_pad_len(pos) <= (size_t)(rem); \
	     (rem) -= blob_pad_len(pos), (pos) = blob_next(pos))

#endif
