/*
 * Command-line client for the bus. main parses options, finds the command word in the commands
 * table, connects, and runs that command with the remaining arguments stored in struct cli. It
 * then frees the connection. A negative return from a command means wrong arguments and becomes
 * the usage text with exit code 1; any other non-zero return becomes the exit code. list, call and
 * send finish after their requests complete. subscribe and listen register a local object and then
 * run the event loop through run_listener.
 */
#include "libubus_internal.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <libubox/blobmsg_json.h>

/* Used as the per-request deadline of invoke calls; listeners only use it when -t was given. */
#define DEFAULT_TIMEOUT_S 30

/* Shared state passed to every command; argc and argv cover only the words after the command name,
   set in main. */
struct cli {
	struct ubus_context *ctx;
	const char *socket;
	int timeout_s;
	/* Separates an explicit -t from the default, so listeners without -t run with no time limit. */
	bool timeout_given;
	bool simple;
	bool verbose;
	int argc;
	char **argv;
};

static void usage(const char *prog)
{
	fprintf(stderr,
		"Usage: %s [<options>] <command> [arguments...]\n"
		"Options:\n"
		" -s <socket>:\t\tSet the unix domain socket to connect to\n"
		" -t <timeout>:\t\tSet the timeout (in seconds) for a command to complete\n"
		" -S:\t\t\tUse simplified output (for scripts)\n"
		" -v:\t\t\tMore verbose output\n"
		"\n"
		"Commands:\n"
		" - list [<path>]\t\t\tList objects\n"
		" - call <path> <method> [<message>]\tCall an object method\n"
		" - subscribe <path> [<path>...]\t\tSubscribe to object(s) notifications\n"
		" - listen [<path>...]\t\t\tListen for events\n"
		" - send <type> [<message>]\t\tSend an event\n",
		prog);
}

/* A failure outside a call: the status text, and the status as exit code. */
static int fail(const struct cli *cli, int status)
{
	if (!cli->simple)
		fprintf(stderr, "Command failed: %s\n", ubus_strerror(status));
	return status;
}

/* With -S the raw status is the exit code. Otherwise the whole call command line is printed and
   the code is 256 minus the status, so status 4 exits with 252. */
static int call_failed(const struct cli *cli, int status)
{
	int i;

	if (cli->simple)
		return status;
	fprintf(stderr, "Command failed: ubus call");
	for (i = 0; i < cli->argc; i++)
		fprintf(stderr, " %s", cli->argv[i]);
	fprintf(stderr, " (%s)\n", ubus_strerror(status));
	return 256 - status;
}

static const char *arg_type_name(uint32_t type)
{
	switch (type) {
	case BLOBMSG_TYPE_INT32:
		return "Integer";
	case BLOBMSG_TYPE_STRING:
		return "String";
	case BLOBMSG_TYPE_BOOL:
		return "Boolean";
	case BLOBMSG_TYPE_ARRAY:
		return "Array";
	case BLOBMSG_TYPE_TABLE:
		return "Table";
	default:
		return "(unknown)";
	}
}

static void print_signature(struct blob_attr *signature)
{
	struct blob_attr *method, *arg;
	size_t rem, arg_rem;
	const char *sep;

	/* Each top-level attribute is one method, and its children name the arguments with a type
	   code, printed as "\t\"m\":{\"a\":\"String\",\"b\":\"Integer\"}". */
	blob_for_each_attr(method, signature, rem) {
		printf("\t\"%s\":{", blobmsg_name(method));
		sep = "";
		blobmsg_for_each_attr(arg, method, arg_rem) {
			printf("%s\"%s\":\"%s\"", sep, blobmsg_name(arg),
			       arg_type_name(blobmsg_get_u32(arg)));
			sep = ",";
		}
		printf("}\n");
	}
}

/* Called by hostbus_lookup once per matching object, with priv set to the struct cli; -v adds the
   id as 8 hex digits and the method signatures. */
static void print_object(void *priv, const char *path, uint32_t id, struct blob_attr *signature)
{
	const struct cli *cli = priv;

	if (!cli->verbose) {
		printf("%s\n", path);
		return;
	}
	printf("'%s' @%08x\n", path, id);
	print_signature(signature);
}

static int cmd_list(struct cli *cli)
{
	const char *path = cli->argc > 0 ? cli->argv[0] : NULL;
	int ret;

	if (cli->argc > 1)
		return -1;
	ret = hostbus_lookup(cli->ctx, path, print_object, cli);
	/* Listing everything when no object exists answers NOT_FOUND, which is shown as an empty list;
	   a named path with no match still fails. */
	if (ret == UBUS_STATUS_NOT_FOUND && !path)
		return 0;
	return ret ? fail(cli, ret) : 0;
}

/* Data callback of ubus_invoke; the flush keeps each reply whole and in order when stdout is a
   pipe. */
static void print_reply(struct ubus_request *req, int type, struct blob_attr *msg)
{
	char *json = blobmsg_format_json_indent(msg, true, 0);

	(void)req;
	(void)type;
	if (!json)
		return;
	printf("%s\n", json);
	fflush(stdout);
	free(json);
}

static int cmd_call(struct cli *cli)
{
	struct blob_buf b = { 0 };
	uint32_t id;
	int ret;

	/* Expects path, method and an optional JSON message. */
	if (cli->argc < 2 || cli->argc > 3)
		return -1;
	if (blob_buf_init(&b, 0))
		return fail(cli, UBUS_STATUS_NO_MEMORY);
	/* The message is parsed before the lookup, so bad JSON fails without any bus traffic and is
	   reported like a failed call. */
	if (cli->argc == 3 && !blobmsg_add_json_from_string(&b, cli->argv[2])) {
		blob_buf_free(&b);
		return call_failed(cli, UBUS_STATUS_PARSE_ERROR);
	}
	ret = ubus_lookup_id(cli->ctx, cli->argv[0], &id);
	if (ret) {
		blob_buf_free(&b);
		return fail(cli, ret);
	}
	/* Seconds become milliseconds: the default 30 gives 30000, and the 86400 maximum gives
	   86400000, which still fits an int. */
	ret = ubus_invoke(cli->ctx, id, cli->argv[1], b.head, print_reply, cli, cli->timeout_s * 1000);
	blob_buf_free(&b);
	return ret ? call_failed(cli, ret) : 0;
}

static void print_event(const char *type, struct blob_attr *msg)
{
	char *json = blobmsg_format_json(msg, true);

	/* A message that cannot be formatted prints as an empty object, so each event still yields one
	   line. */
	printf("{ \"%s\": %s }\n", type, json ? json : "{}");
	fflush(stdout);
	free(json);
}

/* Shared by subscriptions and listen; the method name received is printed as the event type. */
static int print_notification(struct ubus_context *ctx, struct ubus_object *obj,
			      struct ubus_request_data *req, const char *method,
			      struct blob_attr *msg)
{
	(void)ctx;
	(void)obj;
	(void)req;
	print_event(method, msg);
	return 0;
}

/* Listeners run until a signal, or for -t seconds when given. */
static void run_listener(struct cli *cli)
{
	ubus_add_uloop(cli->ctx);
	uloop_run_timeout(cli->timeout_given ? cli->timeout_s * 1000 : -1);
}

static int cmd_subscribe(struct cli *cli)
{
	/* The subscriber lives on this stack frame, which stays active for the whole of run_listener. */
	struct ubus_subscriber sub = { .cb = print_notification };
	uint32_t id;
	int i, ret;

	if (cli->argc < 1)
		return -1;
	ret = ubus_register_subscriber(cli->ctx, &sub);
	/* Stops at the first failed lookup or subscribe; subscriptions made before it stay in place
	   until the process ends. */
	for (i = 0; !ret && i < cli->argc; i++) {
		ret = ubus_lookup_id(cli->ctx, cli->argv[i], &id);
		if (!ret)
			ret = ubus_subscribe(cli->ctx, &sub, id);
	}
	if (ret)
		return fail(cli, ret);
	run_listener(cli);
	return 0;
}

/* A NULL name makes find_method match any method name, so every event delivered to the listener
   reaches print_notification whatever its type. */
static const struct ubus_method listen_method = { .name = NULL, .handler = print_notification };

/* Asks the event object to forward events matching pattern to the object objid; a failure while
   building the message leaves NO_MEMORY as the result. */
static int register_pattern(struct cli *cli, uint32_t objid, const char *pattern)
{
	struct blob_buf b = { 0 };
	int ret = UBUS_STATUS_NO_MEMORY;

	if (!blob_buf_init(&b, 0) && !blobmsg_add_u32(&b, "object", objid) &&
	    !blobmsg_add_string(&b, "pattern", pattern))
		ret = ubus_invoke(cli->ctx, UBUS_EVENT_OBJECT_ID, "register", b.head, NULL, NULL,
				  cli->timeout_s * 1000);
	blob_buf_free(&b);
	return ret;
}

static int cmd_listen(struct cli *cli)
{
	struct ubus_object listener = { .methods = &listen_method, .n_methods = 1 };
	int i, ret;

	ret = ubus_add_object(cli->ctx, &listener);
	/* With no patterns given, the listener registers "*". */
	if (!ret && cli->argc == 0)
		ret = register_pattern(cli, listener.id, "*");
	for (i = 0; !ret && i < cli->argc; i++)
		ret = register_pattern(cli, listener.id, cli->argv[i]);
	if (ret)
		return fail(cli, ret);
	run_listener(cli);
	return 0;
}

static int cmd_send(struct cli *cli)
{
	struct blob_buf b = { 0 };
	void *data;
	int ret = UBUS_STATUS_NO_MEMORY;

	if (cli->argc < 1 || cli->argc > 2)
		return -1;
	/* Builds {"id": type, "data": {...}}; the JSON fields are added while the data table is still
	   open, so they land inside it. */
	if (!blob_buf_init(&b, 0) && !blobmsg_add_string(&b, "id", cli->argv[0]) &&
	    (data = blobmsg_open_table(&b, "data"))) {
		if (cli->argc == 2 && !blobmsg_add_json_from_string(&b, cli->argv[1])) {
			ret = UBUS_STATUS_PARSE_ERROR;
		} else {
			blobmsg_close_table(&b, data);
			ret = ubus_invoke(cli->ctx, UBUS_EVENT_OBJECT_ID, "send", b.head, NULL, NULL,
					  cli->timeout_s * 1000);
		}
	}
	blob_buf_free(&b);
	return ret ? fail(cli, ret) : 0;
}

static const struct {
	const char *name;
	int (*run)(struct cli *cli);
} commands[] = {
	{ "list", cmd_list },
	{ "call", cmd_call },
	{ "subscribe", cmd_subscribe },
	{ "listen", cmd_listen },
	{ "send", cmd_send },
};

/* Accepts only a whole decimal string from 1 to 86400: "30s" fails on the trailing character and
   "0" on the range check. */
static int parse_timeout(const char *arg, int *out)
{
	char *end;
	long val;

	errno = 0;
	val = strtol(arg, &end, 10);
	if (errno || end == arg || *end || val < 1 || val > 86400)
		return -1;
	*out = (int)val;
	return 0;
}

static int parse_options(struct cli *cli, int argc, char **argv)
{
	int opt;

	/* The leading '+' stops option parsing at the first non-option, so options after the command
	   word stay in its arguments. */
	while ((opt = getopt(argc, argv, "+s:t:Sv")) != -1) {
		switch (opt) {
		case 's':
			cli->socket = optarg;
			break;
		case 't':
			if (parse_timeout(optarg, &cli->timeout_s))
				return -1;
			cli->timeout_given = true;
			break;
		case 'S':
			cli->simple = true;
			break;
		case 'v':
			cli->verbose = true;
			break;
		default:
			return -1;
		}
	}
	/* A command word must follow the options. */
	return optind < argc ? 0 : -1;
}

int main(int argc, char **argv)
{
	struct cli cli = { .timeout_s = DEFAULT_TIMEOUT_S };
	size_t i;
	int ret = -1;

	if (parse_options(&cli, argc, argv)) {
		usage(argv[0]);
		return 1;
	}
	/* Linear search; i equal to the table size means the command is unknown. */
	for (i = 0; i < ARRAY_SIZE(commands) && strcmp(commands[i].name, argv[optind]); i++)
		;
	if (i == ARRAY_SIZE(commands)) {
		usage(argv[0]);
		return 1;
	}
	cli.argc = argc - optind - 1;
	cli.argv = argv + optind + 1;
	cli.ctx = ubus_connect(cli.socket);
	if (!cli.ctx) {
		if (!cli.simple)
			fprintf(stderr, "Failed to connect to ubus\n");
		/* A connection failure always exits with 255. */
		return 255;
	}
	ret = commands[i].run(&cli);
	ubus_free(cli.ctx);
	/* Usage is printed only after the connection is freed, because argument errors are found
	   inside the commands. */
	if (ret < 0) {
		usage(argv[0]);
		return 1;
	}
	return ret;
}
