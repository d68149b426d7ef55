#include "shell.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static constexpr size_t MAC_LEN = 6;
// Six two-digit groups and five separators.
static constexpr size_t MAC_TEXT_LEN = 17;
static constexpr size_t WIFI_KEY_LEN = 10;
static constexpr size_t WIFI_KEY_MIN = 8;

int linux_exec(const char *cmd, char *out, size_t size)
{
    if (!cmd || !out || size <= 1) {
        fprintf(stderr, "%s: linux_exec params error!\n", __func__);
        return -1;
    }
    FILE *pipe = popen(cmd, "r");
    if (!pipe) {
        fprintf(stderr, "%s: popen %s error\n", __func__, cmd);
        return -1;
    }
    memset(out, 0, size);
    size_t used = 0;
    while (used < size - 1) {
        size_t got = fread(out + used, 1, size - 1 - used, pipe);
        if (got == 0)
            break;
        used += got;
    }
    pclose(pipe);
    return 0;
}

void shell_run(const char *cmd)
{
    if (system(cmd) == -1)
        fprintf(stderr, "%s: system %s error\n", __func__, cmd);
}

int read_factory_mac(uint8_t mac[6])
{
    // Cleared here as well: linux_exec leaves the buffer alone when the pipe cannot open.
    char out[256] = {};
    linux_exec("zrupdate read_mac | grep MAC:", out, sizeof(out));
    const char *space = strchr(out, ' ');
    if (!space) {
        memset(mac, 0, MAC_LEN);
        return -1;
    }
    printf("mac %s\n", space);
    // The output may end before the 17 characters an address takes.
    char text[MAC_TEXT_LEN + 1] = {};
    memcpy(text, space + 1, strnlen(space + 1, MAC_TEXT_LEN));
    parse_mac_addr(mac, text);
    return 0;
}

int write_factory_mac(uint8_t mac[6], int len)
{
    if (len == static_cast<int>(MAC_LEN)) {
        char cmd[64];
        snprintf(cmd, sizeof(cmd), "zrupdate write_mac %02X:%02X:%02X:%02X:%02X:%02X", mac[0],
                 mac[1], mac[2], mac[3], mac[4], mac[5]);
        shell_run(cmd);
    }
    // The tool reports nothing useful back: only the address it then reads shows the outcome.
    uint8_t stored[MAC_LEN];
    if (read_factory_mac(stored) == 0 && memcmp(stored, mac, MAC_LEN) == 0)
        return 0;
    memcpy(mac, stored, MAC_LEN);
    return -1;
}

static int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

static bool is_mac_separator(char c)
{
    return c == '-' || c == ':' || c == '.' || c == ' ';
}

int parse_mac_addr(uint8_t mac[6], const char *text)
{
    memset(mac, 0, MAC_LEN);
    while (isspace(static_cast<unsigned char>(*text)))
        text++;
    size_t pos = 0;
    bool half = false;
    for (; *text; text++) {
        int digit = hex_digit_value(*text);
        if (digit >= 0) {
            // A seventh byte means the text is no address; cutting it short would pass off
            // a different one as valid.
            if (pos == MAC_LEN)
                return -1;
            mac[pos] = static_cast<uint8_t>(mac[pos] * 16 + digit);
            if (half)
                pos++;
            half = !half;
        } else if (is_mac_separator(*text)) {
            if (half)
                pos++;
            half = false;
        } else {
            return -1;
        }
    }
    return 0;
}

// WPA2 passphrases are 8 to 63 printable ASCII characters; the command
// carries at most WIFI_KEY_LEN of them.
static bool is_passphrase(const char *key)
{
    size_t len = strlen(key);
    if (len < WIFI_KEY_MIN)
        return false;
    for (const char *p = key; *p; p++) {
        if (*p < 0x20 || *p > 0x7E)
            return false;
    }
    return true;
}

// Inside single quotes the shell takes every byte literally but the quote
// itself, which is written as '\'' (close, an escaped quote, open again).
static void quote_for_shell(char *out, const char *text)
{
    size_t n = 0;
    for (const char *p = text; *p; p++) {
        if (*p == '\'') {
            memcpy(out + n, "'\\''", 4);
            n += 4;
        } else {
            out[n++] = *p;
        }
    }
    out[n] = '\0';
}

// The shell prints this only when every uci call succeeded. The exit status
// of the command itself is not to be relied on: the bus loop reaps the
// process's children as they end, and may take it first.
static const char WIFI_KEY_STORED[] = "wifi key stored";

int set_wifi_key(const char *key)
{
    char text[WIFI_KEY_LEN + 1] = {};
    memcpy(text, key, strnlen(key, WIFI_KEY_LEN));
    if (!is_passphrase(text)) {
        fprintf(stderr, "%s: key refused: not 8 to %zu printable characters\n", __func__,
                WIFI_KEY_LEN);
        return -1;
    }
    char quoted[4 * WIFI_KEY_LEN + 1];
    quote_for_shell(quoted, text);
    char cmd[256];
    snprintf(cmd, sizeof(cmd),
             "uci set wireless.@wifi-iface[0].key='%s' && uci set "
             "wireless.@wifi-iface[0].encryption=psk2 && uci commit && echo %s",
             quoted, WIFI_KEY_STORED);
    char out[256];
    if (linux_exec(cmd, out, sizeof(out)) != 0)
        return -1;
    // The line echoed last, after whatever uci printed.
    size_t out_len = strlen(out);
    size_t mark_len = sizeof(WIFI_KEY_STORED) - 1;
    if (out_len < mark_len + 1 || out[out_len - 1] != '\n' ||
        strncmp(out + out_len - 1 - mark_len, WIFI_KEY_STORED, mark_len) != 0) {
        fprintf(stderr, "%s: uci did not store the key\n", __func__);
        return -1;
    }
    return 0;
}

int factory_reset(void)
{
    shell_run("rm -rf /overlay/*");
    return 0;
}

void dump_hex(const uint8_t *data, uint16_t len)
{
    fprintf(stderr, "Data: ");
    for (uint16_t i = 0; i < len; i++)
        fprintf(stderr, " %02x", data[i]);
    fprintf(stderr, "\n");
}
