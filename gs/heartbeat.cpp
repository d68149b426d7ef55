/*
 * Builds the relay's heartbeat frames for the control board and the application and sends them
 * from heartbeat_tick. Each call of the tick advances a shared counter: the board heartbeat goes
 * out on every second tick and the application one on every fourth, so 500 ms and 1 s at the
 * header's 250 ms period. The drone link also calls send_heartbeat_to_rc directly when its state
 * changes, so both builders take their sequence numbers atomically. Each frame starts zeroed, gets
 * group, message id and status written past the header, and is then completed by zrlink_pack.
 */
#include "heartbeat.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

#include "app_link.h"
#include "bus.h"
#include "byteorder.h"
#include "camera_link.h"
#include "drone_link.h"
#include "rc_uart.h"
#include "wireless.h"
#include "zrlink.h"

std::atomic<uint32_t> hb_tick{0};

static constexpr uint8_t HB_GROUP = 0x0E;
static constexpr uint8_t RC_HB_MSGID = 0x04;
static constexpr uint8_t APP_HB_MSGID = 0x05;
static constexpr uint16_t RC_HB_PAYLOAD_LEN = 5;
static constexpr uint16_t APP_HB_PAYLOAD_LEN = 6;
static constexpr uint8_t HB_TYPE = 0;
static constexpr uint8_t ZRCG_TYPE_ZRLINK = 0;
// Board heartbeats go out every 500 ms, so about two minutes of pairing.
static constexpr uint8_t PAIRING_HB_LIMIT = 240;
static constexpr uint8_t RSSI_LEVEL_2_FROM = 10;
static constexpr uint8_t RSSI_LEVEL_3_FROM = 25;

// Built on the bus thread and the main thread alike.
static std::atomic<uint16_t> rc_hb_seq{0};
static std::atomic<uint16_t> app_hb_seq{0};
static std::atomic<uint8_t> pairing_hb_cnt{0};
static std::atomic<uint8_t> signal_level{1};

static int bit_of(const std::atomic<int> &flag)
{
    return flag.load(std::memory_order_relaxed) != 0 ? 1 : 0;
}

uint8_t rc_heartbeat_flags(void)
{
    // Bit 0 drone link, bit 1 power management, bit 2 pairing prepare, bit 3 pairing; a connected
    // drone while pairing gives 0x09.
    return static_cast<uint8_t>(bit_of(drone_connected) | bit_of(g_powermgm) << 1 |
                                bit_of(g_pairing_prepare) << 2 | bit_of(g_pairing) << 3);
}

static uint8_t signal_grade(uint8_t rssi)
{
    // Grades 0–9 as 1, 10–24 as 2 and 25 and up as 3.
    if (rssi < RSSI_LEVEL_2_FROM)
        return 1;
    return rssi < RSSI_LEVEL_3_FROM ? 2 : 3;
}

uint16_t app_heartbeat_status(int rssi)
{
    uint8_t value = static_cast<uint8_t>(rssi);
    uint8_t level = signal_grade(value);
    signal_level.store(level, std::memory_order_relaxed);
    // Bits 0–2 are flags, bits 3–10 the RSSI byte and bits 12–13 the grade; connected with RSSI 30
    // gives 1 | 240 | 3 << 12 = 12529.
    return static_cast<uint16_t>(bit_of(drone_connected) | bit_of(g_powermgm) << 1 |
                                 bit_of(camera_connected) << 2 | value << 3 | level << 12);
}

// The count survives a pairing that ended another way, so a later pairing
// gets only what is left of the limit.
static void limit_pairing(void)
{
    if (g_pairing.load(std::memory_order_relaxed) == 1)
        pairing_hb_cnt.fetch_add(1, std::memory_order_relaxed);
    // Only the 241st counted heartbeat clears pairing, and the count with it.
    if (pairing_hb_cnt.load(std::memory_order_relaxed) > PAIRING_HB_LIMIT) {
        g_pairing.store(0, std::memory_order_relaxed);
        pairing_hb_cnt.store(0, std::memory_order_relaxed);
    }
}

static uint8_t *heartbeat_frame(const char *func, uint8_t msgid)
{
    // Zeroed, so payload bytes not written here go out as 0; the caller frees it.
    uint8_t *frame = static_cast<uint8_t *>(calloc(ZRLINK_MAX_LEN, 1));
    if (!frame) {
        syslog(LOG_ERR, "%s: malloc() failed: %s", func, strerror(errno));
        return nullptr;
    }
    frame[ZRLINK_HEAD_LEN] = HB_GROUP;
    frame[ZRLINK_HEAD_LEN + 1] = msgid;
    return frame;
}

int send_heartbeat_to_rc(void)
{
    uint8_t *frame = heartbeat_frame(__func__, RC_HB_MSGID);
    if (!frame)
        return -1;
    limit_pairing();
    // The fifth payload byte, the last of the five.
    frame[ZRLINK_HEAD_LEN + 4] = rc_heartbeat_flags();
    // Taken and advanced in one step, so two threads never send the same seq.
    uint16_t seq = rc_hb_seq.fetch_add(1, std::memory_order_relaxed);
    uint16_t len = zrlink_pack(frame, RC_HB_PAYLOAD_LEN, HB_TYPE, seq, DEV_GS_RELAY, DEV_RC);
    // A packed length shorter than the header counts as failure, and nothing is sent.
    int result = len >= ZRLINK_HEAD_LEN ? send_to_rc(frame, len) : -1;
    free(frame);
    return result;
}

int send_heartbeat_to_app(void)
{
    int rssi = wireless_get_sta_rssi();
    uint8_t *frame = heartbeat_frame(__func__, APP_HB_MSGID);
    if (!frame)
        return -1;
    // Little-endian in the last two of the six payload bytes.
    put_le16(frame + ZRLINK_HEAD_LEN + 4, app_heartbeat_status(rssi));
    uint16_t seq = app_hb_seq.fetch_add(1, std::memory_order_relaxed);
    uint16_t len = zrlink_pack(frame, APP_HB_PAYLOAD_LEN, HB_TYPE, seq, DEV_GS_RELAY, DEV_APP);
    if (len >= ZRLINK_HEAD_LEN)
        send_zrcg_msg(frame, len, ZRCG_TYPE_ZRLINK);
    free(frame);
    return len >= ZRLINK_HEAD_LEN ? len : -1;
}

void heartbeat_tick(void)
{
    // The old value plus one, so the first call is tick 1 and sends nothing.
    uint32_t tick = hb_tick.fetch_add(1, std::memory_order_relaxed) + 1;
    if (tick % 2 == 0)
        send_heartbeat_to_rc();
    if (tick % 4 == 0)
        send_heartbeat_to_app();
}
