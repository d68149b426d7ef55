// zrlink_gs: the relay on the remote controller's radio board, between the
// control board (UART), the drone (UDP over WiFi), the phone application
// (UDP on the loopback, through the phone bridge) and the camera host.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

#include "app_link.h"
#include "bus.h"
#include "camera_link.h"
#include "drone_link.h"
#include "heartbeat.h"
#include "rc_uart.h"
#include "stop.h"
#include "thread.h"
#include "tty.h"
#include "version.h"

static constexpr int RC_BAUDRATE = 921600;

// camera_tcp_loop returns when the link drops, so this rebuilds it for ever.
static void *camera_thread(void *)
{
    for (;;)
        camera_tcp_loop();
}

static void *ubus_thread(void *)
{
    // heartbeat_tick runs as the bus loop's periodic function; a nonzero result is logged and the
    // thread ends.
    if (zrlink_ubus_loop(heartbeat_tick) != 0)
        syslog(LOG_ERR, "%s: ubus thread start failed!", __func__);
    return nullptr;
}

static void *rc_thread(void *)
{
    if (rc_data_loop() != 0)
        syslog(LOG_ERR, "%s: RC thread start failed!", __func__);
    return nullptr;
}

static void *usb_thread(void *)
{
    usb_udp_loop();
}

static int start_threads(void)
{
    // Threads start in this order; the first failure stops the rest, and those already started
    // keep running.
    int err = start_detached_thread(camera_thread);
    if (err != 0) {
        syslog(LOG_ERR, "%s: camera thread create failed: %s", "main", strerror(err));
        return -1;
    }
    err = start_detached_thread(ubus_thread);
    if (err != 0) {
        syslog(LOG_ERR, "%s: ubus thread create failed: %s", "main", strerror(err));
        return -1;
    }
    err = start_detached_thread(rc_thread);
    if (err != 0) {
        syslog(LOG_ERR, "%s: rc thread create failed: %s", "main", strerror(err));
        return -1;
    }
    err = start_detached_thread(usb_thread);
    if (err != 0) {
        syslog(LOG_ERR, "%s: rc thread create failed: %s", "main", strerror(err));
        return -1;
    }
    return 0;
}

int main(void)
{
    // Whole lines reach a log file or pipe as they are printed.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    openlog("zrlink_gs", LOG_PERROR, LOG_USER);
    // Signal handling comes first, then the bus, the board's UART at 921600 baud and the drone's
    // address; failures after the UART opens close it again.
    int err = stop_on_signals();
    if (err != 0) {
        syslog(LOG_ERR, "%s: stop thread create failed: %s", __func__, strerror(err));
        exit(1);
    }
    if (zrlink_ubus_init() != 0) {
        syslog(LOG_ERR, "%s: ubus init failed", __func__);
        exit(1);
    }
    if (tty_init(RC_BAUDRATE) < 0) {
        syslog(LOG_ERR, "Init tty failed: %s", strerror(errno));
        exit(1);
    }
    if (drone_addr_init() != 0) {
        syslog(LOG_ERR, "%s: inet_aton() failed: %s", __func__, strerror(errno));
        tty_close();
        exit(1);
    }
    // A failed bind leaves drone_sock at -1; gs_main_loop retries it every second.
    drone_sock_open(__func__);
    if (start_threads() != 0) {
        tty_close();
        if (drone_sock != -1)
            close(drone_sock);
        return 1;
    }
    syslog(LOG_ERR, "%s: SW version %d ", __func__, SW_VERSION);
    printf("RC-RELAY SW version %s \n", SW_VERSION_TEXT);
    // Never returns: the main thread serves the drone link from here on.
    gs_main_loop();
}
