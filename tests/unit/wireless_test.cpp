/*
 * Exercises the wireless helpers against the simulated tools of the SimToolsTest fixture. The
 * WirelessSim tests write key=value lines to the fixture's state file or replace a tool with a
 * shell snippet. They then compare return values, printed text and the log of commands run.
 * Channel lookups run in a forked child through in_child, because the channel cache lasts as long
 * as the process. The StatusFile tests instead feed real files from a fresh temporary directory to
 * the status-file parsers.
 */
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "wireless.h"
#include "sim_tools.h"

using WirelessSim = SimToolsTest;

namespace {

// Counts lines of text that equal line in full. getline drops each newline, so line is given
// without one, and a line that merely contains it does not count.
size_t count_lines(const std::string &text, const std::string &line)
{
    size_t count = 0;
    std::istringstream in(text);
    for (std::string got; std::getline(in, got);)
        count += got == line;
    return count;
}

// The channel cache lives for the whole process: each scenario runs in a child of its own,
// which starts with an empty cache and sends back what the calls returned.
std::vector<int> in_child(const std::function<std::vector<int>()> &scenario)
{
    int fds[2];
    // On pipe failure the empty result makes the caller's comparison fail rather than running the
    // scenario in this process.
    if (pipe(fds) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::vector<int> results = scenario();
        // The child sends the raw ints back. _exit skips the atexit handlers and stdio flushing of
        // the child's copy of the test process. The exit status says whether the whole vector was
        // written.
        ssize_t sent = write(fds[1], results.data(), results.size() * sizeof(int));
        _exit(sent == static_cast<ssize_t>(results.size() * sizeof(int)) ? 0 : 1);
    }
    // The parent must close its write end, or read would never see end of file after the child
    // exits.
    close(fds[1]);
    std::vector<int> results;
    int value;
    // Reads whole ints until end of file; a trailing partial int is dropped.
    while (read(fds[0], &value, sizeof(value)) == sizeof(value))
        results.push_back(value);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child that crashed or wrote only part of its results yields an empty vector.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    return results;
}

TEST_F(WirelessSim, ChannelIsCachedOnlyWhenFound)
{
    struct {
        const char *first_state;
        const char *second_state;
        int first;
        int second;
        size_t iwconfig_runs;
    } cases[] = {
        {"freq=5.745\n", "freq=5.825\n", 149, 149, 1},
        {"freq=5.765\n", "freq=5.825\n", 153, 153, 1},
        {"freq=5.785\n", "freq=5.825\n", 157, 157, 1},
        {"freq=5.805\n", "freq=5.745\n", 161, 161, 1},
        {"freq=5.825\n", "freq=5.745\n", 165, 165, 1},
        {"freq=5.180\n", "freq=5.785\n", 0, 157, 2},
        {"freq=5.8\n", "freq=5.785\n", 0, 157, 2},
        {"associated=0\nfreq=5.745\n", "freq=5.825\n", 0, 165, 2},
    };
    // A non-zero first channel is cached: the second call returns it although the state changed,
    // and iwconfig runs once. A first result of 0 caches nothing, so iwconfig runs again and the
    // new channel comes back. The cases giving 0 are 5.180, a frequency written as 5.8, and
    // associated=0.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first_state);
        // The log is removed so count_lines sees only this case's runs.
        std::filesystem::remove(log_path());
        write_file(state_path(), c.first_state);
        std::vector<int> got = in_child([&] {
            int first = wireless_get_channel();
            // The state changes inside the child, between two calls of the same process and so the
            // same cache.
            write_file(state_path(), c.second_state);
            return std::vector<int>{first, wireless_get_channel()};
        });
        EXPECT_EQ(got, std::vector<int>({c.first, c.second}));
        EXPECT_EQ(count_lines(read_file(log_path()), "iwconfig ath0"), c.iwconfig_runs);
    }
}

TEST_F(WirelessSim, FrequencyCutByTheEndOfTheOutput)
{
    // "Frequency:" ends three characters before the 255 bytes that are read.
    ASSERT_TRUE(fake_tool("iwconfig", "printf 'Mode GHz %0233dFrequency:5.805\\n' 0"));
    EXPECT_EQ(in_child([] { return std::vector<int>{wireless_get_channel()}; }),
              std::vector<int>({0}));
}

TEST_F(WirelessSim, TxPowerOtherThan15)
{
    struct {
        const char *txpower;
        int result;
    } cases[] = {{"15", 0}, {"24", 1}, {"5", 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.txpower);
        write_file(state_path(), std::string("txpower=") + c.txpower + "\n");
        EXPECT_EQ(wireless_txpower_not_15(), c.result);
    }
}

TEST_F(WirelessSim, SsidSuffix)
{
    using Suffix = std::array<uint8_t, 6>;
    struct {
        const char *essid;
        Suffix suffix;
        std::string printed;
    } cases[] = {
        {"Drone_a1b2c3", {'a', '1', 'b', '2', 'c', '3'}, "ssid a1b2c3 \n"},
        {"HomeNet", {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.essid);
        write_file(state_path(), std::string("essid=") + c.essid + "\n");
        Suffix suffix;
        // Prefilled with 0xEE so untouched bytes show. An ESSID like HomeNet leaves all six,
        // prints nothing, and still returns 0.
        suffix.fill(0xEE);
        testing::internal::CaptureStdout();
        EXPECT_EQ(wireless_get_ssid_suffix(suffix.data()), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(suffix, c.suffix);
    }
}

TEST_F(WirelessSim, SsidSuffixCutByTheEndOfTheOutput)
{
    // "Drone_" ends two characters before the 255 bytes that are read.
    ASSERT_TRUE(fake_tool("iwconfig", "printf '%0247dDrone_abcdef\\n' 0"));
    std::array<uint8_t, 6> suffix;
    suffix.fill(0xEE);
    testing::internal::CaptureStdout();
    EXPECT_EQ(wireless_get_ssid_suffix(suffix.data()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ssid ab \n");
    EXPECT_EQ(suffix, (std::array<uint8_t, 6>{'a', 'b', 0, 0, 0, 0}));
}

TEST_F(WirelessSim, Tx99TestCommand)
{
    // The six seconds of the test are not waited for here.
    ASSERT_TRUE(fake_tool("sleep", "echo \"sleep $*\" >> \"$ZR_SIM_LOG\""));
    EXPECT_EQ(wireless_tx99_test(165, 7), 0);
    EXPECT_EQ(read_file(log_path()), "tx99tool wifi0 stop\n"
                                     "tx99tool wifi0 set freq 165 bandwidth 0 htext 0\n"
                                     "tx99tool wifi0 set pwr 24\n"
                                     "tx99tool wifi0 set txchain 7\n"
                                     "tx99tool wifi0 start\n"
                                     "sleep 6\n"
                                     "tx99tool wifi0 stop\n");
}

class StatusFile : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX in place, so the template must be a writable array.
        char dir[] = "/tmp/zr-status-test.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override
    {
        // dir_ stays empty when SetUp's assertion failed, and then nothing is removed.
        if (!dir_.empty())
            std::filesystem::remove_all(dir_);
    }
    std::string file_with(const std::string &text)
    {
        // Every call rewrites the same file, so each case replaces the previous one.
        std::string path = dir_ + "/status";
        write_file(path, text);
        return path;
    }
    std::string missing() const { return dir_ + "/missing"; }

    std::string dir_;
};

TEST_F(StatusFile, StaRssi)
{
    struct {
        std::string text;
        int rssi;
    } cases[] = {
        {"0\n", 0},       {"1\n", 1},          {"45\n", 45},       {"99", 99},
        {"100\n", 0},     {"-5\n", 0},         {"garbage\n", 0},   {"", 0},
        {"  45\n", 45},   {"45dBm", 45},       {std::string(40, '4'), 0},
        {"99999999999999999999\n", 0},
    };
    // Accepted values run from 0 to 99, with leading spaces and trailing text allowed. Each of
    // these gives 0: 100, a negative, text, an empty file, a 40-digit run, an overflowing number
    // or a missing file.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(wireless_get_sta_rssi_from(file_with(c.text).c_str()), c.rssi);
    }
    EXPECT_EQ(wireless_get_sta_rssi_from(missing().c_str()), 0);
}

TEST_F(StatusFile, LinkLevel)
{
    const std::string head =
        "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
        " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n";
    const std::string wifi0 = " wifi0: 0000    0.  -95.  -95.        0      0      0      0      0        0\n";
    struct {
        const char *name;
        std::string text;
        int level;
    } cases[] = {
        {"level", head + wifi0 + "  ath0: 0000   45.  -50.  -95.        0      0      0      0\n", 45},
        {"level without a dot: link quality", head + "  ath0: 0000   45  -50  -95   0\n", 140},
        {"at the line start", "ath0: 0000 70. -40. -95.\n", 55},
        {"first ath0 line", head + " ath0: 0000 1. -60. -95.\n ath0: 0000 1. -20. -95.\n", 35},
        {"no ath0 line", head + wifi0, 0},
        {"other interface", head + " ath01: 0000 45. -50. -95.\n", 0},
        {"empty", "", 0},
        // The tail of an over-long line is no line of its own.
        {"tail of a long line", std::string(254, 'x') + "ath0: 0000 10. -20. -95.\n", 0},
        {"long ath0 line", " ath0: 0000   45.  -50." + std::string(400, ' ') + "-95.\n", 45},
        {"huge level", " ath0: 0000 45. 99999999999999999999. -95.\n", INT_MAX},
    };
    // In each dotted case the expected value is the level field plus 95, e.g. -50 gives 45 and -40
    // gives 55. Only the first ath0 line counts, ath01 does not match, and an overflowing level
    // saturates at INT_MAX.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wireless_get_link_level_from(file_with(c.text).c_str()), c.level);
    }
    // A missing file gives -1, which tells it apart from a readable file without an ath0 line,
    // which gives 0.
    EXPECT_EQ(wireless_get_link_level_from(missing().c_str()), -1);
}

} // namespace
