/*
 * Builds the drone relay's heartbeat and sends it to the flight controller over the UART. Each
 * heartbeat is a zrlink frame from the drone relay to the FC with an 8-byte payload: group,
 * message id, a status-flag byte, the link level, the WiFi channel and the driver's CFP_SEND_LPR
 * value. heartbeat_tick sends one on every second call, and gs_link calls send_heartbeat_to_fc on
 * each change of connection. Builders on several threads therefore share the atomic sequence
 * number, the pairing count and the channel cache.
 */
#include "heartbeat.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

#include "bus.h"
#include "fc_uart.h"
#include "gs_link.h"
#include "wifi_driver.h"
#include "wireless.h"
#include "zrlink.h"

std::atomic<uint32_t> hb_tick{0};
std::atomic<uint8_t> cfp_send_lpr{0};

static constexpr uint8_t HB_GROUP = 0x0E;
static constexpr uint8_t FC_HB_MSGID = 0x04;
static constexpr uint16_t FC_HB_PAYLOAD_LEN = 8;
static constexpr uint8_t HB_TYPE = 0;
// Heartbeats go out every 500 ms, so about a minute of pairing.
static constexpr uint8_t PAIRING_HB_LIMIT = 120;
static constexpr uint8_t FIRST_CHANNEL = 149;
static constexpr uint8_t LAST_CHANNEL = 165;

// Payload bytes 2 and 3 sit between the message id and the flags: byte 2 is set to 1 and byte 3
// stays zero from calloc.
static constexpr size_t HB_FLAGS_AT = ZRLINK_HEAD_LEN + 4;
static constexpr size_t HB_LEVEL_AT = ZRLINK_HEAD_LEN + 5;
static constexpr size_t HB_CHANNEL_AT = ZRLINK_HEAD_LEN + 6;
static constexpr size_t HB_LPR_AT = ZRLINK_HEAD_LEN + 7;

// Heartbeats are built on the bus, main and netlink threads alike.
static std::atomic<uint16_t> fc_hb_seq{0};
// Heartbeats sent while g_pairing was 1, since the limit was last reached.
static std::atomic<uint8_t> pairing_hb_cnt{0};
static std::atomic<uint8_t> channel_cache{0};

static int bit_of(const std::atomic<int> &flag)
{
    return flag.load(std::memory_order_relaxed) != 0 ? 1 : 0;
}

static void read_cfp_send_lpr(void)
{
    // Left 0 when the driver call fails, so a failed read reports 0 rather than the previous
    // value.
    uint32_t value = 0;
    if (wifi_get_param(gs_sock, ATH_PARAM_CFP_SEND_LPR, &value) != 0)
        printf("error ATH_PARAM_CFP_SEND_LPR\n");
    cfp_send_lpr.store(static_cast<uint8_t>(value), std::memory_order_relaxed);
}

// The count survives a pairing that ended another way, so a later pairing
// gets only what is left of the limit.
static void limit_pairing(void)
{
    if (g_pairing.load(std::memory_order_relaxed) == 1)
        pairing_hb_cnt.fetch_add(1, std::memory_order_relaxed);
    // Example: 120 heartbeats at 500 ms is 60 s; the 120th call made while pairing is on clears
    // g_pairing and the count together.
    if (pairing_hb_cnt.load(std::memory_order_relaxed) >= PAIRING_HB_LIMIT) {
        g_pairing.store(0, std::memory_order_relaxed);
        pairing_hb_cnt.store(0, std::memory_order_relaxed);
    }
}

static uint8_t fc_heartbeat_flags(void)
{
    // Bit 0 connected, 1 power management, 2 pairing prepare, 3 pairing, 4 transmit power not 15,
    // 7 K19FB; bits 5 and 6 stay 0.
    return static_cast<uint8_t>(bit_of(gs_connected) | bit_of(g_powermgm) << 1 |
                                bit_of(g_pairing_prepare) << 2 | bit_of(g_pairing) << 3 |
                                (wireless_txpower_not_15() != 0 ? 1 : 0) << 4 |
                                bit_of(g_K19FB_enable) << 7);
}

// Asked again only while the radio has not reported a 5.8 GHz channel.
static uint8_t current_channel(void)
{
    uint8_t cached = channel_cache.load(std::memory_order_relaxed);
    if (cached >= FIRST_CHANNEL && cached <= LAST_CHANNEL)
        return cached;
    // An answer outside 149..165, such as 0, is still cached and sent, but the next heartbeat asks
    // the radio again.
    uint8_t channel = static_cast<uint8_t>(wireless_get_channel());
    channel_cache.store(channel, std::memory_order_relaxed);
    return channel;
}

int send_heartbeat_to_fc(void)
{
    uint8_t *frame = static_cast<uint8_t *>(calloc(ZRLINK_MAX_LEN, 1));
    if (!frame) {
        syslog(LOG_ERR, "%s: malloc() failed: %s", __func__, strerror(errno));
        return -1;
    }
    frame[ZRLINK_HEAD_LEN] = HB_GROUP;
    frame[ZRLINK_HEAD_LEN + 1] = FC_HB_MSGID;
    frame[ZRLINK_HEAD_LEN + 2] = 1;
    read_cfp_send_lpr();
    limit_pairing();
    // Runs after limit_pairing and before the flags are built, so a connected heartbeat never
    // carries the pairing bits.
    if (gs_connected.load(std::memory_order_relaxed) == 1) {
        g_pairing.store(0, std::memory_order_relaxed);
        g_pairing_prepare.store(0, std::memory_order_relaxed);
    }
    frame[HB_FLAGS_AT] = fc_heartbeat_flags();
    frame[HB_LEVEL_AT] = static_cast<uint8_t>(wireless_get_link_level());
    frame[HB_CHANNEL_AT] = current_channel();
    frame[HB_LPR_AT] = cfp_send_lpr.load(std::memory_order_relaxed);
    // Taken and advanced in one step, so two threads never send the same seq.
    uint16_t seq = fc_hb_seq.fetch_add(1, std::memory_order_relaxed);
    uint16_t len = zrlink_pack(frame, FC_HB_PAYLOAD_LEN, HB_TYPE, seq, DEV_DRONE_RELAY, DEV_FC);
    // zrlink_pack returns 0 when it builds nothing; that heartbeat is dropped and -1 returned.
    int result = len >= ZRLINK_HEAD_LEN ? send_to_fc(frame, len) : -1;
    free(frame);
    return result;
}

void heartbeat_tick(void)
{
    // Ticks 2, 4, 6 and so on send. With the 250 ms bus period, the first heartbeat leaves 500 ms
    // after start and one follows every 500 ms.
    uint32_t tick = hb_tick.fetch_add(1, std::memory_order_relaxed) + 1;
    if (tick % 2 == 0)
        send_heartbeat_to_fc();
}
