// zrlink_drone: the relay on the drone's radio board, between the flight
// controller (UART), the ground station (UDP over WiFi), the remote
// controller's uplink (netlink from the WiFi driver) and the FPV stream.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

#include "bus.h"
#include "fc_uart.h"
#include "fpv.h"
#include "gs_link.h"
#include "heartbeat.h"
#include "rc_uplink.h"
#include "sockets.h"
#include "stop.h"
#include "thread.h"
#include "tty.h"
#include "version.h"

static constexpr int FC_BAUDRATE = 921600;
static const char DRONE_IP[] = "192.168.40.210";

static void *ubus_thread(void *)
{
    // heartbeat_tick is handed over as the bus loop's periodic function; a nonzero return is only
    // logged, and the thread ends.
    if (zrlink_ubus_loop(heartbeat_tick) != 0)
        syslog(LOG_ERR, "%s: ubus thread start failed!", __func__);
    return nullptr;
}

static void *fpv_thread(void *)
{
    if (fpv_udp_loop() != 0)
        syslog(LOG_ERR, "%s: app thread start failed!", __func__);
    return nullptr;
}

// Starts the bus, netlink uplink, FC reader and FPV threads in that order; at the first failure it
// returns -1 and the later threads are not started.
static int start_threads(void)
{
    int err = start_detached_thread(ubus_thread);
    if (err != 0) {
        syslog(LOG_ERR, "%s: heartbeat thread create failed: %s", "main", strerror(err));
        return -1;
    }
    err = start_detached_thread(rc_uplink_thread);
    if (err != 0) {
        syslog(LOG_ERR, "%s: rc uplink thread create failed: %s", "main", strerror(err));
        return -1;
    }
    err = start_detached_thread(fc_downlink_thread);
    if (err != 0) {
        syslog(LOG_ERR, "%s: fc downlink thread create failed: %s", "main", strerror(err));
        return -1;
    }
    err = start_detached_thread(fpv_thread);
    if (err != 0) {
        syslog(LOG_ERR, "%s: fpv thread create failed: %s", "main", strerror(err));
        return -1;
    }
    return 0;
}

static void close_gs_sock(void)
{
    // The descriptor is swapped for -1 before it is closed, so a later load of gs_sock sees -1
    // rather than a closed number.
    close(gs_sock.exchange(-1));
}

int main(void)
{
    // Whole lines reach a log file or pipe as they are printed.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    openlog("zrlink_drone", LOG_CONS, LOG_LOCAL7);
    // Cleared before the bus thread starts, whose heartbeats read it.
    cfp_send_lpr = 0;
    int err = stop_on_signals();
    if (err != 0) {
        syslog(LOG_ERR, "%s: stop thread create failed: %s", __func__, strerror(err));
        exit(1);
    }
    if (zrlink_ubus_init() != 0) {
        syslog(LOG_ERR, "%s: ubus init failed", __func__);
        exit(1);
    }
    if (tty_init(FC_BAUDRATE) < 0) {
        syslog(LOG_ERR, "Init tty failed: %s", strerror(errno));
        exit(1);
    }
    // The relay listens on the same port number, GS_PORT, that it sends to on the ground station.
    int fd = bind_udp_socket(DRONE_IP, GS_PORT);
    if (fd < 0) {
        syslog(LOG_ERR, "%s: Open socket failed: %s", __func__, strerror(errno));
        tty_close();
        exit(1);
    }
    // Published before gs_addr_init and the threads, because the heartbeat's driver query and
    // every sender use gs_sock.
    gs_sock = fd;
    if (gs_addr_init() != 0) {
        syslog(LOG_ERR, "%s: inet_aton() failed: %s", __func__, strerror(errno));
        close_gs_sock();
        tty_close();
        return 1;
    }
    if (start_threads() != 0) {
        close_gs_sock();
        tty_close();
        return 1;
    }
    syslog(LOG_ERR, "%s: SW version %d %s", __func__, SW_VERSION, SW_VERSION_NAME);
    printf("DRONE-RELAY SW version %s \n", SW_VERSION_TEXT);
    // The main thread stays here for good, waiting on the ground socket; nothing after this call
    // runs.
    drone_main_loop();
}
