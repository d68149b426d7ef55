/*
 * A bus client for the hostbus tests, driven from a test script. It prints
 * one line per event on stdout and runs until SIGTERM.
 *
 *   bus_peer SOCKET serve PATH...         objects with the test methods; on losing
 *                                         the daemon it removes the last object,
 *                                         then reconnects and re-adds the others
 *   bus_peer SOCKET subscribe PATH STATUS [DELAY_MS]
 *                                         answers each notification with STATUS
 *   bus_peer SOCKET publish PATH          stdin lines "notify TYPE TIMEOUT_MS JSON"
 *                                         are sent with the subscribers' statuses
 */
#include <libubus.h>
#include <libubox/blobmsg_json.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* objects is a fixed array, so serve refuses more paths than this; notify_line collects at most
   MAX_STATUSES subscriber answers per line. */
#define MAX_OBJECTS 8
#define MAX_STATUSES 16
#define RECONNECT_INTERVAL_MS 50

/* ctx is shared by every mode and reused by reconnect_cb with socket_path; reply is reinitialised
   by each handler that answers and freed once in main. */
static struct ubus_context *ctx;
static const char *socket_path;
static struct blob_buf reply;

static void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Each event is one line, flushed at once so a script reading the pipe sees it as it happens
   rather than when the buffer fills. */
static void say(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	vprintf(fmt, ap);
	va_end(ap);
	putchar('\n');
	fflush(stdout);
}

static void sleep_ms(int ms)
{
	/* For example 1500 ms becomes 1 s and 500000000 ns. */
	struct timespec ts = { .tv_sec = ms / 1000, .tv_nsec = (long)(ms % 1000) * 1000000 };

	nanosleep(&ts, NULL);
}

enum { ECHO_ID, ECHO_MSG, __ECHO_MAX };
static const struct blobmsg_policy echo_policy[__ECHO_MAX] = {
	[ECHO_ID] = { .name = "id", .type = BLOBMSG_TYPE_INT32 },
	[ECHO_MSG] = { .name = "msg", .type = BLOBMSG_TYPE_STRING },
};

enum { CODE_VALUE, __CODE_MAX };
static const struct blobmsg_policy code_policy[__CODE_MAX] = {
	[CODE_VALUE] = { .name = "code", .type = BLOBMSG_TYPE_INT32 },
};

enum { SLEEP_MS, __SLEEP_MAX };
static const struct blobmsg_policy sleep_policy[__SLEEP_MAX] = {
	[SLEEP_MS] = { .name = "ms", .type = BLOBMSG_TYPE_INT32 },
};

enum { TYPES_BOOL, TYPES_ARRAY, TYPES_TABLE, TYPES_INT64, __TYPES_MAX };
static const struct blobmsg_policy types_policy[__TYPES_MAX] = {
	[TYPES_BOOL] = { .name = "b", .type = BLOBMSG_TYPE_BOOL },
	[TYPES_ARRAY] = { .name = "a", .type = BLOBMSG_TYPE_ARRAY },
	[TYPES_TABLE] = { .name = "t", .type = BLOBMSG_TYPE_TABLE },
	[TYPES_INT64] = { .name = "l", .type = BLOBMSG_TYPE_INT64 },
};

static int echo(struct ubus_context *c, struct ubus_object *obj, struct ubus_request_data *req,
		const char *method, struct blob_attr *msg)
{
	struct blob_attr *tb[__ECHO_MAX];

	(void)obj;
	(void)method;
	/* Only a return of -1 is refused; otherwise the reply carries just the fields that were
	   present, so a call with neither field gets an empty table. */
	if (blobmsg_parse(echo_policy, __ECHO_MAX, tb, blob_data(msg), blob_len(msg)) == -1)
		return UBUS_STATUS_INVALID_ARGUMENT;
	blob_buf_init(&reply, 0);
	if (tb[ECHO_ID])
		blobmsg_add_u32(&reply, "id", blobmsg_get_u32(tb[ECHO_ID]));
	if (tb[ECHO_MSG])
		blobmsg_add_string(&reply, "msg", blobmsg_get_string(tb[ECHO_MSG]));
	return ubus_send_reply(c, req, reply.head);
}

static int status(struct ubus_context *c, struct ubus_object *obj, struct ubus_request_data *req,
		  const char *method, struct blob_attr *msg)
{
	struct blob_attr *tb[__CODE_MAX];

	(void)c;
	(void)obj;
	(void)req;
	(void)method;
	blobmsg_parse(code_policy, __CODE_MAX, tb, blob_data(msg), blob_len(msg));
	/* The caller picks the status the bus reports: {"code":4} makes the call fail with status 4,
	   and a call without code gets invalid argument. */
	return tb[CODE_VALUE] ? (int)blobmsg_get_u32(tb[CODE_VALUE]) : UBUS_STATUS_INVALID_ARGUMENT;
}

static int multi(struct ubus_context *c, struct ubus_object *obj, struct ubus_request_data *req,
		 const char *method, struct blob_attr *msg)
{
	int n;

	(void)obj;
	(void)method;
	(void)msg;
	/* Two replies go to one request, n=1 and then n=2, and the buffer is rebuilt before each
	   because it is shared. */
	for (n = 1; n <= 2; n++) {
		blob_buf_init(&reply, 0);
		blobmsg_add_u32(&reply, "n", (uint32_t)n);
		ubus_send_reply(c, req, reply.head);
	}
	return 0;
}

static int snooze(struct ubus_context *c, struct ubus_object *obj, struct ubus_request_data *req,
		  const char *method, struct blob_attr *msg)
{
	struct blob_attr *tb[__SLEEP_MAX];

	(void)c;
	(void)obj;
	(void)req;
	(void)method;
	blobmsg_parse(sleep_policy, __SLEEP_MAX, tb, blob_data(msg), blob_len(msg));
	/* The wait happens inside the handler, so this process's event loop is blocked and the answer
	   arrives only after ms milliseconds, which lets a test hit a caller's timeout. */
	if (tb[SLEEP_MS])
		sleep_ms((int)blobmsg_get_u32(tb[SLEEP_MS]));
	return 0;
}

/* The types policy only describes the arguments the method declares; the handler accepts anything
   and returns 0. */
static int accept_all(struct ubus_context *c, struct ubus_object *obj,
		      struct ubus_request_data *req, const char *method, struct blob_attr *msg)
{
	(void)c;
	(void)obj;
	(void)req;
	(void)method;
	(void)msg;
	return 0;
}

static const struct ubus_method test_methods[] = {
	UBUS_METHOD("echo", echo, echo_policy),
	UBUS_METHOD("status", status, code_policy),
	UBUS_METHOD_NOARG("multi", multi),
	UBUS_METHOD("sleep", snooze, sleep_policy),
	UBUS_METHOD("types", accept_all, types_policy),
};

static struct ubus_object_type test_type = UBUS_OBJECT_TYPE("test", test_methods);
static struct ubus_object objects[MAX_OBJECTS];
static int n_objects;

/* On failure the timer is re-armed every RECONNECT_INTERVAL_MS until the daemon is back; on
   success the context's socket is put back into the event loop, and ret printed there is always 0. */
static void reconnect_cb(struct uloop_timeout *t)
{
	int ret = ubus_reconnect(ctx, socket_path);

	if (ret) {
		uloop_timeout_set(t, RECONNECT_INTERVAL_MS);
		return;
	}
	ubus_add_uloop(ctx);
	say("reconnected %d", ret);
}

static struct uloop_timeout reconnect_timer = { .cb = reconnect_cb };

/* The status of removing the last object while the link is down is printed for the script to
   check, then reconnecting starts. */
static void serve_connection_lost(struct ubus_context *c)
{
	say("lost");
	say("remove %d", ubus_remove_object(c, &objects[n_objects - 1]));
	uloop_timeout_set(&reconnect_timer, RECONNECT_INTERVAL_MS);
}

/* Every object shares test_type; n_objects counts only the objects added, which
   serve_connection_lost relies on to find the last one. The first failure stops the mode with 1,
   and "ready" prints the first object's id as eight hex digits. */
static int serve(int argc, char **argv)
{
	int i, ret;

	if (argc < 1 || argc > MAX_OBJECTS)
		return 1;
	for (i = 0; i < argc; i++) {
		objects[i] = (struct ubus_object){
			.name = argv[i],
			.type = &test_type,
			.methods = test_methods,
			.n_methods = ARRAY_SIZE(test_methods),
		};
		ret = ubus_add_object(ctx, &objects[i]);
		if (ret) {
			say("add %s: %s", argv[i], ubus_strerror(ret));
			return 1;
		}
		n_objects++;
	}
	ctx->connection_lost = serve_connection_lost;
	say("ready %08x", objects[0].id);
	return 0;
}

/* Set from the subscribe arguments and read by notified for each notification. */
static int answer_status;
static int answer_delay_ms;
static struct ubus_subscriber subscriber;

static int notified(struct ubus_context *c, struct ubus_object *obj, struct ubus_request_data *req,
		    const char *method, struct blob_attr *msg)
{
	/* The notification's type and arguments are printed as compact JSON, or "-" if formatting
	   fails; the optional wait happens before answer_status is returned to the publisher. */
	char *json = blobmsg_format_json(msg, true);

	(void)c;
	(void)obj;
	(void)req;
	say("notify %s %s", method, json ? json : "-");
	free(json);
	if (answer_delay_ms)
		sleep_ms(answer_delay_ms);
	return answer_status;
}

static void target_removed(struct ubus_context *c, struct ubus_subscriber *sub, uint32_t id)
{
	(void)c;
	(void)sub;
	say("removed %08x", id);
}

static int subscribe(int argc, char **argv)
{
	uint32_t id;
	int ret;

	/* PATH and STATUS are required; the delay defaults to 0, which answers at once. atoi turns
	   non-numeric text into 0. */
	if (argc < 2)
		return 1;
	answer_status = atoi(argv[1]);
	answer_delay_ms = argc > 2 ? atoi(argv[2]) : 0;
	subscriber.cb = notified;
	subscriber.remove_cb = target_removed;
	/* Each step runs only if the one before returned 0, so the first failing step is reported and
	   id is read only after a successful lookup. */
	ret = ubus_register_subscriber(ctx, &subscriber);
	if (!ret)
		ret = ubus_lookup_id(ctx, argv[0], &id);
	if (!ret)
		ret = ubus_subscribe(ctx, &subscriber, id);
	if (ret) {
		say("subscribe %s: %s", argv[0], ubus_strerror(ret));
		return 1;
	}
	say("subscribed %08x", id);
	return 0;
}

/* The publisher has a named type and no methods; it exists only to send notifications. */
static struct ubus_object_type publisher_type = { .name = "publisher" };
static struct ubus_object publisher = { .type = &publisher_type };
static struct uloop_fd input;

static void subscribers_changed(struct ubus_context *c, struct ubus_object *obj)
{
	(void)c;
	/* Printed whenever the object gains or loses subscribers. */
	say("active %d", obj->has_subscribers);
}

static void notify_line(char *line)
{
	char type[64], *json;
	int timeout, statuses[MAX_STATUSES], n, i, ret, used = 0;
	char out[256];
	struct blob_buf b = { 0 };

	/* used receives the offset where the JSON text starts; a line that does not begin with notify,
	   a type of up to 63 characters and a timeout is ignored. */
	if (sscanf(line, "notify %63s %d %n", type, &timeout, &used) != 2 || !used)
		return;
	json = line + used;
	blob_buf_init(&b, 0);
	if (!blobmsg_add_json_from_string(&b, json)) {
		say("bad json");
		blob_buf_free(&b);
		return;
	}
	/* The subscribers' answers come back in statuses, with n used as their count; the line printed
	   is "notified RET N" followed by each status. */
	ret = hostbus_notify_collect(ctx, &publisher, type, b.head, timeout, statuses,
				     MAX_STATUSES, &n);
	blob_buf_free(&b);
	used = snprintf(out, sizeof(out), "notified %d %d", ret, n);
	/* snprintf returns the length it would have written, so used can reach the buffer size and the
	   loop stops appending once out is full. */
	for (i = 0; i < n && used < (int)sizeof(out); i++)
		used += snprintf(out + used, sizeof(out) - (size_t)used, " %d", statuses[i]);
	say("%s", out);
}

static void input_cb(struct uloop_fd *u, unsigned int events)
{
	char line[512];
	ssize_t len;

	(void)events;
	/* One read is taken as one line and leaves room for the terminator; end of input or a read
	   error ends the event loop, and so the program. */
	len = read(u->fd, line, sizeof(line) - 1);
	if (len <= 0) {
		uloop_end();
		return;
	}
	line[len] = '\0';
	/* Only the text before the first newline is handed on. */
	line[strcspn(line, "\n")] = '\0';
	notify_line(line);
}

static int publish(int argc, char **argv)
{
	int ret;

	if (argc != 1)
		return 1;
	publisher.name = argv[0];
	publisher.subscribe_cb = subscribers_changed;
	ret = ubus_add_object(ctx, &publisher);
	if (ret) {
		say("add %s: %s", argv[0], ubus_strerror(ret));
		return 1;
	}
	input.fd = STDIN_FILENO;
	input.cb = input_cb;
	uloop_fd_add(&input, ULOOP_READ);
	say("ready %08x", publisher.id);
	return 0;
}

int main(int argc, char **argv)
{
	int ret = 1;

	if (argc < 3) {
		fprintf(stderr, "usage: %s SOCKET serve|subscribe|publish ARGS...\n", argv[0]);
		return 1;
	}
	socket_path = argv[1];
	ctx = ubus_connect(socket_path);
	if (!ctx) {
		fprintf(stderr, "bus_peer: cannot connect to %s\n", socket_path);
		return 1;
	}
	/* An unknown mode leaves ret at 1, so the event loop never runs. */
	if (!strcmp(argv[2], "serve"))
		ret = serve(argc - 3, argv + 3);
	else if (!strcmp(argv[2], "subscribe"))
		ret = subscribe(argc - 3, argv + 3);
	else if (!strcmp(argv[2], "publish"))
		ret = publish(argc - 3, argv + 3);
	/* The loop runs until SIGTERM or, in publish mode, the end of stdin. */
	if (!ret) {
		ubus_add_uloop(ctx);
		uloop_run();
	}
	/* The reconnect timer's callback uses ctx, so a pending timer is cancelled before the context
	   is freed. */
	if (reconnect_timer.pending)
		uloop_timeout_cancel(&reconnect_timer);
	ubus_free(ctx);
	blob_buf_free(&reply);
	uloop_done();
	return ret;
}
