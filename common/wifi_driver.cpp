#include "wifi_driver.h"

#include <cstring>
#include <linux/wireless.h>
#include <sys/ioctl.h>

static const char WIFI_RADIO[] = "wifi0";

// The driver's parameter request: the name field, then one 32-bit word that
// carries the parameter number in and its value out.
static constexpr size_t PARAM_REQ_LEN = 32;
static constexpr size_t PARAM_REQ_WORD = 16;

int wifi_cfpoll_send(int sock, const uint8_t *frame, uint16_t len)
{
    struct iwreq req;
    memset(&req, 0, sizeof(req));
    memcpy(req.ifr_name, WIFI_RADIO, sizeof(WIFI_RADIO));
    // The driver only reads the frame.
    req.u.data.pointer = const_cast<uint8_t *>(frame);
    req.u.data.length = len;
    req.u.data.flags = 0;
    return ioctl(sock, WIFI_IOCTL_CFPOLL, &req);
}

int wifi_get_param(int sock, uint32_t param, uint32_t *value)
{
    uint8_t req[PARAM_REQ_LEN];
    memset(req, 0, sizeof(req));
    memcpy(req, WIFI_RADIO, sizeof(WIFI_RADIO));
    memcpy(req + PARAM_REQ_WORD, &param, sizeof(param));
    if (ioctl(sock, WIFI_IOCTL_GETPARAM, req) < 0)
        return -1;
    memcpy(value, req + PARAM_REQ_WORD, sizeof(*value));
    return 0;
}
