/*
 * Checks the RC firmware update dialogue in two ways. A table test feeds single answers to
 * handle_rc_update_reply and reads rc_update_state. The fixture runs rc_update_loop on its own
 * thread, reads each request the loop writes to board_master, and hands answers back through the
 * same handler. The loop and the tests share g_rc_update, rc_update_state and rc_update_seq, so
 * each test saves or resets them, and stop_loop must join the thread before they are restored.
 * Requests and answers come from the same frame helpers, so the loop's writes are compared byte
 * for byte with what request builds.
 */
#include "gs_fixture.h"

#include <chrono>
#include <sys/mount.h>
#include <thread>

#include "bus.h"
#include "byteorder.h"
#include "rc_uart.h"
#include "rc_update.h"

namespace {

constexpr char PACKAGE_PATH[] = "/tmp/package.bin";
constexpr uint8_t GROUP = 0x10;
constexpr uint16_t BLOCK = 480;

// Answers and requests carry the same group/msgid payload and differ only in the three numbers
// make_frame gets, so each helper must be used in its own direction.
bytes answer(uint8_t msgid, uint16_t seq, const bytes &rest = {0, 0})
{
    return make_frame(concat({{GROUP, msgid}, rest}), 2, 13, 16, seq);
}

bytes request(uint8_t msgid, uint16_t seq, const bytes &rest = {0, 0})
{
    return make_frame(concat({{GROUP, msgid}, rest}), 1, 16, 13, seq);
}

// The msgid is the byte after the group byte that follows the header. Frames too short to hold it
// give 0.
uint8_t msgid_of(const bytes &frame)
{
    return frame.size() > ZRLINK_HEAD_LEN + 1 ? frame[ZRLINK_HEAD_LEN + 1] : 0;
}

struct ReplyCase {
    const char *name;
    bytes frame;
    uint8_t next_state;
};

// Answers move the dialogue from wherever it stands; 10 is "waiting".
TEST(RcUpdateReply, NextStateFromAnswer)
{
    // Each case starts from state 10, so any other expected value means the answer advanced the
    // dialogue. rc_update_seq is set to 3 below, which is why 0xC6 with seq 3 is accepted and seq
    // 2 is not.
    const ReplyCase cases[] = {
        {"version", answer(0xB1, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34}), 1},
        {"version without its bytes", answer(0xB1, 0, {}), 1},
        {"first step at 30", answer(0xC2, 0, {0, 0, 30}), 10},
        {"first step at 31", answer(0xC2, 0, {0, 0, 31}), 2},
        {"first step without byte 4", answer(0xC2, 0), 10},
        {"second step", answer(0xC3, 0), 4},
        {"second step, other msgid", answer(0xC4, 0), 4},
        {"second step, low nibble of byte 3 not status", answer(0xC3, 0, {0, 0x0F}), 4},
        {"second step failed", answer(0xC3, 0, {0, 0x10}), 10},
        {"second step failed, byte 2", answer(0xC3, 0, {1, 0}), 10},
        {"second step without status", answer(0xC3, 0, {0}), 10},
        {"data start", answer(0xC5, 0), 5},
        {"data block", answer(0xC6, 3), 5},
        {"data block of another number", answer(0xC6, 2), 10},
        {"data block failed", answer(0xC6, 3, {0, 0x20}), 10},
        {"data end", answer(0xC7, 3), 7},
        {"closing", answer(0xC8, 3), 9},
        {"reboot", answer(0xC9, 3), 9},
        {"unknown", answer(0xC1, 0), 10},
        {"no msgid", make_frame({GROUP}, 2, 13, 16, 0), 10},
    };
    // These globals are shared with the code under test, so they are put back after the cases.
    uint8_t saved_state = rc_update_state;
    uint16_t saved_seq = rc_update_seq;
    rc_update_seq = 3;
    testing::internal::CaptureStdout();
    for (const ReplyCase &c : cases) {
        rc_update_state = 10;
        handle_rc_update_reply(c.frame.data());
        EXPECT_EQ(rc_update_state, c.next_state) << c.name;
    }
    // Only the two 0xB1 cases print, and the version without its bytes prints zeros.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "RC ver:0x12, 0x34\nRC ver:0x0, 0x0\n");
    rc_update_state = saved_state;
    rc_update_seq = saved_seq;
}

// The package path is fixed, so each test gets a /tmp of its own: test runs
// of other build trees must not meet this one's package.
class RcUpdateTest : public GsTest {
protected:
    void SetUp() override
    {
        // The private /tmp is mounted only when the test runs as pid 1; elsewhere the shared /tmp
        // is used.
        if (getpid() == 1) {
            tmp_mounted = mount_private_tmp();
            ASSERT_TRUE(tmp_mounted) << strerror(errno);
        }
        GsTest::SetUp();
        // A skipped or failed base setup leaves no board open and no globals saved, so TearDown
        // must cope with that.
        if (IsSkipped() || HasFatalFailure())
            return;
        saved_update = g_rc_update;
        // Clearing the flag and the sequence makes every test start with seq 0 and no update
        // running, whatever an earlier test left.
        g_rc_update = 0;
        rc_update_seq = 0;
        open_board();
    }

    void TearDown() override
    {
        // Joining the loop thread comes first, so it can no longer touch the globals restored
        // below or the board closed by the base TearDown.
        stop_loop();
        g_rc_update = saved_update;
        GsTest::TearDown();
        if (tmp_mounted)
            unmount_private_tmp();
    }

    void write_package(size_t size)
    {
        package.resize(size);
        // Bytes run from 1 to 251 and are never zero, so the zero padding that block_request adds
        // cannot be mistaken for package data.
        for (size_t i = 0; i < size; i++)
            package[i] = static_cast<uint8_t>(i % 251 + 1);
        write_file(PACKAGE_PATH, std::string(package.begin(), package.end()));
    }

    void start_loop()
    {
        // Capture starts before the thread so that nothing the loop prints escapes it. The flag
        // tells stop_loop whether there is a capture to end.
        testing::internal::CaptureStdout();
        capturing = true;
        g_rc_update = 1;
        // g_rc_update is already 1 when the thread starts, so the loop never sees it cleared at
        // start-up.
        loop = std::thread([this] { loop_result = rc_update_loop(); });
    }

    // What the loop printed.
    std::string stop_loop()
    {
        // Clearing the flag is what lets the loop return, so join does not hang.
        g_rc_update = 0;
        if (loop.joinable())
            loop.join();
        // A second call, as from TearDown after a test already stopped the loop, returns an empty
        // string instead of ending a capture twice.
        if (!capturing)
            return "";
        capturing = false;
        return testing::internal::GetCapturedStdout();
    }

    // The next frame that the relay writes to the board, or what came of it.
    bytes next_request()
    {
        bytes head = read_board(ZRLINK_HEAD_LEN);
        // On timeout this returns the partial or empty header, which no expected frame equals.
        if (head.size() < ZRLINK_HEAD_LEN)
            return head;
        uint16_t len = zrlink_get_len(head.data());
        // The length field counts the header too, so a value below the header size leaves nothing
        // more to read.
        if (len < ZRLINK_HEAD_LEN)
            return head;
        return concat({head, read_board(len - ZRLINK_HEAD_LEN)});
    }

    // Skips the resends of requests already answered.
    bytes await_request(uint8_t msgid, uint16_t seq)
    {
        // Up to 30 frames are read before giving up. An empty frame means the board stayed silent
        // and is returned at once.
        for (int i = 0; i < 30; i++) {
            bytes frame = next_request();
            if (frame.empty() || (msgid_of(frame) == msgid && seq_of(frame) == seq))
                return frame;
        }
        return {};
    }

    bool wait_for_state(uint8_t state)
    {
        // Polls every 10 ms for up to 3 seconds, since the loop changes the state on its own
        // thread.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (rc_update_state != state) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // The first request comes only after the loop's one-second pause.
    bytes read_board(size_t n)
    {
        bytes out;
        struct pollfd p = {board_master, POLLIN, 0};
        // Each poll waits up to 3 s. A timeout, read error or end of file returns fewer than n
        // bytes.
        while (out.size() < n && poll(&p, 1, 3000) == 1) {
            uint8_t buf[ZRLINK_MAX_LEN];
            ssize_t got = read(board_master, buf, std::min(sizeof(buf), n - out.size()));
            if (got <= 0)
                break;
            out.insert(out.end(), buf, buf + got);
        }
        return out;
    }

    // Block k of the package as it must travel: zero-filled to a multiple of 16.
    bytes block_request(uint16_t k)
    {
        // Blocks are numbered from 1: block 3 of a 1000-byte package starts at byte 960 and holds
        // 40 bytes.
        size_t from = static_cast<size_t>(k - 1) * BLOCK;
        size_t n = std::min<size_t>(BLOCK, package.size() - from);
        // A short block is padded to the next multiple of 16 above n/16 whole units: 40 bytes
        // become 48, and a 32-byte tail also becomes 48.
        size_t padded = n == BLOCK ? n : (n / 16 + 1) * 16;
        bytes data(package.begin() + static_cast<long>(from),
                   package.begin() + static_cast<long>(from + n));
        data.resize(padded, 0);
        // The payload is two zero bytes, the block number low byte first, then the data, so a full
        // block carries 2+4+480 = 486 payload bytes.
        return request(0xC6, k, concat({{0, 0, static_cast<uint8_t>(k), static_cast<uint8_t>(k >> 8)}, data}));
    }

    bool tmp_mounted = false;
    bool capturing = false;
    uint8_t saved_update = 0;
    bytes package;
    std::thread loop;
    int loop_result = 0;
};

TEST_F(RcUpdateTest, VersionQueryStaysOffTheBoardDuringAnUpdate)
{
    // Outside an update, the version query goes out with the current sequence number and the bytes
    // 0, 0, 1.
    rc_update_seq = 7;
    EXPECT_EQ(send_get_rv_ver(), 0);
    bytes query = request(0xB1, 7, {0, 0, 1});
    EXPECT_EQ(read_board(query.size()), query);

    // With an update running, the call still reports success but writes nothing within 50 ms.
    g_rc_update = 1;
    EXPECT_EQ(send_get_rv_ver(), 0);
    g_rc_update = 0;
    EXPECT_TRUE(read_until_quiet(board_master, 50).empty());
}

TEST_F(RcUpdateTest, WriteFailuresAreCounted)
{
    const uint8_t frame[4] = {1, 2, 3, 4};
    uint32_t errors = rc_write_err_cnt;
    // Rejected arguments return -1 without counting a write error.
    EXPECT_EQ(update_to_rc(nullptr, 4), -1);
    EXPECT_EQ(update_to_rc(frame, 0), -1);
    EXPECT_EQ(rc_write_err_cnt, errors);

    // With the tty closed, the write itself fails; that is counted once and reported on stderr.
    tty_close();
    testing::internal::CaptureStderr();
    EXPECT_EQ(update_to_rc(frame, 4), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc_write_err_cnt, errors + 1);
    EXPECT_NE(err.find("update_to_rc: tty write failed: "), std::string::npos) << err;
}

struct PackageCase {
    size_t size;
    std::vector<uint16_t> payload_lens;
};

// One update serves every size: a 0xC3 answer rewinds the package, which is
// rewritten in place while the board waits for the answer to 0xC7.
TEST_F(RcUpdateTest, PackageTravelsInBlocksOf480)
{
    const PackageCase cases[] = {
        {1000, {486, 486, 54}},
        {960, {486, 486}},
        {512, {486, 54}},
    };
    // The first write only gives the loop a file to open; each case rewrites it before its own
    // 0xC3 answer.
    write_package(cases[0].size);
    start_loop();

    ASSERT_EQ(await_request(0xB1, 0), request(0xB1, 0, {0, 0, 1}));
    handle_rc_update_reply(answer(0xB1, 0).data());
    ASSERT_EQ(await_request(0xC2, 0), request(0xC2, 0));
    // Byte 4 at 31 advances past the first step (30 would leave it waiting), so the loop goes on
    // to 0xC3.
    handle_rc_update_reply(answer(0xC2, 0, {0, 0, 31}).data());
    ASSERT_EQ(await_request(0xC3, 0), request(0xC3, 0));

    for (const PackageCase &c : cases) {
        SCOPED_TRACE(c.size);
        write_package(c.size);
        // Answering 0xC3 again after 0xC7 starts the next package from 0xC5 with the rewritten
        // file.
        handle_rc_update_reply(answer(0xC3, 0).data());
        ASSERT_EQ(await_request(0xC5, 0), request(0xC5, 0));
        handle_rc_update_reply(answer(0xC5, 0).data());
        uint16_t k = 0;
        for (uint16_t payload_len : c.payload_lens) {
            k++;
            bytes block = await_request(0xC6, k);
            // Payload lengths: a full block is 486; a tail of 40 or 32 bytes pads to 48, giving
            // 54.
            EXPECT_EQ(zrlink_get_payload_len(block.data()), payload_len) << "block " << k;
            ASSERT_EQ(block, block_request(k)) << "block " << k;
            // An answer to block 1 while block 2 is pending must not move on, so the next three
            // writes are resends of block 2.
            if (k == 2) {
                handle_rc_update_reply(answer(0xC6, 1).data());
                for (int i = 0; i < 3; i++)
                    ASSERT_EQ(next_request(), block) << "an answer for block 1 moved on";
            }
            handle_rc_update_reply(answer(0xC6, k).data());
        }
        ASSERT_EQ(await_request(0xC7, k), request(0xC7, k));
    }
    std::string out = stop_loop();
    // The loop returns 20 once the test stops it after the last 0xC7. The resend limit message
    // must never appear.
    EXPECT_EQ(loop_result, 20);
    EXPECT_EQ(out.find("resend_times 26"), std::string::npos) << out;
    EXPECT_EQ(count_of(log(), "iwconfig ath0 txpower 15\n"), 1u) << log();
    // Each report_state line appears three times, matching the three package cases.
    EXPECT_EQ(count_of(log(), "ubus call fwupd.firmware report_state {\"state\":2}\n"), 3u) << log();
    EXPECT_EQ(count_of(log(), "ubus call fwupd.firmware report_state {\"state\":3}\n"), 3u) << log();
}

// Also a second update: a dialogue that gave up before starts with the version query again.
TEST_F(RcUpdateTest, SilentBoardGetsTheVersionQuery26Times)
{
    write_package(100);
    // State 0 is set before the loop starts, so the dialogue begins with the version query again.
    rc_update_state = 0;
    start_loop();
    bytes query = request(0xB1, 0, {0, 0, 1});
    for (int i = 1; i <= 26; i++)
        ASSERT_EQ(next_request(), query) << "write " << i;
    // After the 26th unanswered write, the state returns to 0 and the board hears nothing more.
    ASSERT_TRUE(wait_for_state(0));
    EXPECT_TRUE(read_until_quiet(board_master, 100).empty());
    std::string out = stop_loop();

    std::string expected;
    // Writes 1 to 25 each print a resend count; the 26th prints the failure line instead, and the
    // loop returns 21.
    for (int r = 1; r <= 25; r++)
        expected += "resend_times " + std::to_string(r) + "\n";
    expected += "Recv RC 0xb1 reponse failed!resend_times 26\n";
    EXPECT_EQ(out, expected);
    EXPECT_EQ(loop_result, 21);
}

TEST_F(RcUpdateTest, MissingPackageEndsTheUpdate)
{
    // No package is written here, so opening it fails and the thread must clear both flags itself
    // and log no command.
    g_rc_update = 1;
    rc_update_thread_running = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(rc_update_thread(nullptr), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Open rc fw error!");
    EXPECT_EQ(g_rc_update, 0);
    EXPECT_EQ(rc_update_thread_running, 0);
    EXPECT_EQ(log(), "");
}

} // namespace
