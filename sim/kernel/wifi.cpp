/*
 * Emulates the driver's two private ioctls on wifi0: wifi_handles picks them by request number and
 * the interface name at the start of the argument, and wifi_request checks the descriptor and
 * dispatches. cfpoll sends the frame its request points at as one UDP datagram to the configured
 * peer over a single process-wide socket; get_param looks the requested id up in the configuration
 * and writes the value back into the caller's request.
 */
#include "wifi.h"

#include "config.h"
#include "real.h"

#include <fcntl.h>
#include <linux/wireless.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace {

constexpr char RADIO[] = "wifi0";
constexpr size_t PARAM_REQUEST_LEN = 32;
// The parameter id is read at this offset, just after the 16-byte interface name, and the value is
// written back over it.
constexpr size_t PARAM_OFFSET = 16;

// One sending socket for the process; sendto on it is safe from any thread.
int air_socket()
{
    static std::once_flag once;
    static int fd = -1;
    // call_once creates the socket once even when threads race; a failed creation is not retried,
    // so every later send fails with ENOBUFS.
    std::call_once(once, [] {
        fd = real_socket()(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            sim_log("air socket: %s", strerror(errno));
    });
    if (fd < 0)
        errno = ENOBUFS;
    return fd;
}

int send_over_air(const sim_config *cfg, const void *frame, uint16_t len)
{
    // Checked in this order, so a configured failure gives EIO even for a null frame or a missing
    // peer.
    if (cfg->cfpoll_fail) {
        errno = EIO;
        return -1;
    }
    if (!cfg->has_peer) {
        errno = ENODEV;
        return -1;
    }
    if (frame == nullptr && len > 0) {
        errno = EFAULT;
        return -1;
    }
    int fd = air_socket();
    if (fd < 0)
        return -1;
    ssize_t sent = real_sendto()(fd, frame, len, 0,
                                 reinterpret_cast<const struct sockaddr *>(&cfg->air_peer),
                                 sizeof cfg->air_peer);
    return sent < 0 ? -1 : 0;
}

int cfpoll(void *arg)
{
    struct iwreq req {};
    memcpy(&req, arg, sizeof req);
    const void *frame = req.u.data.pointer;
    uint16_t len = req.u.data.length;
    int result = send_over_air(sim_get_config(), frame, len);
    std::string bytes = frame != nullptr ? sim_hex(static_cast<const uint8_t *>(frame), len) : "";
    sim_log("cfpoll %s len %u result %d%s%s data %s", RADIO, len, result, result < 0 ? " " : "",
            result < 0 ? strerror(errno) : "", bytes.c_str());
    return result;
}

int get_param(void *arg)
{
    uint8_t req[PARAM_REQUEST_LEN];
    memcpy(req, arg, sizeof req);
    uint32_t param = 0;
    memcpy(&param, req + PARAM_OFFSET, sizeof param);
    const sim_config *cfg = sim_get_config();
    auto found = cfg->params.find(param);
    // A configured failure wins over the lookup and gives EOPNOTSUPP; otherwise an unknown id
    // gives EINVAL.
    if (cfg->param_fail || found == cfg->params.end()) {
        errno = cfg->param_fail ? EOPNOTSUPP : EINVAL;
        sim_log("getparam %s param 0x%x result -1 %s", RADIO, param, strerror(errno));
        return -1;
    }
    memcpy(static_cast<uint8_t *>(arg) + PARAM_OFFSET, &found->second, sizeof found->second);
    sim_log("getparam %s param 0x%x result 0 value %u", RADIO, param, found->second);
    return 0;
}

}  // namespace

bool wifi_handles(unsigned long request, const void *arg)
{
    if ((request != SIM_IOCTL_CFPOLL && request != SIM_IOCTL_GETPARAM) || arg == nullptr ||
        sim_get_config() == nullptr)
        return false;
    char name[IFNAMSIZ];
    memcpy(name, arg, sizeof name);
    // strncmp runs over the whole name field, so "wifi0" must end with a NUL: "wifi01" is not
    // handled.
    return strncmp(name, RADIO, sizeof name) == 0;
}

int wifi_request(int fd, unsigned long request, void *arg)
{
    // The driver is reached through a socket: a bad descriptor fails first.
    if (fcntl(fd, F_GETFD) < 0)
        return -1;
    return request == SIM_IOCTL_CFPOLL ? cfpoll(arg) : get_param(arg);
}
