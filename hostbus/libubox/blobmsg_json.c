/*
 * Converts between JSON text and blobmsg. blobmsg_add_json_from_string parses the whole string
 * with json-c, requires an object at the top level, and appends its members recursively, objects
 * as tables and arrays as arrays. blobmsg_format_json_indent first validates the attribute, then
 * writes it through a growing json_out, either compact or tab-indented. It returns a malloc'd
 * string that the caller frees, or NULL.
 */
#include <ctype.h>
#include <inttypes.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <json-c/json.h>

#include <libubox/blobmsg_json.h>

static bool json_add_value(struct blob_buf *buf, const char *name, struct json_object *val);

static bool json_add_members(struct blob_buf *buf, struct json_object *obj)
{
	struct json_object_iterator it = json_object_iter_begin(obj);
	struct json_object_iterator end = json_object_iter_end(obj);

	/* Stops at the first failure; members added before it stay in buf. */
	for (; !json_object_iter_equal(&it, &end); json_object_iter_next(&it))
		if (!json_add_value(buf, json_object_iter_peek_name(&it), json_object_iter_peek_value(&it)))
			return false;
	return true;
}

static bool json_add_elements(struct blob_buf *buf, struct json_object *arr)
{
	size_t i, n = json_object_array_length(arr);

	for (i = 0; i < n; i++)
		if (!json_add_value(buf, NULL, json_object_array_get_idx(arr, i)))
			return false;
	return true;
}

static bool json_add_container(struct blob_buf *buf, const char *name, struct json_object *val,
			       bool array)
{
	void *cookie = blobmsg_open_nested(buf, name, array);
	bool ok;

	if (!cookie)
		return false;
	ok = array ? json_add_elements(buf, val) : json_add_members(buf, val);
	/* The nest is closed even on failure, so head returns to the parent. */
	blob_nest_end(buf, cookie);
	return ok;
}

static int json_add_int(struct blob_buf *buf, const char *name, int64_t val)
{
	/* Values in int32 range take 4 bytes and others take 8. So 5 and -1 become INT32, with -1
	   stored as 0xffffffff and read back signed, while 3000000000 becomes INT64. */
	if (val >= INT32_MIN && val <= INT32_MAX)
		return blobmsg_add_u32(buf, name, (uint32_t)(int32_t)val);
	return blobmsg_add_u64(buf, name, (uint64_t)val);
}

static bool json_add_value(struct blob_buf *buf, const char *name, struct json_object *val)
{
	switch (json_object_get_type(val)) {
	case json_type_object:
		return json_add_container(buf, name, val, false);
	case json_type_array:
		return json_add_container(buf, name, val, true);
	case json_type_string:
		return blobmsg_add_string(buf, name, json_object_get_string(val)) == 0;
	case json_type_boolean:
		/* A boolean becomes 0 or 1 in one byte, and null becomes an UNSPEC field with no payload. */
		return blobmsg_add_u8(buf, name, json_object_get_boolean(val) ? 1 : 0) == 0;
	case json_type_int:
		return json_add_int(buf, name, json_object_get_int64(val)) == 0;
	case json_type_double:
		return blobmsg_add_double(buf, name, json_object_get_double(val)) == 0;
	case json_type_null:
		return blobmsg_add_field(buf, BLOBMSG_TYPE_UNSPEC, name, NULL, 0) == 0;
	}
	return false;
}

static bool json_only_space(const char *s)
{
	while (isspace((unsigned char)*s))
		s++;
	return *s == '\0';
}

/* The whole string must be one JSON value: trailing text makes it invalid. */
static struct json_object *json_parse_whole(const char *str)
{
	size_t len = strlen(str);
	struct json_tokener *tok;
	struct json_object *obj;

	/* json_tokener_parse_ex takes an int length. */
	if (len > INT_MAX)
		return NULL;
	tok = json_tokener_new();
	if (!tok)
		return NULL;
	obj = json_tokener_parse_ex(tok, str, (int)len);
	/* Any text after the value other than whitespace, as in "{} x", rejects the whole string. */
	if (obj && (json_tokener_get_error(tok) != json_tokener_success ||
		    !json_only_space(str + json_tokener_get_parse_end(tok)))) {
		json_object_put(obj);
		obj = NULL;
	}
	json_tokener_free(tok);
	return obj;
}

bool blobmsg_add_json_from_string(struct blob_buf *buf, const char *str)
{
	struct json_object *obj = json_parse_whole(str);
	bool ok;

	if (!obj)
		return false;
	/* A top level that is not an object, such as "[1]", fails without adding anything; obj is
	   released on every path. */
	ok = json_object_is_type(obj, json_type_object) && json_add_members(buf, obj);
	json_object_put(obj);
	return ok;
}

/* Output under construction; indent < 0 selects the compact form. */
struct json_out {
	char *buf;
	size_t len;
	size_t size;
	/* Once set, every later put does nothing and the caller returns NULL. size counts the byte
	   kept for the terminator. */
	bool failed;
	int indent;
};

static void json_put(struct json_out *out, const char *s, size_t n)
{
	if (out->failed)
		return;
	/* Grows while fewer than n + 1 bytes remain, keeping room for the NUL: size 256, len 250, n 6
	   grows to 512. The first put starts at 256. */
	if (out->size - out->len <= n) {
		size_t size = out->size ? out->size : 256;
		char *mem;

		while (size - out->len <= n)
			size *= 2;
		mem = (char *)realloc(out->buf, size);
		if (!mem) {
			out->failed = true;
			return;
		}
		out->buf = mem;
		out->size = size;
	}
	memcpy(out->buf + out->len, s, n);
	out->len += n;
	out->buf[out->len] = '\0';
}

static void json_puts(struct json_out *out, const char *s)
{
	json_put(out, s, strlen(s));
}

static void json_newline(struct json_out *out, int depth)
{
	int i;

	/* The compact form adds no whitespace; the indented form puts one tab per depth level. */
	if (out->indent < 0)
		return;
	json_put(out, "\n", 1);
	for (i = 0; i < depth; i++)
		json_put(out, "\t", 1);
}

static void json_put_escaped(struct json_out *out, char c)
{
	char hex[8];

	switch (c) {
	case '"':
		json_puts(out, "\\\"");
		break;
	case '\\':
		json_puts(out, "\\\\");
		break;
	case '\n':
		json_puts(out, "\\n");
		break;
	case '\t':
		json_puts(out, "\\t");
		break;
	case '\r':
		json_puts(out, "\\r");
		break;
	case '\b':
		json_puts(out, "\\b");
		break;
	default:
		snprintf(hex, sizeof(hex), "\\u%04x", (unsigned int)(unsigned char)c);
		json_puts(out, hex);
		break;
	}
}

static void json_put_string(struct json_out *out, const char *s, size_t len)
{
	size_t i, plain = 0;

	json_put(out, "\"", 1);
	for (i = 0; i < len; i++) {
		unsigned char c = (unsigned char)s[i];

		/* Runs of plain bytes are copied in one put, and plain marks where the unflushed run
		   starts. For a"b, "a" is flushed, the quote is escaped, plain becomes 2, then "b" is
		   copied. Bytes from 0x80 up pass unchanged. */
		if (c >= 0x20 && c != '"' && c != '\\')
			continue;
		json_put(out, s + plain, i - plain);
		json_put_escaped(out, s[i]);
		plain = i + 1;
	}
	json_put(out, s + plain, len - plain);
	json_put(out, "\"", 1);
}

static void json_put_int(struct json_out *out, int64_t val)
{
	/* 24 bytes hold the longest int64 text, 20 characters, with its NUL. */
	char num[24];

	snprintf(num, sizeof(num), "%" PRId64, val);
	json_puts(out, num);
}

static void json_put_double(struct json_out *out, double val)
{
	/* %lf of the largest double has over 300 digits before the point. */
	char num[512];

	snprintf(num, sizeof(num), "%lf", val);
	json_puts(out, num);
}

static void json_put_container(struct json_out *out, const struct blob_attr *attr, bool list_array,
			       int depth);

/* attr has been checked: lengths and types agree, strings end in NUL. */
static void json_put_value(struct json_out *out, const struct blob_attr *attr, int depth)
{
	const char *data = (const char *)blobmsg_data(attr);

	switch (blob_id(attr)) {
	case BLOBMSG_TYPE_ARRAY:
		json_put_container(out, attr, true, depth);
		break;
	case BLOBMSG_TYPE_TABLE:
		json_put_container(out, attr, false, depth);
		break;
	case BLOBMSG_TYPE_STRING:
		json_put_string(out, data, strlen(data));
		break;
	case BLOBMSG_TYPE_INT64:
		json_put_int(out, (int64_t)blobmsg_get_u64(attr));
		break;
	case BLOBMSG_TYPE_INT32:
		/* Narrow integers are cast back to signed, so 0xffffffff stored as INT32 prints -1. */
		json_put_int(out, (int32_t)blobmsg_get_u32(attr));
		break;
	case BLOBMSG_TYPE_INT16:
		json_put_int(out, (int16_t)blobmsg_get_u16(attr));
		break;
	case BLOBMSG_TYPE_BOOL:
		json_puts(out, blobmsg_get_bool(attr) ? "true" : "false");
		break;
	case BLOBMSG_TYPE_DOUBLE:
		json_put_double(out, blobmsg_get_double(attr));
		break;
	/* Any other id, UNSPEC included, prints null. */
	default:
		json_puts(out, "null");
		break;
	}
}

static void json_put_member(struct json_out *out, const struct blob_attr *attr)
{
	/* The name is printed using the header's length; an attribute without a name header prints
	   with "" as its name. */
	if (blob_is_extended(attr))
		json_put_string(out, blobmsg_name(attr),
				blobmsg_namelen((const struct blobmsg_hdr *)blob_data(attr)));
	else
		json_put_string(out, "", 0);
	json_puts(out, out->indent < 0 ? ":" : ": ");
}

static void json_put_container(struct json_out *out, const struct blob_attr *attr, bool array,
			       int depth)
{
	const struct blob_attr *pos;
	size_t rem;
	bool first = true;

	/* Indented at depth 0, a table holding a = 1 prints {, a newline, a tab, "a": 1, a newline,
	   then }. */
	json_puts(out, array ? "[" : "{");
	blobmsg_for_each_attr(pos, attr, rem) {
		if (!first)
			json_put(out, ",", 1);
		first = false;
		json_newline(out, depth + 1);
		if (!array)
			json_put_member(out, pos);
		json_put_value(out, pos, depth + 1);
	}
	/* An empty container prints as {} or [] with no newline. */
	if (!first)
		json_newline(out, depth);
	json_puts(out, array ? "]" : "}");
}

/* A container's contents must be whole, padded attributes. */
static bool json_contents_valid(const struct blob_attr *attr)
{
	/* The container's own header is not checked, and children need no names. */
	const char *data = (const char *)blobmsg_data(attr);
	size_t len = blobmsg_data_len(attr);

	while (len > 0) {
		const struct blob_attr *pos = (const struct blob_attr *)data;

		if (!blobmsg_check_attr_len(pos, false, len) || blob_pad_len(pos) > len)
			return false;
		data += blob_pad_len(pos);
		len -= blob_pad_len(pos);
	}
	return true;
}

char *blobmsg_format_json_indent(struct blob_attr *attr, bool list, int indent)
{
	struct json_out out = { .buf = NULL, .len = 0, .size = 0, .failed = false, .indent = indent };
	/* A non-negative indent also sets the starting depth, so indent 1 puts the first members two
	   tabs in. */
	int depth = indent < 0 ? 0 : indent;

	if (!attr)
		return NULL;
	/* In list mode, attr's contents print as a container: an array when attr is an extended ARRAY,
	   otherwise an object. Otherwise attr prints as one value and its name is not printed. */
	if (list) {
		if (!json_contents_valid(attr))
			return NULL;
		json_put_container(&out, attr,
				   blob_is_extended(attr) && blob_id(attr) == BLOBMSG_TYPE_ARRAY, depth);
	} else {
		if (!blobmsg_check_attr(attr, false))
			return NULL;
		json_put_value(&out, attr, depth);
	}
	if (out.failed) {
		free(out.buf);
		return NULL;
	}
	return out.buf;
}
