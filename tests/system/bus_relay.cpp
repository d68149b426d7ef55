// The relays' bus service on its own, for the system tests: the bus thread
// prints a line per tick, and the main thread, like the relays' other
// threads, reads the flags and prints them whenever they change.
//
// usage: bus_relay [RC_VERSION]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <syslog.h>
#include <thread>

#include "bus.h"

static std::atomic<bool> bus_done{false};

static void print_tick(void)
{
    static unsigned tick;
    printf("tick %u\n", ++tick);
}

static std::string flags_line()
{
    char line[160];
    snprintf(line, sizeof(line), "flags pairing=%d pairing_prepare=%d powermgm=%d K19FB_enable=%d rc_update=%d",
             g_pairing.load(), g_pairing_prepare.load(), g_powermgm.load(), g_K19FB_enable.load(),
             g_rc_update.load());
    return line;
}

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    openlog("bus_relay", LOG_PERROR, LOG_LOCAL7);
    if (argc > 1)
        g_rc_ver = static_cast<uint16_t>(strtoul(argv[1], nullptr, 0));
    if (zrlink_ubus_init() < 0)
        return 1;
    std::thread bus([] {
        zrlink_ubus_loop(print_tick);
        bus_done = true;
    });
    std::string last;
    while (!bus_done) {
        std::string now = flags_line();
        if (now != last) {
            printf("%s\n", now.c_str());
            last = now;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    bus.join();
    return 0;
}
