/*
 * Starts the bus daemon: it parses an optional -s socket path, listens on it, sets up the event
 * object and runs the loop. It then tears down the socket, the socket file, the clients with their
 * objects, the events and the shared scratch buffer.
 */
#include "ubusd.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static void usage(const char *prog)
{
	fprintf(stderr, "Usage: %s [-s <socket>]\n", prog);
}

static int run(const char *path)
{
	struct uloop_fd server = { .cb = ubusd_accept_cb };

	server.fd = ubusd_listen(path);
	if (server.fd < 0)
		return 1;
	if (ubusd_event_init()) {
		close(server.fd);
		return 1;
	}
	uloop_fd_add(&server, ULOOP_READ);
	uloop_run();
	uloop_fd_delete(&server);
	close(server.fd);
	unlink(path);
	ubusd_free_all_clients();
	ubusd_event_done();
	blob_buf_free(&ubusd_buf);
	return 0;
}

int main(int argc, char **argv)
{
	const char *path = UBUS_DEFAULT_SOCKET;
	int opt, ret;

	while ((opt = getopt(argc, argv, "s:")) != -1) {
		switch (opt) {
		case 's':
			path = optarg;
			break;
		default:
			usage(argv[0]);
			return 1;
		}
	}
	if (optind != argc) {
		usage(argv[0]);
		return 1;
	}
	uloop_init();
	ret = run(path);
	uloop_done();
	return ret;
}
