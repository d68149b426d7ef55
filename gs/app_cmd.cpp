#include "app_cmd.h"

#include <cstdio>
#include <cstring>

#include "app_link.h"
#include "byteorder.h"
#include "shell.h"
#include "version.h"
#include "wireless.h"
#include "zrlink.h"

static constexpr uint8_t CMD_WRITE_MAC = 6;
static constexpr uint8_t CMD_READ_MAC = 8;
static constexpr uint8_t CMD_FACTORY_RESET = 9;
static constexpr uint8_t CMD_SET_WIFI_KEY = 11;
static constexpr uint8_t CMD_RADIO_TEST = 12;
static constexpr uint8_t CMD_VERSION = 0xB1;

static constexpr uint8_t TYPE_ANSWER = 0;

static constexpr uint8_t FAIL_WRITE_MAC = 0x3;
static constexpr uint8_t FAIL_READ_MAC = 0xA;
// A key that is no passphrase, or one the configuration tool did not store.
static constexpr uint8_t FAIL_WIFI_KEY = 0xB;

static constexpr size_t MAC_LEN = 6;
static constexpr size_t SSID_SUFFIX_LEN = 6;
static constexpr size_t WIFI_KEY_LEN = 10;
// Payload offsets shared by the commands: the status, then the command's data.
static constexpr size_t STATUS_OFF = 2;
static constexpr size_t DATA_OFF = 4;
static constexpr size_t KEY_OFF = DATA_OFF + SSID_SUFFIX_LEN;
static constexpr size_t MAC_PRESENT_OFF = DATA_OFF + MAC_LEN;

static constexpr uint8_t VERSION_BOARD_KIND = 11;

struct cmd_answer {
    uint16_t payload_len;
    uint8_t type;
};

// The status keeps its low four bits; a failure clears the rest and puts its code on top.
static void set_failure(uint8_t *payload, uint8_t code)
{
    payload[STATUS_OFF] = 0;
    payload[STATUS_OFF + 1] =
        static_cast<uint8_t>((code << 4) | (payload[STATUS_OFF + 1] & 0x0F));
}

static struct cmd_answer write_mac(uint8_t *frame)
{
    uint8_t *payload = frame + ZRLINK_HEAD_LEN;
    int mac_len = static_cast<int>(zrlink_get_payload_len(frame)) - static_cast<int>(DATA_OFF);
    if (write_factory_mac(payload + DATA_OFF, mac_len) != 0)
        set_failure(payload, FAIL_WRITE_MAC);
    return {DATA_OFF + MAC_LEN, TYPE_ANSWER};
}

static struct cmd_answer read_mac(uint8_t *payload)
{
    if (read_factory_mac(payload + DATA_OFF) != 0)
        set_failure(payload, FAIL_READ_MAC);
    payload[MAC_PRESENT_OFF] = 1;
    return {MAC_PRESENT_OFF + 1, TYPE_ANSWER};
}

static struct cmd_answer reset_to_factory(void)
{
    factory_reset();
    return {DATA_OFF, TYPE_ANSWER};
}

static struct cmd_answer store_wifi_key(uint8_t *payload)
{
    char key[WIFI_KEY_LEN + 1] = {};
    const char *sent = reinterpret_cast<const char *>(payload + KEY_OFF);
    memcpy(key, sent, strnlen(sent, WIFI_KEY_LEN));
    if (set_wifi_key(key) != 0)
        set_failure(payload, FAIL_WIFI_KEY);
    // A name without the suffix leaves these bytes zero rather than the request's.
    uint8_t suffix[SSID_SUFFIX_LEN] = {};
    wireless_get_ssid_suffix(suffix);
    memcpy(payload + DATA_OFF, suffix, sizeof(suffix));
    printf("%.*s\n", static_cast<int>(SSID_SUFFIX_LEN + WIFI_KEY_LEN),
           reinterpret_cast<const char *>(payload + DATA_OFF));
    return {KEY_OFF + WIFI_KEY_LEN, TYPE_ANSWER};
}

static struct cmd_answer announce_radio_test(const uint8_t *payload)
{
    printf("channel %d\n", payload[DATA_OFF]);
    return {DATA_OFF, TYPE_ANSWER};
}

// The whole frame is cleared: the answer carries nothing of the request.
static struct cmd_answer version(uint8_t *frame)
{
    memset(frame, 0, ZRLINK_MAX_LEN);
    fill_version_answer(frame + ZRLINK_HEAD_LEN, VERSION_BOARD_KIND, SW_VERSION);
    return {VERSION_ANSWER_PAYLOAD_LEN, VERSION_ANSWER_TYPE};
}

static struct cmd_answer carry_out(uint8_t *frame, uint8_t msgid)
{
    uint8_t *payload = frame + ZRLINK_HEAD_LEN;
    switch (msgid) {
    case CMD_WRITE_MAC:
        return write_mac(frame);
    case CMD_READ_MAC:
        return read_mac(payload);
    case CMD_FACTORY_RESET:
        return reset_to_factory();
    case CMD_SET_WIFI_KEY:
        return store_wifi_key(payload);
    case CMD_RADIO_TEST:
        return announce_radio_test(payload);
    case CMD_VERSION:
        return version(frame);
    default:
        return {0, TYPE_ANSWER};
    }
}

void handle_cmd_from_usb(uint8_t *frame)
{
    uint16_t seq = get_le16(frame + 8);
    uint8_t src = frame[4];
    const uint8_t *payload = frame + ZRLINK_HEAD_LEN;
    uint8_t msgid = payload[1];
    uint8_t channel = payload[DATA_OFF];
    uint8_t chainmask = payload[DATA_OFF + 1];

    struct cmd_answer answer = carry_out(frame, msgid);
    uint16_t len = zrlink_pack(frame, answer.payload_len, answer.type, seq, DEV_GS_RELAY, src);
    send_zrcg_msg(frame, len, 0);
    // The test holds this thread for its six seconds: the answer has to be out first.
    if (msgid == CMD_RADIO_TEST)
        wireless_tx99_test(channel, chainmask);
}
