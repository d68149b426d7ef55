#ifndef LIBUBOX_BLOBMSG_JSON_H
#define LIBUBOX_BLOBMSG_JSON_H

#include <stdbool.h>

#include "blobmsg.h"

/*
 * Appends the members of a JSON object to buf. False for invalid JSON, a
 * top level that is not an object, or a buffer that cannot hold the result.
 */
bool blobmsg_add_json_from_string(struct blob_buf *buf, const char *str);

/*
 * Returns malloc'd JSON, or NULL when attr is malformed or memory runs out.
 * list prints the contents of the container attr (an array for a blobmsg
 * array, else an object); without list only attr's value is printed.
 * indent >= 0 gives one member per line, tab-indented from depth indent;
 * a negative indent gives the compact form.
 */
char *blobmsg_format_json_indent(struct blob_attr *attr, bool list, int indent);

static inline char *blobmsg_format_json(struct blob_attr *attr, bool list)
{
	return blobmsg_format_json_indent(attr, list, -1);
}

#endif
