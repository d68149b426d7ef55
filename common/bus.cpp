/*
 * Puts an object named "zrlink" on the ubus system bus and subscribes to hotplugd's uevent object.
 * The object's methods only set the atomic flags that other threads read. zrlink_ubus_init
 * connects, adds the object and subscribes. zrlink_ubus_loop then runs uloop on the calling thread
 * with a 250 ms timer that retries a lost connection and calls the caller's periodic function.
 * When the loop returns, it unsubscribes and frees the context. zrlink_method_call and
 * zrlink_hotplug_notify run the same handlers directly for a message already received.
 */
#include "bus.h"

#include <libubus.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <syslog.h>

#include "fwupd.h"

// These are written by the handlers below and read from other threads, so they are atomics and
// need no lock. g_rc_ver is only read in this file, by rc_ver.
std::atomic<int> g_pairing{0};
std::atomic<int> g_pairing_prepare{0};
std::atomic<int> g_powermgm{0};
std::atomic<int> g_K19FB_enable{0};
std::atomic<uint8_t> g_rc_update{0};
std::atomic<uint16_t> g_rc_ver{0};

// Period of ubus_timer, so a reconnect attempt and a periodic_fn call happen at most four times a
// second.
static constexpr int UBUS_TICK_MS = 250;
// Looked up by name once; its id is then kept in hotplug_id.
static const char HOTPLUG_OBJECT[] = "hotplugd.uevent_rawdata";

// Bus thread only.
static struct ubus_context *ubus_ctx;
// Set by ubus_connection_lost and cleared by the timer only after ubus_reconnect succeeds.
static int ubus_reconnect_pending;
// 0 until the lookup succeeds, and reset to 0 when the object is removed or unsubscribed.
static uint32_t hotplug_id;
// Nonzero only after a successful ubus_subscribe; deregistering unsubscribes only when it is set.
static int hotplug_subscribed;
static void (*periodic_fn)(void);
static struct uloop_timeout ubus_timer;
// Press and switch state for the K19FB sequence, which sets g_K19FB_enable only when both switch
// reports arrive between a press and its release.
static int g_K19FB_press;
static int g_K19FB_switch_tdd;
static int g_K19FB_switch_wifi;

// Only prints; it changes no state.
static int ubus_zrlink_status(struct ubus_context *, struct ubus_object *,
                              struct ubus_request_data *, const char *, struct blob_attr *)
{
    fprintf(stderr, "%s: For TEST\n", __func__);
    return UBUS_STATUS_OK;
}

static int ubus_zrlink_powermgmstart(struct ubus_context *, struct ubus_object *,
                                     struct ubus_request_data *, const char *, struct blob_attr *)
{
    syslog(LOG_DEBUG, "%s: Recv Power Management Start signal", __func__);
    g_powermgm = 1;
    return UBUS_STATUS_OK;
}

static int ubus_zrlink_powermgmstop(struct ubus_context *, struct ubus_object *,
                                    struct ubus_request_data *, const char *, struct blob_attr *)
{
    syslog(LOG_DEBUG, "%s: Recv Power Management Stop signal", __func__);
    g_powermgm = 0;
    return UBUS_STATUS_OK;
}

// Starting a pairing also ends the prepare phase, so after this call g_pairing is 1 and
// g_pairing_prepare is 0.
static int ubus_zrlink_pairingstart(struct ubus_context *, struct ubus_object *,
                                    struct ubus_request_data *, const char *, struct blob_attr *)
{
    syslog(LOG_DEBUG, "%s: Recv pairing start signal", __func__);
    g_pairing_prepare = 0;
    g_pairing = 1;
    return UBUS_STATUS_OK;
}

static int ubus_zrlink_pairing_prepare(struct ubus_context *, struct ubus_object *,
                                       struct ubus_request_data *, const char *, struct blob_attr *)
{
    syslog(LOG_DEBUG, "%s: Recv pairing prepare signal", __func__);
    g_pairing_prepare = 1;
    return UBUS_STATUS_OK;
}

// Stop clears both flags, whichever phase was active.
static int ubus_zrlink_pairing_stop(struct ubus_context *, struct ubus_object *,
                                    struct ubus_request_data *, const char *, struct blob_attr *)
{
    syslog(LOG_DEBUG, "%s: Recv pairing stop signal", __func__);
    g_pairing_prepare = 0;
    g_pairing = 0;
    return UBUS_STATUS_OK;
}

// The one argument of update_rc, a 32-bit integer named "type".
enum { UPDATE_RC_TYPE, UPDATE_RC_MAX };
static const struct blobmsg_policy update_rc_policy[UPDATE_RC_MAX] = {
    {"type", BLOBMSG_TYPE_INT32},
};

// A request without a usable type is printed about and changes nothing:
// it neither starts nor stops an update of the board.
static int ubus_zrlink_update_rc(struct ubus_context *, struct ubus_object *,
                                 struct ubus_request_data *, const char *, struct blob_attr *msg)
{
    struct blob_attr *tb[UPDATE_RC_MAX];
    if (blobmsg_parse(update_rc_policy, UPDATE_RC_MAX, tb, blob_data(msg), blob_len(msg)) != 0 ||
        !tb[UPDATE_RC_TYPE]) {
        printf("parse json error\n");
        return UBUS_STATUS_OK;
    }
    // Type 1 clears g_rc_update. Any other value, for example 0 or 2, sets it to 1.
    if (blobmsg_get_u32(tb[UPDATE_RC_TYPE]) == 1) {
        g_rc_update = 0;
        printf("ask reboot rc\n");
    } else {
        g_rc_update = 1;
        printf("ask update rc\n");
    }
    return UBUS_STATUS_OK;
}

static int ubus_zrlink_rc_ver(struct ubus_context *, struct ubus_object *,
                              struct ubus_request_data *, const char *, struct blob_attr *)
{
    // Read once, so the printed value and the reported value are the same even if another thread
    // changes it in between.
    int ver = g_rc_ver;
    syslog(LOG_DEBUG, "%s: Recv get rc ver signal", __func__);
    printf("Recv get rc ver signal %d \n", ver);
    // Runs a shell command on the bus thread, so the loop handles nothing else until it returns.
    fwupd_report_rcver(ver);
    return UBUS_STATUS_OK;
}

static int ubus_zrlink_report_K19FB_press(struct ubus_context *, struct ubus_object *,
                                          struct ubus_request_data *, const char *,
                                          struct blob_attr *)
{
    // A press starts a new sequence. Any switch report received before it is discarded.
    g_K19FB_press = 1;
    g_K19FB_switch_tdd = 0;
    g_K19FB_switch_wifi = 0;
    return UBUS_STATUS_OK;
}

static int ubus_zrlink_report_K19FB_release(struct ubus_context *, struct ubus_object *,
                                            struct ubus_request_data *, const char *,
                                            struct blob_attr *)
{
    // Example: press, switch_wifi, switch_tdd, release enables it, in either switch order. Press
    // then release alone does not. Nothing here ever clears g_K19FB_enable again.
    if (g_K19FB_press && g_K19FB_switch_tdd && g_K19FB_switch_wifi) {
        g_K19FB_enable = 1;
        printf("g_K19FB_enable\n");
    }
    // Every release ends the sequence, whether or not it enabled anything.
    g_K19FB_press = 0;
    g_K19FB_switch_tdd = 0;
    g_K19FB_switch_wifi = 0;
    return UBUS_STATUS_OK;
}

static int ubus_zrlink_report_K19FB_switch_wifi(struct ubus_context *, struct ubus_object *,
                                                struct ubus_request_data *, const char *,
                                                struct blob_attr *)
{
    // Recorded even without a press; the next press clears it, so only reports that come after a
    // press count.
    g_K19FB_switch_wifi = 1;
    return UBUS_STATUS_OK;
}

static int ubus_zrlink_report_K19FB_switch_tdd(struct ubus_context *, struct ubus_object *,
                                               struct ubus_request_data *, const char *,
                                               struct blob_attr *)
{
    g_K19FB_switch_tdd = 1;
    return UBUS_STATUS_OK;
}

// Each policy names a single int32 argument. The handlers never parse msg, so the argument's value
// is ignored.
static const struct blobmsg_policy K19FB_press_policy[] = {{"K19FB_press", BLOBMSG_TYPE_INT32}};
static const struct blobmsg_policy K19FB_release_policy[] = {{"K19FB_release", BLOBMSG_TYPE_INT32}};
static const struct blobmsg_policy K19FB_switch_wifi_policy[] = {
    {"K19FB_switch_wifi", BLOBMSG_TYPE_INT32}};
static const struct blobmsg_policy K19FB_switch_tdd_policy[] = {
    {"K19FB_switch_tdd", BLOBMSG_TYPE_INT32}};

// The names here are the method names bus callers use; zrlink_method_call searches this same
// table.
static const struct ubus_method zrlink_methods[] = {
    UBUS_METHOD_NOARG("status", ubus_zrlink_status),
    UBUS_METHOD_NOARG("powermgmstart", ubus_zrlink_powermgmstart),
    UBUS_METHOD_NOARG("powermgmstop", ubus_zrlink_powermgmstop),
    UBUS_METHOD_NOARG("pairingstart", ubus_zrlink_pairingstart),
    UBUS_METHOD_NOARG("pairingprepare", ubus_zrlink_pairing_prepare),
    UBUS_METHOD_NOARG("pairingstop", ubus_zrlink_pairing_stop),
    UBUS_METHOD("update_rc", ubus_zrlink_update_rc, update_rc_policy),
    UBUS_METHOD_NOARG("rc_ver", ubus_zrlink_rc_ver),
    UBUS_METHOD("report_K19FB_press", ubus_zrlink_report_K19FB_press, K19FB_press_policy),
    UBUS_METHOD("report_K19FB_release", ubus_zrlink_report_K19FB_release, K19FB_release_policy),
    UBUS_METHOD("report_K19FB_switch_wifi", ubus_zrlink_report_K19FB_switch_wifi,
                K19FB_switch_wifi_policy),
    UBUS_METHOD("report_K19FB_switch_tdd", ubus_zrlink_report_K19FB_switch_tdd,
                K19FB_switch_tdd_policy),
};

// The object type is built from the same method table as the object itself.
static struct ubus_object_type zrlink_object_type = UBUS_OBJECT_TYPE("zrlink", zrlink_methods);

// Runs when another bus client subscribes to zrlink; it only logs.
static void ubus_zrlink_subscribed(struct ubus_context *, struct ubus_object *obj)
{
    fprintf(stderr, "%s: zrlink was subscribed by ubus object id=0x%08x\n", __func__, obj->id);
}

// Filled in by zrlink_ubus_init before it is added to the bus.
static struct ubus_object zrlink_object;

enum { HOTPLUG_ACTION, HOTPLUG_MAX };
static const struct blobmsg_policy hotplug_policy[HOTPLUG_MAX] = {
    {"ACTION", BLOBMSG_TYPE_INT32},
};

// A notification without ACTION is as unusable as one that does not parse.
static int hotplugd_rawdata_recv(struct ubus_context *, struct ubus_object *,
                                 struct ubus_request_data *, const char *, struct blob_attr *msg)
{
    struct blob_attr *tb[HOTPLUG_MAX];
    if (blobmsg_parse(hotplug_policy, HOTPLUG_MAX, tb, blob_data(msg), blob_len(msg)) != 0 ||
        !tb[HOTPLUG_ACTION]) {
        syslog(LOG_ERR, "%s: Parse uevent_rawdata blobmsg from hotplugd failure", __func__);
        return UBUS_STATUS_UNKNOWN_ERROR;
    }
    // ACTION values 0 to 7 are answered OK, and 8 or more INVALID_ARGUMENT; nothing else is done
    // with the notification. A value sent as negative reads as a large unsigned number and is
    // refused as well.
    return blobmsg_get_u32(tb[HOTPLUG_ACTION]) >= 8 ? UBUS_STATUS_INVALID_ARGUMENT : UBUS_STATUS_OK;
}

// Clearing the id makes a later zrlink_subcriber_register look the object up again instead of
// reusing a stale id.
static void hotplugd_rawdata_lost(struct ubus_context *, struct ubus_subscriber *, uint32_t id)
{
    syslog(LOG_DEBUG, "%s: UBus object hotplugd.uevent_usbnet id=0x%08x was removed", __func__, id);
    hotplug_id = 0;
    hotplug_subscribed = 0;
}

static struct ubus_subscriber zrlink_subscriber;

// Linear search by exact name. Handlers get nullptr as request data; none of the handlers shown
// uses it.
int zrlink_method_call(const char *method, struct blob_attr *msg)
{
    for (const struct ubus_method &m : zrlink_methods)
        if (strcmp(m.name, method) == 0)
            return m.handler(ubus_ctx, &zrlink_object, nullptr, method, msg);
    return UBUS_STATUS_METHOD_NOT_FOUND;
}

int zrlink_hotplug_notify(struct blob_attr *msg)
{
    // hotplugd_rawdata_recv ignores the object and the method name passed here and looks only at
    // msg.
    return hotplugd_rawdata_recv(ubus_ctx, &zrlink_subscriber.obj, nullptr, "uevent", msg);
}

static int zrlink_subcriber_register(void)
{
    // The callbacks must be in place before registering, because the bus may deliver as soon as
    // the subscriber exists.
    zrlink_subscriber.cb = hotplugd_rawdata_recv;
    zrlink_subscriber.remove_cb = hotplugd_rawdata_lost;
    int ret = ubus_register_subscriber(ubus_ctx, &zrlink_subscriber);
    if (ret) {
        syslog(LOG_ERR, "%s: Failed to register subscriber to ubus: %s", __func__, ubus_strerror(ret));
        return -1;
    }
    // A cached id is reused. A failed lookup leaves hotplug_id at 0.
    if (hotplug_id == 0) {
        uint32_t id;
        if (ubus_lookup_id(ubus_ctx, HOTPLUG_OBJECT, &id) == 0)
            hotplug_id = id;
    }
    ret = ubus_subscribe(ubus_ctx, &zrlink_subscriber, hotplug_id);
    if (ret) {
        syslog(LOG_ERR, "%s: Failed to subscribe to object %08x: %s", __func__, hotplug_id,
               ubus_strerror(ret));
        return -1;
    }
    syslog(LOG_DEBUG, "%s: Connect to UBus hotplugd_raw_id = 0x%08x successfully", __func__, hotplug_id);
    // Set only once the subscription has succeeded.
    hotplug_subscribed = 1;
    return 0;
}

static int zrlink_subcriber_deregister(void)
{
    // When unsubscribing fails, the flags stay as they are, and the subscriber is still
    // unregistered below.
    if (hotplug_subscribed) {
        int ret = ubus_unsubscribe(ubus_ctx, &zrlink_subscriber, hotplug_id);
        if (ret) {
            syslog(LOG_ERR, "%s: Failed to unsubscribe to object %08x: %s", __func__, hotplug_id,
                   ubus_strerror(ret));
        } else {
            syslog(LOG_DEBUG, "%s: unsubscribe hotplugd.uevent_usbnet id=0x%08x successfully",
                   __func__, hotplug_id);
            hotplug_subscribed = 0;
            hotplug_id = 0;
        }
    }
    int ret = ubus_unregister_subscriber(ubus_ctx, &zrlink_subscriber);
    if (ret)
        syslog(LOG_ERR, "%s: ubus_unregister_subscriber fail %s", __func__, ubus_strerror(ret));
    // Returns 0 whatever happened above; failures are only logged.
    return 0;
}

// libubus calls this from inside the loop. It only sets a flag, because reconnecting is left to
// the next timer tick.
static void ubus_connection_lost(struct ubus_context *)
{
    syslog(LOG_ERR, "%s: LOST CONNECTION to UBUSD, Reconnect", __func__);
    ubus_reconnect_pending = 1;
}

// The reconnected context re-adds "zrlink" and the subscriber object by
// itself; the subscription to hotplugd is not renewed.
static void ubus_timer_cb(struct uloop_timeout *t)
{
    // One attempt per tick, so a failed reconnect is tried again 250 ms later. The new
    // connection's socket must be added to uloop again.
    if (ubus_reconnect_pending && ubus_reconnect(ubus_ctx, nullptr) == 0) {
        ubus_reconnect_pending = 0;
        ubus_add_uloop(ubus_ctx);
    }
    // Runs on every tick, also while the bus is disconnected.
    if (periodic_fn)
        periodic_fn();
    // A uloop timeout fires once, so it is re-armed on each tick.
    uloop_timeout_set(t, UBUS_TICK_MS);
}

int zrlink_ubus_init(void)
{
    // The relays run shell commands from other threads: the loop must not
    // reap their children before system() or pclose() can.
    uloop_handle_sigchld = false;
    uloop_init();
    // With SIGPIPE ignored, a write to a closed bus socket returns an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    ubus_ctx = ubus_connect(nullptr);
    if (!ubus_ctx) {
        syslog(LOG_ERR, "%s: Failed to connect to ubus", __func__);
        return -1;
    }
    // Installed right after connecting, so a lost connection is noticed from the start.
    ubus_ctx->connection_lost = ubus_connection_lost;
    ubus_reconnect_pending = 0;
    ubus_add_uloop(ubus_ctx);
    // Filled here rather than with designated initializers, which warn about
    // the object's private fields with some versions of the bus headers.
    zrlink_object.name = "zrlink";
    zrlink_object.type = &zrlink_object_type;
    zrlink_object.subscribe_cb = ubus_zrlink_subscribed;
    zrlink_object.methods = zrlink_methods;
    zrlink_object.n_methods = ARRAY_SIZE(zrlink_methods);
    // On failure the context is freed and no subscription is attempted.
    if (ubus_add_object(ubus_ctx, &zrlink_object)) {
        syslog(LOG_ERR, "%s: Failed to add zrlink to ubus", __func__);
        ubus_free(ubus_ctx);
        ubus_ctx = nullptr;
        return -1;
    }
    // Its result is ignored: init returns 0 even when subscribing to hotplugd failed.
    zrlink_subcriber_register();
    return 0;
}

int zrlink_ubus_loop(void (*periodic)(void))
{
    // periodic may be nullptr; the timer then skips it.
    periodic_fn = periodic;
    ubus_timer.cb = ubus_timer_cb;
    uloop_timeout_set(&ubus_timer, UBUS_TICK_MS);
    // Blocks until the loop ends. Cleanup then runs in order: subscriber, context, then the loop
    // itself.
    uloop_run();
    zrlink_subcriber_deregister();
    ubus_free(ubus_ctx);
    ubus_ctx = nullptr;
    uloop_done();
    fprintf(stderr, "%s: Exit ubus\n", __func__);
    return 0;
}
