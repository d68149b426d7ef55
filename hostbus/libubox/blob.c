/*
 * Builds nested binary attributes in one growable buffer and indexes them on the way back.
 * buf->head is the container now open: blob_new appends after its padded end and stretches its
 * length. blob_nest_start makes the new attribute head and returns the parent's offset as a
 * cookie, and blob_nest_end lengthens that parent and makes it head again, so nests must close
 * innermost first. Growth may move the buffer, so any returned pointer goes stale on the next
 * append.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <libubox/blob.h>

#include "blob_nest.h"

enum { BLOB_BUF_MIN_LEN = 256 };

/* Rounds up to a multiple of BLOB_ATTR_ALIGN, which the mask needs to be a power of two; with an
   alignment of 4, 5 becomes 8. */
static size_t blob_pad(size_t len)
{
	return (len + BLOB_ATTR_ALIGN - 1) & ~(size_t)(BLOB_ATTR_ALIGN - 1);
}

static size_t blob_offset(const struct blob_buf *buf, const struct blob_attr *attr)
{
	return (size_t)((const char *)attr - (const char *)buf->buf);
}

static void blob_init_attr(struct blob_attr *attr, int id, size_t raw_len)
{
	blob_store_be32(attr, ((uint32_t)id << BLOB_ATTR_ID_SHIFT & BLOB_ATTR_ID_MASK) |
				      (uint32_t)raw_len);
}

static void blob_set_raw_len(struct blob_attr *attr, size_t raw_len)
{
	blob_store_be32(attr, (blob_id_len(attr) & ~(uint32_t)BLOB_ATTR_LEN_MASK) | (uint32_t)raw_len);
}

/* Default grow hook: starts from the current size or 256 and doubles until minlen fits, so 256
   with minlen 600 becomes 1024. On failure the old buffer stays in place. */
static bool blob_buf_realloc(struct blob_buf *buf, int minlen)
{
	size_t len = buf->buflen > 0 ? (size_t)buf->buflen : BLOB_BUF_MIN_LEN;
	void *mem;

	while (len < (size_t)minlen)
		len *= 2;
	mem = realloc(buf->buf, len);
	if (!mem)
		return false;
	buf->buf = mem;
	buf->buflen = (int)len;
	return true;
}

/* Callers keep the total under BLOB_ATTR_LEN_MASK, so it always fits an int. */
static bool blob_buf_reserve(struct blob_buf *buf, size_t len)
{
	size_t head_off;

	if (buf->buf && len <= (size_t)buf->buflen)
		return true;
	/* head is carried across as an offset because the grow hook may move the buffer. */
	head_off = buf->head ? blob_offset(buf, buf->head) : 0;
	if (!buf->grow(buf, (int)len) || (size_t)buf->buflen < len)
		return false;
	if (buf->head)
		buf->head = (struct blob_attr *)((char *)buf->buf + head_off);
	return true;
}

/* buf must be zeroed or come from earlier use, since grow, buf and buflen are read; an existing
   large enough buffer is reused. head is cleared first so reserve does not translate a stale
   pointer. */
int blob_buf_init(struct blob_buf *buf, int id)
{
	if (!buf->grow)
		buf->grow = blob_buf_realloc;
	buf->head = NULL;
	if (!blob_buf_reserve(buf, sizeof(struct blob_attr)))
		return -ENOMEM;
	buf->head = (struct blob_attr *)buf->buf;
	blob_init_attr(buf->head, id, sizeof(struct blob_attr));
	return 0;
}

void blob_buf_free(struct blob_buf *buf)
{
	free(buf->buf);
	buf->buf = NULL;
	buf->head = NULL;
	buf->buflen = 0;
}

struct blob_attr *blob_new(struct blob_buf *buf, int id, int payload_len)
{
	struct blob_attr *attr;
	size_t off, raw_len, end;

	if (payload_len < 0 || !buf->head)
		return NULL;
	/* off is head's padded end. Assuming a 4-byte header and alignment 4: a root holding only its
	   header, given a 5-byte payload, yields off 4, raw_len 9 and end 4 + 12 = 16, and the root's
	   length becomes 16. */
	off = blob_offset(buf, buf->head) + blob_pad_len(buf->head);
	raw_len = sizeof(struct blob_attr) + (size_t)payload_len;
	end = off + blob_pad(raw_len);
	/* The outermost container spans [0, end), so this bounds every enclosing length. */
	if (end > BLOB_ATTR_LEN_MASK || !blob_buf_reserve(buf, end))
		return NULL;
	attr = (struct blob_attr *)((char *)buf->buf + off);
	/* The zeroing covers the padding too, so no old bytes lie between attributes. */
	memset(attr, 0, end - off);
	blob_init_attr(attr, id, raw_len);
	blob_set_raw_len(buf->head, end - blob_offset(buf, buf->head));
	return attr;
}

struct blob_attr *blob_put(struct blob_buf *buf, int id, const void *ptr, unsigned int len)
{
	struct blob_attr *attr;

	/* Checked before the cast to int, so a huge len cannot turn negative. */
	if (len > BLOB_ATTR_LEN_MASK)
		return NULL;
	attr = blob_new(buf, id, (int)len);
	if (attr && len)
		memcpy(blob_data(attr), ptr, len);
	return attr;
}

void *blob_nest_start(struct blob_buf *buf, int id)
{
	void *cookie;
	struct blob_attr *attr;

	if (!buf->head)
		return NULL;
	cookie = blob_nest_cookie(buf);
	attr = blob_new(buf, id, 0);
	if (!attr)
		return NULL;
	buf->head = attr;
	return cookie;
}

void blob_nest_end(struct blob_buf *buf, void *cookie)
{
	struct blob_attr *parent;

	if (!cookie)
		return;
	parent = blob_nest_parent(buf, cookie);
	/* The parent's length reaches to the child's padded end. A NULL cookie from a failed start
	   makes this a no-op, so a start and its end can always be paired. */
	blob_set_raw_len(parent, blob_offset(buf, buf->head) + blob_pad_len(buf->head) -
					 blob_offset(buf, parent));
	buf->head = parent;
}

/* Copies attr into a fresh malloc block of its padded size with the padding zeroed; the caller
   frees it. A length shorter than the header gives NULL. */
struct blob_attr *blob_memdup(struct blob_attr *attr)
{
	size_t raw_len = blob_raw_len(attr);
	size_t len = blob_pad(raw_len);
	struct blob_attr *copy;

	if (raw_len < sizeof(struct blob_attr))
		return NULL;
	copy = (struct blob_attr *)malloc(len);
	if (!copy)
		return NULL;
	memcpy(copy, attr, raw_len);
	memset((char *)copy + raw_len, 0, len - raw_len);
	return copy;
}

bool blob_check_type(const void *ptr, unsigned int len, int type)
{
	static const unsigned int fixed_len[BLOB_ATTR_LAST] = {
		[BLOB_ATTR_INT8] = 1,
		[BLOB_ATTR_INT16] = 2,
		[BLOB_ATTR_INT32] = 4,
		[BLOB_ATTR_INT64] = 8,
		[BLOB_ATTR_DOUBLE] = 8,
	};

	/* Ids out of range fail. Fixed-width types need their exact size, so an INT32 of 3 bytes
	   fails; strings must be non-empty and end in NUL; other types take any length. */
	if (type < 0 || type >= BLOB_ATTR_LAST)
		return false;
	if (fixed_len[type] && len != fixed_len[type])
		return false;
	if (type == BLOB_ATTR_STRING)
		return len > 0 && ((const char *)ptr)[len - 1] == '\0';
	return true;
}

static bool blob_attr_meets(struct blob_attr *attr, const struct blob_attr_info *info)
{
	unsigned int len = blob_len(attr);

	if (info->type != BLOB_ATTR_UNSPEC && !blob_check_type(blob_data(attr), len, (int)info->type))
		return false;
	/* A maxlen of 0 means no upper bound. */
	if (len < info->minlen || (info->maxlen && len > info->maxlen))
		return false;
	return !info->validate || info->validate(info, attr);
}

int blob_parse(struct blob_attr *attr, struct blob_attr **data,
	       const struct blob_attr_info *info, int max)
{
	struct blob_attr *pos;
	unsigned int rem;
	int found = 0;

	if (max <= 0)
		return 0;
	memset(data, 0, sizeof(*data) * (size_t)max);
	blob_for_each_attr(pos, attr, rem) {
		unsigned int id = blob_id(pos);

		/* The first attribute for each id wins, and ids at or above max are skipped. One that
		   fails its policy leaves the slot open for a later one. data and info must each hold max
		   entries, and the result counts the slots filled. */
		if (id >= (unsigned int)max || data[id])
			continue;
		if (info && !blob_attr_meets(pos, &info[id]))
			continue;
		data[id] = pos;
		found++;
	}
	return found;
}
