// Stand-in for the platform daemons that the relays reach on the bus: netd,
// fwupd.firmware and hotplugd.uevent_rawdata. Every method call and every
// change of hotplugd's subscribers is appended to a log file, one line each;
// hotplugd notifications are sent on command, written to a FIFO as lines
// "notify <json object>". After losing the bus daemon it reconnects, as the
// platform's daemons do.
//
// usage: platformd -l LOG -c FIFO [-s SOCKET]

#include <libubus.h>
extern "C" {
#include <libubox/blobmsg_json.h>
}

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// Flushed after every line, so a reader of the log sees each one as soon as it happens.
static FILE *log_file;
// Stays null without -s and goes unchanged to both connect and reconnect.
static const char *socket_path;
static struct ubus_context *ctx;
// Set on loss and cleared on success, so a timer left from an earlier loss does nothing once
// connected.
static bool reconnect_pending;
static struct uloop_timeout reconnect_timer;
static struct uloop_fd command_fd;
// Holds the bytes after the last newline, so a command split across reads is run whole.
static std::string command_buf;

__attribute__((format(printf, 1, 2))) static void log_line(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(log_file, fmt, ap);
    va_end(ap);
    fputc('\n', log_file);
    fflush(log_file);
}

// Handler for every method: logs object, method and arguments as JSON and answers OK with no reply
// data.
static int log_call(struct ubus_context *, struct ubus_object *obj, struct ubus_request_data *,
                    const char *method, struct blob_attr *msg)
{
    char *json = blobmsg_format_json(msg, true);
    log_line("%s %s %s", obj->name, method, json ? json : "(unprintable)");
    free(json);
    return UBUS_STATUS_OK;
}

// No argument policy, so the arguments reach log_call as sent.
static const struct ubus_method netd_methods[] = {
    UBUS_METHOD_NOARG("set_peer", log_call),
};
static struct ubus_object_type netd_type = UBUS_OBJECT_TYPE("netd", netd_methods);
static struct ubus_object netd_object;

static const struct ubus_method fwupd_methods[] = {
    UBUS_METHOD_NOARG("report_state", log_call),
    UBUS_METHOD_NOARG("report_rcver", log_call),
    UBUS_METHOD_NOARG("report_error", log_call),
};
static struct ubus_object_type fwupd_type = UBUS_OBJECT_TYPE("fwupd.firmware", fwupd_methods);
static struct ubus_object fwupd_object;

static void hotplug_subscribed(struct ubus_context *, struct ubus_object *obj)
{
    log_line("%s subscribers %d", obj->name, obj->has_subscribers ? 1 : 0);
}

// Has no methods; it exists to carry subscribers and notifications.
static struct ubus_object_type hotplug_type = {"hotplugd.uevent_rawdata", 0, nullptr, 0};
static struct ubus_object hotplug_object;

static void fill_object(struct ubus_object *obj, struct ubus_object_type *type,
                        const struct ubus_method *methods, int n_methods)
{
    // The object's bus name is its type's name.
    obj->name = type->name;
    obj->type = type;
    obj->methods = methods;
    obj->n_methods = n_methods;
}

static void send_hotplug_notification(const char *json)
{
    struct blob_buf b = {};
    blob_buf_init(&b, 0);
    if (!blobmsg_add_json_from_string(&b, json)) {
        log_line("hotplugd.uevent_rawdata notify %s: not a JSON object", json);
        blob_buf_free(&b);
        return;
    }
    int statuses[16];
    int n = 0;
    // Answers come back in statuses, n of them, and are logged space-separated: two answers 0 and
    // 2 log as [0 2].
    int ret = hostbus_notify_collect(ctx, &hotplug_object, "uevent_rawdata", b.head, 2000, statuses,
                                     16, &n);
    std::string answers;
    for (int i = 0; i < n; i++)
        answers += (i ? " " : "") + std::to_string(statuses[i]);
    log_line("hotplugd.uevent_rawdata notify %s status %d answers [%s]", json, ret, answers.c_str());
    blob_buf_free(&b);
}

static void run_command(const std::string &line)
{
    const std::string verb = "notify ";
    // The verb includes its space, so a bare "notify" is logged as unknown; empty lines are
    // ignored.
    if (line.compare(0, verb.size(), verb) == 0)
        send_hotplug_notification(line.c_str() + verb.size());
    else if (!line.empty())
        log_line("unknown command: %s", line.c_str());
}

static void read_commands(struct uloop_fd *u, unsigned int)
{
    char buf[512];
    ssize_t n;
    // The FIFO is nonblocking, so the loop ends once it is drained instead of blocking the event
    // loop.
    while ((n = read(u->fd, buf, sizeof(buf))) > 0) {
        command_buf.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = command_buf.find('\n')) != std::string::npos) {
            run_command(command_buf.substr(0, nl));
            command_buf.erase(0, nl + 1);
        }
        // A command never needs this much: drop a runaway line.
        if (command_buf.size() > 4096)
            command_buf.clear();
    }
}

static void connection_lost(struct ubus_context *)
{
    log_line("bus connection lost");
    reconnect_pending = true;
    // Reconnection is tried from the timer 100 ms later rather than inside this callback.
    uloop_timeout_set(&reconnect_timer, 100);
}

static void try_reconnect(struct uloop_timeout *t)
{
    if (!reconnect_pending)
        return;
    // Each failed attempt rearms the timer for another 100 ms; on success the new connection is
    // put back on the event loop.
    if (ubus_reconnect(ctx, socket_path) != 0) {
        uloop_timeout_set(t, 100);
        return;
    }
    reconnect_pending = false;
    ubus_add_uloop(ctx);
    log_line("bus reconnected");
}

static int open_command_fifo(const char *path)
{
    // EEXIST is accepted, so a FIFO left by an earlier run is reused.
    if (mkfifo(path, 0600) != 0 && errno != EEXIST) {
        fprintf(stderr, "platformd: mkfifo %s: %s\n", path, strerror(errno));
        return -1;
    }
    // Opened for writing too, so the FIFO never reports end of file between writers.
    int fd = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        fprintf(stderr, "platformd: open %s: %s\n", path, strerror(errno));
    return fd;
}

int main(int argc, char **argv)
{
    const char *log_path = nullptr;
    const char *fifo_path = nullptr;
    int opt;
    while ((opt = getopt(argc, argv, "l:c:s:")) != -1) {
        switch (opt) {
        case 'l': log_path = optarg; break;
        case 'c': fifo_path = optarg; break;
        case 's': socket_path = optarg; break;
        // An unknown option clears log_path, so the usage check below fails.
        default: log_path = nullptr; break;
        }
    }
    // Extra positional arguments are rejected too.
    if (!log_path || !fifo_path || optind != argc) {
        fprintf(stderr, "usage: platformd -l LOG -c FIFO [-s SOCKET]\n");
        return 2;
    }
    log_file = fopen(log_path, "a");
    if (!log_file) {
        fprintf(stderr, "platformd: %s: %s\n", log_path, strerror(errno));
        return 1;
    }
    command_fd.fd = open_command_fifo(fifo_path);
    if (command_fd.fd < 0)
        return 1;

    // uloop must be initialised before the connection is added to it.
    uloop_init();
    ctx = ubus_connect(socket_path);
    if (!ctx) {
        fprintf(stderr, "platformd: cannot connect to the bus\n");
        return 1;
    }
    ctx->connection_lost = connection_lost;
    reconnect_timer.cb = try_reconnect;
    ubus_add_uloop(ctx);
    fill_object(&netd_object, &netd_type, netd_methods, ARRAY_SIZE(netd_methods));
    fill_object(&fwupd_object, &fwupd_type, fwupd_methods, ARRAY_SIZE(fwupd_methods));
    fill_object(&hotplug_object, &hotplug_type, nullptr, 0);
    // Called when the subscriber set changes; it logs 1 while any remain and 0 when none do.
    hotplug_object.subscribe_cb = hotplug_subscribed;
    struct ubus_object *objects[] = {&netd_object, &fwupd_object, &hotplug_object};
    for (struct ubus_object *obj : objects) {
        int ret = ubus_add_object(ctx, obj);
        if (ret) {
            fprintf(stderr, "platformd: cannot add %s: %s\n", obj->name, ubus_strerror(ret));
            return 1;
        }
    }
    // The FIFO is watched only once all three objects are on the bus, so a notify cannot come
    // before hotplugd exists; earlier writes wait in the FIFO.
    command_fd.cb = read_commands;
    uloop_fd_add(&command_fd, ULOOP_READ);
    // Written only after registration, so a watcher of the log knows the objects are reachable.
    log_line("platformd ready");
    uloop_run();
    ubus_free(ctx);
    uloop_done();
    return 0;
}
