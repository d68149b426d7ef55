// Feeds the handlers of the relay's bus object "zrlink" and its hotplugd
// notification handler arguments as the bus delivers them: byte 0 picks the
// handler, bit 0 of byte 1 whether the rest is the text a caller gives the
// command-line client (JSON, turned into a message as the client does) or
// the message's attributes as they arrive. Every method answers OK whatever
// it is given; the notification answers one of its three statuses; the
// state the methods set stays in range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <libubus.h>

extern "C" {
#include <libubox/blobmsg.h>
#include <libubox/blobmsg_json.h>
}

#include "bus.h"

namespace {

// rc_ver is left out: it reads no argument and runs a shell command for each call.
const char *const methods[] = {
    "status",       "powermgmstart",      "powermgmstop",         "pairingstart",
    "pairingprepare", "pairingstop",      "update_rc",            "report_K19FB_press",
    "report_K19FB_release", "report_K19FB_switch_wifi", "report_K19FB_switch_tdd",
};
constexpr size_t n_methods = sizeof(methods) / sizeof(methods[0]);

int call(size_t which, blob_attr *msg)
{
    if (which == n_methods) {
        int status = zrlink_hotplug_notify(msg);
        if (status != UBUS_STATUS_OK && status != UBUS_STATUS_INVALID_ARGUMENT &&
            status != UBUS_STATUS_UNKNOWN_ERROR)
            abort();
        return status;
    }
    if (zrlink_method_call(methods[which], msg) != UBUS_STATUS_OK)
        abort();
    return UBUS_STATUS_OK;
}

void check_state()
{
    if (g_rc_update > 1 || g_pairing > 1 || g_pairing_prepare > 1 || g_powermgm > 1 ||
        g_K19FB_enable > 1)
        abort();
}

// The attributes inside a table whose length is the input's, as the bus hands them on.
void call_with_attributes(size_t which, const uint8_t *data, size_t size)
{
    std::vector<uint8_t> msg(sizeof(blob_attr) + size);
    blob_store_be32(msg.data(), static_cast<uint32_t>(msg.size()));
    if (size)
        memcpy(msg.data() + sizeof(blob_attr), data, size);
    call(which, reinterpret_cast<blob_attr *>(msg.data()));
}

void call_with_json(size_t which, const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    blob_buf b = {};
    blob_buf_init(&b, 0);
    if (blobmsg_add_json_from_string(&b, text.c_str()))
        call(which, b.head);
    blob_buf_free(&b);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > BLOB_ATTR_LEN_MASK - sizeof(blob_attr))
        return 0;
    const size_t which = data[0] % (n_methods + 1);
    if (data[1] & 1)
        call_with_json(which, data + 2, size - 2);
    else
        call_with_attributes(which, data + 2, size - 2);
    check_state();
    return 0;
}
