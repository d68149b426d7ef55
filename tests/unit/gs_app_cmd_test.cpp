/*
 * Drives the relay's command handler with framed requests and checks the framed answer it sends
 * back to the application, along with the tool calls it makes and what it prints. Each case builds
 * a request with make_frame and passes it through answer_to. It is compared against a frame whose
 * two address fields are swapped and whose sequence number is kept. Tools are replaced through
 * fake_tool and append their calls to a log. reset_sim rewrites that log and the state file, whose
 * settings (mac_readonly, uci_readonly, essid) change how the tools answer, so cases that depend
 * on them call it first.
 */
#include "gs_fixture.h"

#include <string>

#include "app_cmd.h"

namespace {

// Status bytes of the requests: a failure keeps only the low four bits of the second.
constexpr uint8_t ST_HI = 0x5A;
constexpr uint8_t ST_LO = 0x7C;

class AppCmdTest : public GsAppTest {
protected:
    // The answer to request, handed over in a zeroed frame buffer as the relay does.
    bytes answer_to(const bytes &request)
    {
        // The request must fit in ZRLINK_MAX_LEN bytes. Bytes past it stay zero, so a short
        // request reads as zero-filled fields, which the short-key case below sees echoed back.
        bytes frame(ZRLINK_MAX_LEN, 0);
        std::copy(request.begin(), request.end(), frame.begin());
        handle_cmd_from_usb(frame.data());
        // A missing answer becomes an empty byte vector, which no expected frame equals.
        return next_app_frame().value_or(bytes{});
    }

    // A fresh state file and call log for the next case.
    void reset_sim(const std::string &state)
    {
        write_file(state_path(), state);
        write_file(log_path(), "");
    }
};

// Group 0x10 and command 0xB1 come first, and the nine-character name at offset 28 fills offsets
// 28 to 36, the last byte, leaving no terminator.
bytes version_payload()
{
    bytes v(37, 0);
    v[0] = 0x10;
    v[1] = 0xB1;
    v[4] = 11;
    v[5] = 4;
    v[8] = 0xD9;
    v[9] = 0x07;
    v[10] = 0xD9;
    v[11] = 0x07;
    const std::string name = "R09_RTM_B";
    std::copy(name.begin(), name.end(), v.begin() + 28);
    return v;
}

// Embedded zeros in text are kept, since the std::string carries its own length.
bytes with(bytes head, const std::string &text)
{
    head.insert(head.end(), text.begin(), text.end());
    return head;
}

TEST_F(AppCmdTest, AnswersWithoutDeviceData)
{
    // rm only appends its arguments to the log, so the factory reset is recorded without removing
    // anything.
    ASSERT_TRUE(fake_tool("rm", "echo \"rm $*\" >> \"$ZR_SIM_LOG\""));
    // The version answer names group 0x10 whatever group the request gives, ignores the request's
    // extra bytes and turns the request's 1 in the second field into 2. An unknown command gets an
    // empty payload with 0 there. Factory reset echoes group, command and status and drops the
    // rest.
    const struct {
        const char *name;
        bytes request;
        bytes answer;
    } cases[] = {
        {"version", make_frame({0x10, 0xB1, 0xEE, 0xEE, 0xEE, 0xEE}, 1, 7, 16, 0x0102),
         make_frame(version_payload(), 2, 16, 7, 0x0102)},
        {"version, any group", make_frame({0x77, 0xB1}, 1, 7, 16, 0x0102),
         make_frame(version_payload(), 2, 16, 7, 0x0102)},
        {"unknown", make_frame({0x10, 0x05, ST_HI, ST_LO, 1, 2, 3}, 1, 7, 16, 0x0102),
         make_frame({}, 0, 16, 7, 0x0102)},
        {"unknown, other sender", make_frame({0x10, 0x05}, 0, 9, 16, 0xBEEF),
         make_frame({}, 0, 16, 9, 0xBEEF)},
        {"factory reset", make_frame({0x10, 0x09, ST_HI, ST_LO, 0xEE}, 0, 7, 16, 3),
         make_frame({0x10, 0x09, ST_HI, ST_LO}, 0, 16, 7, 3)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(answer_to(c.request), c.answer);
    }
    // 53 is the 37-byte payload plus the 16 bytes make_frame adds around it.
    EXPECT_EQ(make_frame(version_payload(), 2, 16, 7, 0x0102).size(), 53u);
    // Only the factory reset case runs rm, and only once.
    EXPECT_EQ(log(), "rm -rf /overlay/*\n");
}

TEST_F(AppCmdTest, WritesTheFactoryMacOnlyFromTenBytes)
{
    const bytes fresh = {0x02, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4};
    const bytes stored = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    const bytes ok = {0x10, 0x06, ST_HI, ST_LO};
    // A failure clears the first status byte and puts 0x3 above 0x7C's low nibble 0xC, giving
    // 0x3C. The two-byte request has no status to keep and gets 0x30.
    const bytes failed = {0x10, 0x06, 0x00, 0x3C};
    // The answer always carries the MAC held afterwards: the fresh one when stored, the old one
    // otherwise. In "not stored" the tool is called but refuses. A nine-byte payload runs no
    // write. Twelve bytes matching the stored MAC run no write either, and get ok status with the
    // extra bytes dropped.
    const struct {
        const char *name;
        const char *state;
        bytes payload;
        bytes answer;
        bool writes;
    } cases[] = {
        {"stored", "", concat({ok, fresh}), concat({ok, fresh}), true},
        {"not stored", "mac_readonly=1\n", concat({ok, fresh}), concat({failed, stored}), true},
        {"payload of 9", "", concat({ok, {0x02, 0xA0, 0xB1, 0xC2, 0xD3}}),
         concat({failed, stored}), false},
        {"payload of 12 matching", "", concat({ok, stored, {0xEE, 0xEE}}), concat({ok, stored}),
         false},
        {"payload of 2", "", {0x10, 0x06}, concat({{0x10, 0x06, 0x00, 0x30}, stored}), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset_sim(c.state);
        // Standard output is captured only to keep the handler's printing out of the test log,
        // then thrown away.
        testing::internal::CaptureStdout();
        EXPECT_EQ(answer_to(make_frame(c.payload, 0, 7, 16, 0x0304)),
                  make_frame(c.answer, 0, 16, 7, 0x0304));
        testing::internal::GetCapturedStdout();
        // The exact command must appear once, and the next check rules out any other write_mac
        // call, such as one with a differently written address.
        EXPECT_EQ(count_of(log(), "zrupdate write_mac 02:A0:B1:C2:D3:E4\n"), c.writes ? 1u : 0u);
        EXPECT_EQ(count_of(log(), "write_mac"), c.writes ? 1u : 0u);
    }
}

TEST_F(AppCmdTest, ReadsTheFactoryMac)
{
    // "found" runs with no zrupdate replaced yet. The second case installs one that prints no MAC
    // line, which yields status 0x00, 0xAC and a zeroed MAC. Both answers end with 1.
    const struct {
        const char *name;
        const char *tool_output;
        bytes answer;
    } cases[] = {
        {"found", nullptr, {0x10, 0x08, ST_HI, ST_LO, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 1}},
        {"no MAC line", "art size 65536", {0x10, 0x08, 0x00, 0xAC, 0, 0, 0, 0, 0, 0, 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.tool_output) {
            ASSERT_TRUE(fake_tool("zrupdate", std::string("echo '") + c.tool_output + "'"));
        }
        testing::internal::CaptureStdout();
        // The seven 0xEE bytes after the status are not echoed; the answer carries the MAC from
        // the tool instead.
        EXPECT_EQ(answer_to(make_frame({0x10, 0x08, ST_HI, ST_LO, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,
                                        0xEE, 0xEE},
                                       0, 7, 16, 5)),
                  make_frame(c.answer, 0, 16, 7, 5));
        testing::internal::GetCapturedStdout();
    }
}

TEST_F(AppCmdTest, StoresTheKeyAndAnswersTheSsidSuffix)
{
    // The six 0xEE bytes sit where the answer puts the six-character SSID suffix, and the bytes
    // after them are the key.
    const bytes head = {0x10, 0x0B, ST_HI, ST_LO, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    const bytes answered = {0x10, 0x0B, ST_HI, ST_LO, 'a', '1', 'b', '2', 'c', '3'};
    const bytes no_suffix = {0x10, 0x0B, ST_HI, ST_LO, 0, 0, 0, 0, 0, 0};
    const std::string stored_tail =
        "uci set wireless.@wifi-iface[0].encryption=psk2\nuci commit\niwconfig ath0\n";
    // Explicit lengths keep the embedded zeros in these strings.
    const std::string key_with_zero("abc\0xyz\0\0\0", 10);
    const std::string eight_then_zero("abcdefgh\0\0", 10);
    // Quotes, dollar, backtick, backslash, space, semicolon, parenthesis and bang: the log shows
    // each reaches uci as written.
    const std::string every_kind = "a'$`\\\" ;(!";
    // A refused key keeps the layout; only the status says so.
    const bytes failed = {0x10, 0x0B, 0, 0xB0 | (ST_LO & 0x0F), 'a', '1', 'b', '2', 'c', '3'};
    // A key ends at its first zero: eight characters then zeros are stored as abcdefgh, while
    // three are refused. Refused keys never reach uci commit, but every case runs iwconfig ath0.
    // The two-byte request's answer pads the key field to ten with zeros from the zeroed frame
    // buffer. With no suffix in the ESSID, the answer's six suffix bytes are zero and only a
    // newline is printed.
    const struct {
        const char *name;
        const char *state;
        bytes request;
        bytes answer;
        std::string log;
        std::string out;
    } cases[] = {
        {"ten characters", "", with(head, "0123456789"), with(answered, "0123456789"),
         "uci set wireless.@wifi-iface[0].key=0123456789\n" + stored_tail,
         "ssid a1b2c3 \na1b2c30123456789\n"},
        {"every kind of printable character", "", with(head, every_kind),
         with(answered, every_kind),
         "uci set wireless.@wifi-iface[0].key=" + every_kind + "\n" + stored_tail,
         "ssid a1b2c3 \na1b2c3" + every_kind + "\n"},
        {"eight, then a zero", "", with(head, eight_then_zero), with(answered, eight_then_zero),
         "uci set wireless.@wifi-iface[0].key=abcdefgh\n" + stored_tail,
         "ssid a1b2c3 \na1b2c3abcdefgh\n"},
        {"too short: ends at a zero", "", with(head, key_with_zero), with(failed, key_with_zero),
         "iwconfig ath0\n", "ssid a1b2c3 \na1b2c3abc\n"},
        {"too short: short request", "", with(head, "ab"),
         with(failed, std::string("ab\0\0\0\0\0\0\0\0", 10)), "iwconfig ath0\n",
         "ssid a1b2c3 \na1b2c3ab\n"},
        {"not printable", "", with(head, "abc\tdefghi"), with(failed, "abc\tdefghi"),
         "iwconfig ath0\n", "ssid a1b2c3 \na1b2c3abc\tdefghi\n"},
        {"refused by uci", "uci_readonly=1\n", with(head, "0123456789"),
         with(failed, "0123456789"),
         "uci set wireless.@wifi-iface[0].key=0123456789\niwconfig ath0\n",
         "ssid a1b2c3 \na1b2c30123456789\n"},
        {"no suffix in the name", "essid=Other_net\n", with(head, "0123456789"),
         with(no_suffix, "0123456789"),
         "uci set wireless.@wifi-iface[0].key=0123456789\n" + stored_tail, "\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset_sim(c.state);
        testing::internal::CaptureStdout();
        bytes answer = answer_to(make_frame(c.request, 0, 7, 16, 0x0A0B));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        EXPECT_EQ(answer, make_frame(c.answer, 0, 16, 7, 0x0A0B));
        EXPECT_EQ(log(), c.log);
    }
}

TEST_F(AppCmdTest, RadioTestRunsAfterTheAnswerHasLeft)
{
    // The tool announces itself on the application's port, so the order of
    // arrival there shows what happened first.
    ASSERT_TRUE(fake_tool("tx99tool", "echo \"tx99tool $*\" >> \"$ZR_SIM_LOG\"\n"
                                      "bash -c 'printf tx99tool > /dev/udp/127.0.0.1/9000'"));
    // sleep only logs, so the six-second wait between start and stop costs no time.
    ASSERT_TRUE(fake_tool("sleep", "echo \"sleep $*\" >> \"$ZR_SIM_LOG\""));
    testing::internal::CaptureStdout();
    // Channel 149 and txchain 3 come from the request's fifth and sixth bytes, power 24 is not
    // taken from the request, and the trailing 0xEE is ignored.
    EXPECT_EQ(answer_to(make_frame({0x10, 0x0C, ST_HI, ST_LO, 149, 3, 0xEE}, 0, 7, 16, 0x0708)),
              make_frame({0x10, 0x0C, ST_HI, ST_LO}, 0, 16, 7, 0x0708));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "channel 149\n");
    const std::string marker = "tx99tool";
    // answer_to already took the answer as the first frame on that port, so the marker arriving
    // next shows the tool ran after the answer was sent.
    EXPECT_EQ(recv_datagram(app), bytes(marker.begin(), marker.end()));
    EXPECT_EQ(log(), "tx99tool wifi0 stop\n"
                     "tx99tool wifi0 set freq 149 bandwidth 0 htext 0\n"
                     "tx99tool wifi0 set pwr 24\n"
                     "tx99tool wifi0 set txchain 3\n"
                     "tx99tool wifi0 start\n"
                     "sleep 6\n"
                     "tx99tool wifi0 stop\n");
}

} // namespace
