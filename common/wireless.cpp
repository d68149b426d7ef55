/*
 * Reports the WiFi link's state by running iwconfig through linux_exec and picking fields out of
 * its text, or by reading a sysfs attribute and /proc/net/wireless; the test transmission goes
 * through shell_run. The calls are independent except for the channel, which is kept in an atomic
 * once found so that later calls skip the command.
 */
#include "wireless.h"

#include <atomic>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "shell.h"

static const char STA_RSSI_PATH[] = "/sys/class/net/wifi0/sta_rssi";
static const char WIRELESS_STATS_PATH[] = "/proc/net/wireless";
static const char FREQUENCY_MARK[] = "Frequency:";
static const char TXPOWER_MARK[] = "Tx-Power=";
static const char SSID_MARK[] = "Drone_";
static const char IFACE_MARK[] = "ath0:";
static constexpr size_t SSID_SUFFIX_LEN = 6;
// A frequency in GHz as iwconfig prints it, "5.745".
static constexpr size_t FREQUENCY_TEXT_LEN = 5;
static constexpr size_t STA_RSSI_TEXT_LEN = 32;
static constexpr size_t STATS_LINE_LEN = 254;
// Added to the parsed level: a level of -50 gives 45.
static constexpr int LEVEL_OFFSET = 95;

struct channel_freq {
    char mhz[5];
    int channel;
};

static const channel_freq CHANNEL_TABLE[] = {
    {"5745", 149}, {"5765", 153}, {"5785", 157}, {"5805", 161}, {"5825", 165},
};

// Read by the heartbeat and the command paths of different threads.
static std::atomic<int> channel_cache{0};

// The channel is passed to tx99tool as its freq value; the result is 0 whatever the commands do.
int wireless_tx99_test(uint8_t channel, uint8_t chainmask)
{
    char cmd[256];
    snprintf(cmd, sizeof(cmd),
             "tx99tool wifi0 stop;tx99tool wifi0 set freq %d bandwidth 0 htext 0 && tx99tool "
             "wifi0 set pwr 24 && tx99tool wifi0 set txchain %d && tx99tool wifi0 start;sleep "
             "6;tx99tool wifi0 stop;",
             channel, chainmask);
    shell_run(cmd);
    return 0;
}

// The digits around the dot are joined: "5.745" becomes "5745", which gives channel 149; a
// frequency not in the table, or text shorter than five characters, gives 0.
static int channel_of_frequency(const char *ghz)
{
    if (strnlen(ghz, FREQUENCY_TEXT_LEN) < FREQUENCY_TEXT_LEN)
        return 0;
    const char mhz[5] = {ghz[0], ghz[2], ghz[3], ghz[4], '\0'};
    for (const channel_freq &entry : CHANNEL_TABLE) {
        if (strcmp(entry.mhz, mhz) == 0)
            return entry.channel;
    }
    return 0;
}

int wireless_get_channel(void)
{
    int cached = channel_cache.load(std::memory_order_relaxed);
    // The initial 0, and a 0 stored after an unknown frequency, fall outside this range, so
    // iwconfig runs again on the next call.
    if (cached >= 1 && cached <= 199)
        return cached;
    char out[256] = {};
    linux_exec("iwconfig ath0 | grep Mode", out, sizeof(out));
    // Returned without touching the cache, so a later association is still looked up.
    if (strstr(out, "Not-Associated"))
        return 0;
    const char *frequency = strstr(out, FREQUENCY_MARK);
    if (!frequency || !strstr(out, "GHz"))
        return cached;
    int channel = channel_of_frequency(frequency + strlen(FREQUENCY_MARK));
    channel_cache.store(channel, std::memory_order_relaxed);
    return channel;
}

int wireless_txpower_not_15(void)
{
    char out[256] = {};
    linux_exec("iwconfig ath0 | grep Power", out, sizeof(out));
    const char *power = strstr(out, TXPOWER_MARK);
    if (!power || !strstr(out, "dBm"))
        return 0;
    // Only the first two characters are compared: 1 unless the power text starts with "15".
    return strncmp(power + strlen(TXPOWER_MARK), "15", 2) != 0;
}

int wireless_get_ssid_suffix(uint8_t suffix[6])
{
    char out[256] = {};
    linux_exec("iwconfig ath0 | grep Drone_", out, sizeof(out));
    const char *name = strstr(out, SSID_MARK);
    // suffix stays untouched here, yet the result is 0 as on success.
    if (!name)
        return 0;
    const char *behind = name + strlen(SSID_MARK);
    char text[SSID_SUFFIX_LEN + 1] = {};
    // The zero-filled text pads a shorter suffix: "AB12" fills suffix with 'A', 'B', '1', '2', 0,
    // 0.
    memcpy(text, behind, strnlen(behind, SSID_SUFFIX_LEN));
    printf("ssid %s \n", text);
    memcpy(suffix, text, SSID_SUFFIX_LEN);
    return 0;
}

int wireless_get_sta_rssi(void)
{
    return wireless_get_sta_rssi_from(STA_RSSI_PATH);
}

int wireless_get_sta_rssi_from(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[STA_RSSI_TEXT_LEN + 1] = {};
    ssize_t got = read(fd, text, STA_RSSI_TEXT_LEN);
    close(fd);
    if (got <= 0)
        return 0;
    long rssi = strtol(text, nullptr, 10);
    // Anything outside 1-99, including text without digits, reads as 0.
    return rssi >= 1 && rssi <= 99 ? static_cast<int>(rssi) : 0;
}

// The rest of a longer line is skipped, so that its tail never passes for a line of its own.
static bool read_stats_line(FILE *file, char *line, size_t size)
{
    if (!fgets(line, static_cast<int>(size), file))
        return false;
    // No newline means the buffer filled before the line ended, or the file's last line lacks one.
    if (!strchr(line, '\n')) {
        int c;
        do
            c = fgetc(file);
        while (c != EOF && c != '\n');
    }
    return true;
}

// Like a scanf conversion: a field without digits leaves the value as it was. Clamped so
// that adding the level offset cannot overflow, whatever the file holds.
static void read_stats_field(const char *field, int base, int *value)
{
    char *end = nullptr;
    long long number = strtoll(field, &end, base);
    if (end == field)
        return;
    if (number > INT_MAX - LEVEL_OFFSET)
        number = INT_MAX - LEVEL_OFFSET;
    if (number < INT_MIN)
        number = INT_MIN;
    *value = static_cast<int>(number);
}

// Fields: status (hex), link quality, level; the level counts only in its "-50." form.
static int level_of_stats(char *fields)
{
    int value = 0;
    char *save = nullptr;
    const char *status = strtok_r(fields, " ", &save);
    if (!status)
        return value;
    read_stats_field(status, 16, &value);
    const char *quality = strtok_r(nullptr, " ", &save);
    if (!quality)
        return value;
    read_stats_field(quality, 10, &value);
    const char *level = strtok_r(nullptr, " ", &save);
    // Each field read overwrites value, so a level without a dot leaves the quality in place:
    // quality 70 gives 165 once the offset is added.
    if (level && strchr(level, '.'))
        read_stats_field(level, 10, &value);
    return value;
}

int wireless_get_link_level(void)
{
    return wireless_get_link_level_from(WIRELESS_STATS_PATH);
}

int wireless_get_link_level_from(const char *path)
{
    // The "e" mode opens the file close-on-exec; -1 means it could not be opened, and 0 that no
    // ath0 line was found.
    FILE *file = fopen(path, "re");
    if (!file)
        return -1;
    char line[STATS_LINE_LEN + 1];
    int result = 0;
    while (read_stats_line(file, line, sizeof(line))) {
        char *text = line;
        // Leading spaces are skipped because the interface names in the file may be padded.
        while (isspace(static_cast<unsigned char>(*text)))
            text++;
        if (strncmp(text, IFACE_MARK, strlen(IFACE_MARK)) == 0) {
            result = level_of_stats(text + strlen(IFACE_MARK)) + LEVEL_OFFSET;
            break;
        }
    }
    fclose(file);
    return result;
}
