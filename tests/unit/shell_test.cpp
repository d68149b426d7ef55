/*
 * Tests the helpers from shell.h: MAC text parsing, the argument checks and output buffer of
 * linux_exec, dump_hex, reading and writing the factory MAC through zrupdate, setting the wifi key
 * through uci, and factory_reset. The ShellSim tests run on SimToolsTest, where fake_tool installs
 * scripted tools, a state file at state_path() drives what the scripts answer, and log() returns
 * the commands they logged. Stdout and stderr are captured so exact output can be compared, and
 * each case clears the log when several cases share one test.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <glob.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "shell.h"
#include "sim_tools.h"

using Mac = std::array<uint8_t, 6>;

using ShellSim = SimToolsTest;

namespace {

// mac is the first six bytes after the call. For failing cases it records what the parser had
// already written.
struct MacCase {
    const char *text;
    int result;
    Mac mac;
};

TEST(ParseMacAddr, TextsAndBound)
{
    const Mac plain = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    // A trailing space is accepted but a trailing newline is not. "00:11:22" succeeds and leaves
    // the last three bytes zero rather than 0xEE. "5G" fails after already storing 0x05 in the
    // sixth byte.
    const MacCase cases[] = {
        {"00-11-22-33-44-55", 0, plain},
        {"00:11:22:33:44:55", 0, plain},
        {"0011.2233.4455", 0, plain},
        {"  00 11 22 33 44 55", 0, plain},
        {"00:11:22:33:44:55 ", 0, plain},
        {"a:b:c:d:e:f", 0, {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f}},
        {"aB:Cd:eF:01:23:45", 0, {0xab, 0xcd, 0xef, 0x01, 0x23, 0x45}},
        {"00:11:22", 0, {0x00, 0x11, 0x22, 0, 0, 0}},
        {"00:11:22:33:44:5G", -1, {0x00, 0x11, 0x22, 0x33, 0x44, 0x05}},
        {"00:11:22:33:44:55\n", -1, plain},
        {"00:11:22:33:44:55:66", -1, plain},
        {"001122334455667788", -1, plain},
        {"0:1:2:3:4:5:6:7:8:9", -1, {0, 1, 2, 3, 4, 5}},
    };
    for (const MacCase &c : cases) {
        SCOPED_TRACE(c.text);
        // Eight bytes filled with 0xEE: bytes 6 and 7 show the parser never writes past six.
        std::array<uint8_t, 8> out;
        out.fill(0xEE);
        EXPECT_EQ(parse_mac_addr(out.data(), c.text), c.result);
        EXPECT_EQ(Mac({out[0], out[1], out[2], out[3], out[4], out[5]}), c.mac);
        EXPECT_EQ(out[6], 0xEE);
        EXPECT_EQ(out[7], 0xEE);
    }
}

TEST(LinuxExec, RefusesUnusableArguments)
{
    char out[8];
    struct {
        const char *cmd;
        char *out;
        size_t size;
    } cases[] = {{"true", out, 1}, {"true", out, 0}, {nullptr, out, sizeof(out)}, {"true", nullptr, 8}};
    for (const auto &c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(linux_exec(c.cmd, c.out, c.size), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "linux_exec: linux_exec params error!\n");
    }
}

TEST(LinuxExec, OutputIsClearedCutAndTerminated)
{
    struct {
        const char *cmd;
        size_t size;
        std::string expected;
    } cases[] = {
        {"printf ab", 8, std::string("ab\0\0\0\0\0\0", 8)},
        {"printf abcdef", 4, std::string("abc\0xxxx", 8)},
        {"printf abcdefg", 8, std::string("abcdefg\0", 8)},
        // Far more than a pipe holds: the reader stops and the writer must not hang it.
        {"yes | head -c 200000", 8, std::string("y\ny\ny\ny\0", 8)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmd);
        char out[8];
        // Filled with 'x' so that bytes beyond size can be seen untouched.
        memset(out, 'x', sizeof(out));
        EXPECT_EQ(linux_exec(c.cmd, out, c.size), 0);
        EXPECT_EQ(std::string(out, sizeof(out)), c.expected);
    }
}

TEST(DumpHex, PrintsEachByte)
{
    struct {
        std::vector<uint8_t> data;
        std::string expected;
    } cases[] = {
        {{}, "Data: \n"},
        {{0x00, 0xab, 0x10, 0xff}, "Data:  00 ab 10 ff\n"},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStderr();
        dump_hex(c.data.data(), static_cast<uint16_t>(c.data.size()));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected);
    }
}

TEST_F(ShellSim, ReadFactoryMacFromTool)
{
    // The script reports this MAC. read_factory_mac prints it in upper case, followed by an extra
    // blank line.
    write_file(state_path(), "mac=ab:cd:ef:01:23:45\n");
    Mac mac;
    mac.fill(0xEE);
    testing::internal::CaptureStdout();
    EXPECT_EQ(read_factory_mac(mac.data()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "mac  AB:CD:EF:01:23:45\n\n");
    EXPECT_EQ(mac, Mac({0xab, 0xcd, 0xef, 0x01, 0x23, 0x45}));
    EXPECT_EQ(log(), "zrupdate read_mac\n");
}

TEST_F(ShellSim, ReadFactoryMacFromOddOutput)
{
    struct {
        const char *name;
        const char *script;
        int result;
        Mac mac;
    } cases[] = {
        {"no MAC line", "echo 'Open art error!'", -1, {0, 0, 0, 0, 0, 0}},
        {"no space", "echo MAC:00:11:22:33:44:55", -1, {0, 0, 0, 0, 0, 0}},
        // The space sits five bytes before the end of the 256-byte read: the address is cut.
        {"space at the end of the read", "printf 'MAC:%0246d AB:CD:EF:01:23:45\\n' 0", 0,
         {0xab, 0x0c, 0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(fake_tool("zrupdate", c.script));
        Mac mac;
        mac.fill(0xEE);
        testing::internal::CaptureStdout();
        EXPECT_EQ(read_factory_mac(mac.data()), c.result);
        testing::internal::GetCapturedStdout();
        // On failure the buffer is zeroed rather than left at 0xEE.
        EXPECT_EQ(mac, c.mac);
    }
}

TEST_F(ShellSim, WriteFactoryMacJudgesByReadBack)
{
    const Mac wanted = {0xab, 0xcd, 0xef, 0x01, 0x23, 0x45};
    const Mac preset = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    struct {
        const char *name;
        const char *state;
        int len;
        int result;
        Mac after;
        const char *log;
    } cases[] = {
        {"stored", "", 6, 0, wanted,
         "zrupdate write_mac AB:CD:EF:01:23:45\nzrupdate read_mac\n"},
        {"read-only", "mac_readonly=1\n", 6, -1, preset,
         "zrupdate write_mac AB:CD:EF:01:23:45\nzrupdate read_mac\n"},
        {"short length reads only", "", 5, -1, preset, "zrupdate read_mac\n"},
        {"long length reads only", "mac=AB:CD:EF:01:23:45\n", 10, 0, wanted,
         "zrupdate read_mac\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(state_path(), c.state);
        // Clearing the log per case means each log check sees only that case's calls.
        std::filesystem::remove(dir_ + "/log");
        Mac mac = wanted;
        testing::internal::CaptureStdout();
        EXPECT_EQ(write_factory_mac(mac.data(), c.len), c.result);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(mac, c.after);
        EXPECT_EQ(log(), c.log);
    }
}

// Every printable character reaches uci as it was typed: the shell's quoting
// and expansion characters are the passphrase's own, never the shell's.
TEST_F(ShellSim, SetWifiKeyPassesEveryPrintableKeyLiterally)
{
    // Keys are cut to ten bytes, so "a';reboot;'" (eleven bytes) loses its closing quote, and the
    // quote then reaches uci as part of the key.
    struct {
        const char *key;
        const char *stored;
    } cases[] = {
        {"abc12345", "abc12345"},
        {"0123456789ABC", "0123456789"},
        // Beyond the tenth byte nothing reaches the command.
        {"0123456789'", "0123456789"},
        {"my key 1", "my key 1"},
        {"p;a|s&s(w)", "p;a|s&s(w)"},
        {"*.?~#!<>", "*.?~#!<>"},
        {"it's \"ok\"", "it's \"ok\""},
        {"'''''''''", "'''''''''"},
        {"a';reboot;'", "a';reboot;"},
        {"$(reboot)!", "$(reboot)!"},
        {"`reboot`;x", "`reboot`;x"},
        {"back\\slash", "back\\slash"},
        {"~!@#$%^&*(", "~!@#$%^&*("},
        {")_+{}|:<>?", ")_+{}|:<>?"},
        {"-=[]\\;,./ ", "-=[]\\;,./ "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        std::filesystem::remove(dir_ + "/log");
        testing::internal::CaptureStderr();
        EXPECT_EQ(set_wifi_key(c.key), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        // The log and the state file both hold the literal key, followed by psk2 encryption and a
        // commit.
        EXPECT_EQ(log(), std::string("uci set wireless.@wifi-iface[0].key=") + c.stored +
                             "\nuci set wireless.@wifi-iface[0].encryption=psk2\nuci commit\n");
        EXPECT_NE(read_file(state_path()).find(std::string("uci.wireless.@wifi-iface[0].key=") +
                                               c.stored + "\n"),
                  std::string::npos);
    }
}

TEST_F(ShellSim, SetWifiKeyRefusesWhatIsNoPassphraseWithoutRunningAnything)
{
    // Refused: empty keys, keys shorter than eight bytes, control bytes (newline, tab, 0x01, 0x7f)
    // and non-ASCII bytes. The split literals keep "\x01" and "\x7f" from absorbing the digits
    // after them.
    const char *keys[] = {
        "", "'", "short", "1234567", "a\nreboot", "abcd\tefgh", "\x01" "2345678",
        "caf\xc3\xa9" "abcd", "\x7f" "2345678",
    };
    for (const char *key : keys) {
        SCOPED_TRACE(key);
        testing::internal::CaptureStderr();
        EXPECT_EQ(set_wifi_key(key), -1);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("set_wifi_key: key refused"),
                  std::string::npos);
    }
    // The log is still empty after every refused key, so none of them ran a command.
    EXPECT_EQ(log(), "");
}

TEST_F(ShellSim, SetWifiKeyReportsAKeyUciRefused)
{
    // With uci refusing, set_wifi_key stops after the first set: no encryption or commit call, and
    // nothing stored.
    write_file(state_path(), "uci_readonly=1\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(set_wifi_key("abc12345"), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("set_wifi_key: uci did not store the key"), std::string::npos) << err;
    EXPECT_EQ(log(), "uci set wireless.@wifi-iface[0].key=abc12345\n");
    EXPECT_EQ(read_file(state_path()).find("uci.wireless"), std::string::npos);
}

TEST_F(ShellSim, FactoryResetRemovesTheOverlay)
{
    std::string record = dir_ + "/rm.args";
    ASSERT_TRUE(fake_tool("rm", "for arg in \"$@\"; do printf '%s\\n' \"$arg\"; done >> " + record));
    EXPECT_EQ(factory_reset(), 0);

    // The shell expands the pattern before rm sees it.
    std::string expected = "-rf\n";
    // The expected list is built by globbing the same pattern. GLOB_NOCHECK yields the pattern
    // itself when nothing matches, which is also what the shell passes on in that case.
    glob_t found;
    ASSERT_EQ(glob("/overlay/*", GLOB_NOCHECK, nullptr, &found), 0);
    for (size_t i = 0; i < found.gl_pathc; i++)
        expected += std::string(found.gl_pathv[i]) + "\n";
    globfree(&found);
    EXPECT_EQ(read_file(record), expected);
}

} // namespace
