#ifndef HOSTBUS_BLOB_NEST_H
#define HOSTBUS_BLOB_NEST_H

/*
 * A nesting cookie is the enclosing head's offset plus one: offsets survive
 * the buffer moving when it grows, and the bias keeps NULL free to mean
 * "nothing was opened".
 */

#include <stdint.h>

#include <libubox/blob.h>

static inline void *blob_nest_cookie(const struct blob_buf *buf)
{
	return (void *)((uintptr_t)((const char *)buf->head - (const char *)buf->buf) + 1);
}

static inline struct blob_attr *blob_nest_parent(const struct blob_buf *buf, void *cookie)
{
	return (struct blob_attr *)((char *)buf->buf + ((uintptr_t)cookie - 1));
}

#endif
