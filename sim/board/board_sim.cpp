// Simulated control board of the remote controller: the far end of the
// ground relay's UART. It holds the master of a pseudo-terminal whose slave
// stands in for the relay's serial port, answers the relay's version query
// and its update dialogue, sends traffic on command and logs everything the
// relay writes. With -a 2 it plays the drone's flight controller at the far
// end of the drone relay's UART instead: the same traffic, sent from device 2.
//
// The pseudo-terminal behaves as the 921600-baud line of a board (line.h):
// every byte the board sends, items and answers alike, leaves in chunks of
// 1 to 16 bytes (sizes drawn from a PRNG seeded by -s), each written when
// the line's clock reaches it at 10.85 us a byte; what the relay writes is
// read no faster than the line carries it (a 64-byte FIFO fills during a
// pause), and while 3 KiB of it wait, the slave's output is stopped, so
// that the relay's non-blocking writes meet a full port at 3 to 4 KiB, as
// at a board's 4 KiB driver queue.
//
// usage: board_sim -l LOG -c FIFO (-p PATHFILE | -m FD) [-v VERSION] [-a ADDR] [-i IMAGE]
//                  [-s SEED] [-W] [-k]
//   -p  open a new pseudo-terminal and write its slave's path to PATHFILE
//   -m  use the already opened master FD
//   -v  version given in answers to the version query (default 258)
//   -a  own device address: source of every frame sent, destination of the
//       version queries answered (default 13)
//   -i  the file that the update's data blocks must rebuild (as `expect`)
//   -s  seed of the chunk sizes (default from the clock), logged so that a
//       run's chunking can be replayed
//   -W  whole writes: each item in one write (paced, but for `burst`),
//       everything the relay writes read at once, no limit on its queue
//   -k  log every chunk written ("tx chunk n=N")
//
// Commands, one per line on FIFO; numbers are decimal or 0x-hex:
//   frames dst=N size=N count=N interval_ms=N [type=N group=N msgid=N]
//   short kind=N size=N count=N interval_ms=N
//   burst (dst=N | kind=N) size=N count=N [type=N group=N msgid=N]
//                                       all frames as one item, without
//                                       a pause between frames (with -W
//                                       in one unpaced write)
//   garbage n=N                         N bytes that hold no magic byte
//   split dst=N size=N at=N gap_ms=N    one frame as two items, the
//                                       first of `at` bytes, then a pause
//   badcrc which=header|payload dst=N size=N
//   badver ver=N dst=N size=N           a frame whose only fault is its version
//   version N                           0 answers with version 0
//   silent on|off                       leave version queries and update
//                                       requests unanswered
//   update first byte4=N [count=N]      payload byte 4 of the answers to
//                                       0xc2 (31 unless set); with a count,
//                                       of the next N answers only
//   update status msgid=N value=N [count=N]
//                                       the status of the answers to msgid
//                                       (0xc2 0xc3 0xc5 0xc6 0xc7 0xc8 0xc9;
//                                       0 is success, up to 4095); with a
//                                       count, of the next N answers only
//   update badseq block=N               the answer to data block N carries
//                                       another seq, once
//   expect PATH                         the file that the data blocks must
//                                       rebuild, read at the end of the data
//   txpower byte5=N                     the transmit-power request for the
//                                       drone relay (group 0x0c msgid 0x23)
//   reboot                              the reboot request for the drone
//                                       relay (group 0x01 msgid 0x17)
//   quit
// Sizes count the whole frame (header included): 24 to 1023 for frames,
// 12 to 1023 for short frames. type, group and msgid default to 0, 1, 1.
// The counter sits at payload bytes 4-7 of a frame and 8-11 of a command.
// Output commands run one after another; the log shows "cmd K <line>" when a
// command is taken, "done K" once all its bytes are written, and
// "error K <reason>" for a command refused. An item is one frame of a
// command, all frames of a burst, one half of a split frame, or one answer;
// items go out one after another, never interleaved.
//
// Log lines (leading CLOCK_MONOTONIC microseconds; a line about bytes
// written or read carries the moment of that write or read):
//   uart seed=N | uart whole            the line: its seed, or -W
//   ready pty=PATH
//   tx n=BYTES                          an item to the relay, at its first
//                                       byte
//   tx chunk n=N                        with -k: one write of an item
//   tx version seq=N version=N          answer to a version query
//   rx update msgid=0xMM seq=N len=N [block=N data=N]
//                                       a request of the update family (the
//                                       version query among them); data
//                                       blocks with their number and length
//   tx update msgid=0xMM seq=N status=N byte4=N
//                                       its answer (0xc6: seq = block number)
//   tx update silent msgid=0xMM seq=N   a request left unanswered
//   update image blocks=N bytes=N expected=N match=1|0 [reason=WORD]
//                                       at the end of the data (0xc7): the
//                                       blocks joined in order and compared
//                                       with the expected file, the zero fill
//                                       of the last block aside
// A frame's rx line carries the read that brought its last byte.
//   rx frame len type src dst seq group msgid payload=HEX
//   rx frame len type src dst seq heartbeat flags drone_connected powermgm
//         pairing_prepare pairing
//   rx frame len type src=14 dst seq heartbeat flags gs_connected powermgm
//         pairing_prepare pairing txpower_not_15 k19fb level channel
//         cfp_send_lpr                  the drone relay's heartbeat
//   rx short len kind body=HEX
//   rx garbage n=N total=N              bytes outside any valid frame
//   rx invalid ver len head=HEX total=N a frame that failed its CRC
//   rx stalled partial frame n=N        a frame whose tail never came

#include "frames.h"
#include "line.h"
#include "log.h"
#include "receive.h"
#include "update.h"
#include "zrlink.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

constexpr size_t COMMAND_LINE_MAX = 4096;
constexpr uint32_t COUNT_MAX = 1000000;
constexpr size_t BURST_MAX = 65536;
constexpr uint32_t INTERVAL_MAX_MS = 60000;

enum class job_kind { frames, shorts, burst, garbage, split, badcrc, badver, txpower, reboot };

struct job {
    unsigned id;
    job_kind kind;
    frame_shape shape;
    uint8_t kind_byte;     // short frames: byte 7
    bool burst_shorts;
    bool damage_header;
    uint8_t ver;
    uint8_t byte5;         // the transmit-power request's argument
    uint32_t count;
    uint32_t emitted;
    uint32_t interval_ms;
    uint16_t split_at;
    bytes held;            // the second half of a split frame
    int64_t due_ns;
};

struct pending_write {
    bytes data;
    size_t off;
    int64_t due_ns;        // when it was ready to go
    bool paced;
    unsigned job_id;       // 0 for answers
    bool last_of_job;
};

struct board {
    int master;
    int slave;             // kept open so the master never sees a hang-up
    int fifo;
    std::string command_buf;
    unsigned next_cmd;
    std::deque<job> jobs;
    std::deque<pending_write> out;
    bool tx_blocked;       // the master took no more: wait until it is writable
    bool log_chunks;
    uint32_t counter;
    uint16_t version;
    bool silent;
    bool quit;
    rx_stream rx;
};

static board sim;
static volatile sig_atomic_t terminated;

static void on_term(int)
{
    terminated = 1;
}

static int set_raw(int fd)
{
    struct termios t;
    if (tcgetattr(fd, &t) != 0) {
        fprintf(stderr, "board_sim: tcgetattr: %s\n", strerror(errno));
        return -1;
    }
    cfmakeraw(&t);
    cfsetispeed(&t, B921600);
    cfsetospeed(&t, B921600);
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
        fprintf(stderr, "board_sim: tcsetattr: %s\n", strerror(errno));
        return -1;
    }
    return 0;
}

static int write_text_file(const char *path, const char *text)
{
    FILE *f = fopen(path, "w");
    if (!f) {
        fprintf(stderr, "board_sim: %s: %s\n", path, strerror(errno));
        return -1;
    }
    const bool ok = fputs(text, f) >= 0;
    if (fclose(f) != 0 || !ok) {
        fprintf(stderr, "board_sim: writing %s failed\n", path);
        return -1;
    }
    return 0;
}

static int open_pty(const char *path_file)
{
    sim.master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (sim.master < 0 || grantpt(sim.master) != 0 || unlockpt(sim.master) != 0) {
        fprintf(stderr, "board_sim: pseudo-terminal: %s\n", strerror(errno));
        return -1;
    }
    char name[128];
    if (ptsname_r(sim.master, name, sizeof(name)) != 0) {
        fprintf(stderr, "board_sim: ptsname: %s\n", strerror(errno));
        return -1;
    }
    sim.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (sim.slave < 0) {
        fprintf(stderr, "board_sim: %s: %s\n", name, strerror(errno));
        return -1;
    }
    if (set_raw(sim.master) != 0)
        return -1;
    std::string line = std::string(name) + "\n";
    if (write_text_file(path_file, line.c_str()) != 0)
        return -1;
    log_line("ready pty=%s", name);
    return 0;
}

static int use_master(const char *fd_text)
{
    char *end;
    errno = 0;
    const long fd = strtol(fd_text, &end, 10);
    if (errno != 0 || *end != '\0' || fd < 0 || fd > 65535) {
        fprintf(stderr, "board_sim: bad descriptor %s\n", fd_text);
        return -1;
    }
    sim.master = static_cast<int>(fd);
    const int flags = fcntl(sim.master, F_GETFL);
    if (flags < 0 || fcntl(sim.master, F_SETFL, flags | O_NONBLOCK) != 0) {
        fprintf(stderr, "board_sim: descriptor %ld: %s\n", fd, strerror(errno));
        return -1;
    }
    if (set_raw(sim.master) != 0)
        return -1;
    // The slave's flow is how the relay's queue is held to a board's size.
    sim.slave = ioctl(sim.master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (sim.slave < 0) {
        fprintf(stderr, "board_sim: descriptor %ld: no pseudo-terminal master: %s\n", fd, strerror(errno));
        return -1;
    }
    log_line("ready pty=fd%ld", fd);
    return 0;
}

static int open_command_fifo(const char *path)
{
    if (mkfifo(path, 0600) != 0 && errno != EEXIST) {
        fprintf(stderr, "board_sim: mkfifo %s: %s\n", path, strerror(errno));
        return -1;
    }
    // Opened for writing too, so the FIFO never reports end of file between writers.
    sim.fifo = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (sim.fifo < 0)
        fprintf(stderr, "board_sim: open %s: %s\n", path, strerror(errno));
    return sim.fifo;
}

static void queue_write(bytes data, int64_t due_ns, bool paced, unsigned job_id, bool last)
{
    sim.out.push_back(pending_write{std::move(data), 0, due_ns, paced, job_id, last});
}

static void answer_version_query(uint16_t seq)
{
    if (sim.silent) {
        log_line("tx version silent seq=%u", seq);
        return;
    }
    log_line("tx version seq=%u version=%u", seq, sim.version);
    queue_write(build_version_answer(seq, sim.version, sim.counter++), now_ns(), true, 0, false);
}

static void log_request(const update_request &req, uint16_t len)
{
    if (req.msgid == DATA_MSGID)
        log_line("rx update msgid=0x%02x seq=%u len=%u block=%u data=%u", req.msgid, req.seq, len,
                 req.block, req.data_len);
    else
        log_line("rx update msgid=0x%02x seq=%u len=%u", req.msgid, req.seq, len);
}

static void answer_request(const uint8_t *frame, uint16_t len)
{
    update_request req;
    if (!parse_update_request(frame, len, &req)) {
        log_line("rx update msgid=0x%02x too short len=%u", frame[ZRLINK_HEAD_LEN + 1], len);
        return;
    }
    log_request(req, len);
    if (req.msgid == VERSION_MSGID) {
        answer_version_query(req.seq);
        return;
    }
    if (!update_answers(req.msgid))
        return;
    if (sim.silent) {
        log_line("tx update silent msgid=0x%02x seq=%u", req.msgid, req.seq);
        return;
    }
    const update_answer a = update_take(req);
    log_line("tx update msgid=0x%02x seq=%u status=%u byte4=%u", req.msgid, a.seq, a.status, a.byte4);
    queue_write(build_update_answer(req.msgid, a.seq, a.status, a.byte4, sim.counter++), now_ns(), true, 0,
                false);
}

// --- commands ---------------------------------------------------------------

using args = std::map<std::string, std::string>;

static bool parse_number(const std::string &text, uint32_t max, uint32_t *out)
{
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    char *end;
    errno = 0;
    const unsigned long v = strtoul(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v > max)
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// key=value words; false on a malformed word or a repeated key.
static bool parse_args(std::istringstream &words, args *out)
{
    std::string w;
    while (words >> w) {
        const size_t eq = w.find('=');
        if (eq == std::string::npos || eq == 0 || !out->emplace(w.substr(0, eq), w.substr(eq + 1)).second)
            return false;
    }
    return true;
}

struct arg_rule {
    const char *key;
    uint32_t min;
    uint32_t max;
    bool required;
    uint32_t fallback;
};

// Fills values in the order of rules; the reason is set on failure.
static bool take_args(const args &a, const arg_rule *rules, size_t n, uint32_t *values,
                      std::string *reason)
{
    size_t known = 0;
    for (size_t i = 0; i < n; i++) {
        const auto it = a.find(rules[i].key);
        if (it == a.end()) {
            if (rules[i].required) {
                *reason = std::string("missing ") + rules[i].key;
                return false;
            }
            values[i] = rules[i].fallback;
            continue;
        }
        known++;
        if (!parse_number(it->second, rules[i].max, &values[i]) || values[i] < rules[i].min) {
            *reason = std::string("bad ") + rules[i].key;
            return false;
        }
    }
    if (known != a.size()) {
        *reason = "unknown argument";
        return false;
    }
    return true;
}

static job new_job(job_kind kind)
{
    job j{};
    j.kind = kind;
    j.shape.group = 1;
    j.shape.msgid = 1;
    j.count = 1;
    return j;
}

static bool parse_frames(const args &a, job *j, std::string *reason)
{
    const arg_rule rules[] = {
        {"dst", 0, 255, true, 0},        {"size", MIN_FRAME_SIZE, ZRLINK_MAX_LEN, true, 0},
        {"count", 1, COUNT_MAX, true, 0}, {"interval_ms", 0, INTERVAL_MAX_MS, true, 0},
        {"type", 0, 255, false, 0},      {"group", 0, 255, false, 1},
        {"msgid", 0, 255, false, 1},
    };
    uint32_t v[7];
    if (!take_args(a, rules, 7, v, reason))
        return false;
    j->shape = frame_shape{static_cast<uint8_t>(v[0]), static_cast<uint8_t>(v[4]),
                         static_cast<uint8_t>(v[5]), static_cast<uint8_t>(v[6]),
                         static_cast<uint16_t>(v[1])};
    j->count = v[2];
    j->interval_ms = v[3];
    return true;
}

static bool parse_shorts(const args &a, job *j, std::string *reason)
{
    const arg_rule rules[] = {
        {"kind", 0, 255, true, 0},       {"size", MIN_SHORT_SIZE, ZRLINK_MAX_LEN, true, 0},
        {"count", 1, COUNT_MAX, true, 0}, {"interval_ms", 0, INTERVAL_MAX_MS, true, 0},
    };
    uint32_t v[4];
    if (!take_args(a, rules, 4, v, reason))
        return false;
    j->kind_byte = static_cast<uint8_t>(v[0]);
    j->shape.size = static_cast<uint16_t>(v[1]);
    j->count = v[2];
    j->interval_ms = v[3];
    return true;
}

static bool parse_burst(args a, job *j, std::string *reason)
{
    if (a.count("kind")) {
        a.emplace("interval_ms", "0");
        if (!parse_shorts(a, j, reason))
            return false;
        j->burst_shorts = true;
    } else {
        a.emplace("interval_ms", "0");
        if (!parse_frames(a, j, reason))
            return false;
    }
    if (static_cast<size_t>(j->count) * j->shape.size > BURST_MAX) {
        *reason = "burst too large";
        return false;
    }
    return true;
}

static bool parse_garbage(const args &a, job *j, std::string *reason)
{
    const arg_rule rules[] = {{"n", 1, BURST_MAX, true, 0}};
    uint32_t n;
    if (!take_args(a, rules, 1, &n, reason))
        return false;
    j->count = n;
    return true;
}

// One frame for dst and size, plus the extra rules of the command.
static bool parse_one_frame(const args &a, const arg_rule *extra, size_t n_extra, uint32_t *extra_v,
                            job *j, std::string *reason)
{
    arg_rule rules[4] = {{"dst", 0, 255, true, 0}, {"size", MIN_FRAME_SIZE, ZRLINK_MAX_LEN, true, 0}};
    for (size_t i = 0; i < n_extra; i++)
        rules[2 + i] = extra[i];
    uint32_t v[4];
    if (!take_args(a, rules, 2 + n_extra, v, reason))
        return false;
    j->shape.dst = static_cast<uint8_t>(v[0]);
    j->shape.size = static_cast<uint16_t>(v[1]);
    for (size_t i = 0; i < n_extra; i++)
        extra_v[i] = v[2 + i];
    return true;
}

static bool parse_split(const args &a, job *j, std::string *reason)
{
    const arg_rule extra[] = {{"at", 1, ZRLINK_MAX_LEN - 1, true, 0},
                              {"gap_ms", 0, INTERVAL_MAX_MS, true, 0}};
    uint32_t v[2];
    if (!parse_one_frame(a, extra, 2, v, j, reason))
        return false;
    if (v[0] >= j->shape.size) {
        *reason = "at must lie inside the frame";
        return false;
    }
    j->split_at = static_cast<uint16_t>(v[0]);
    j->interval_ms = v[1];
    j->count = 2;
    return true;
}

static bool parse_badcrc(args a, job *j, std::string *reason)
{
    const auto which = a.find("which");
    if (which == a.end() || (which->second != "header" && which->second != "payload")) {
        *reason = "which must be header or payload";
        return false;
    }
    j->damage_header = which->second == "header";
    a.erase(which);
    return parse_one_frame(a, nullptr, 0, nullptr, j, reason);
}

static bool parse_badver(const args &a, job *j, std::string *reason)
{
    const arg_rule extra[] = {{"ver", 0, 31, true, 0}};
    uint32_t ver;
    if (!parse_one_frame(a, extra, 1, &ver, j, reason))
        return false;
    if (ver == ZRLINK_VER) {
        *reason = "ver must differ from 4";
        return false;
    }
    j->ver = static_cast<uint8_t>(ver);
    return true;
}

static bool parse_txpower(const args &a, job *j, std::string *reason)
{
    const arg_rule rules[] = {{"byte5", 0, 255, true, 0}};
    uint32_t v;
    if (!take_args(a, rules, 1, &v, reason))
        return false;
    j->byte5 = static_cast<uint8_t>(v);
    return true;
}

static bool parse_job(const std::string &verb, const args &a, job *j, std::string *reason)
{
    static const struct {
        const char *verb;
        job_kind kind;
    } verbs[] = {
        {"frames", job_kind::frames}, {"short", job_kind::shorts},   {"burst", job_kind::burst},
        {"garbage", job_kind::garbage}, {"split", job_kind::split}, {"badcrc", job_kind::badcrc},
        {"badver", job_kind::badver}, {"txpower", job_kind::txpower}, {"reboot", job_kind::reboot},
    };
    for (const auto &v : verbs) {
        if (verb != v.verb)
            continue;
        *j = new_job(v.kind);
        switch (v.kind) {
        case job_kind::frames: return parse_frames(a, j, reason);
        case job_kind::shorts: return parse_shorts(a, j, reason);
        case job_kind::burst: return parse_burst(a, j, reason);
        case job_kind::garbage: return parse_garbage(a, j, reason);
        case job_kind::split: return parse_split(a, j, reason);
        case job_kind::badcrc: return parse_badcrc(a, j, reason);
        case job_kind::badver: return parse_badver(a, j, reason);
        case job_kind::txpower: return parse_txpower(a, j, reason);
        case job_kind::reboot: return take_args(a, nullptr, 0, nullptr, reason);
        }
    }
    *reason = "unknown command";
    return false;
}

static bool run_setting(const std::string &verb, std::istringstream &words, std::string *reason)
{
    std::string value, rest;
    words >> value;
    if (words >> rest) {
        *reason = "too many arguments";
        return false;
    }
    if (verb == "version") {
        uint32_t v;
        if (!parse_number(value, 0xFFFF, &v)) {
            *reason = "bad version";
            return false;
        }
        sim.version = static_cast<uint16_t>(v);
        return true;
    }
    if (value != "on" && value != "off") {
        *reason = "silent takes on or off";
        return false;
    }
    sim.silent = value == "on";
    return true;
}

static bool parse_update_first(const args &a, std::string *reason)
{
    const arg_rule rules[] = {{"byte4", 0, 255, true, 0}, {"count", 0, COUNT_MAX, false, 0}};
    uint32_t v[2];
    if (!take_args(a, rules, 2, v, reason))
        return false;
    update_set_first_value(static_cast<uint8_t>(v[0]), v[1]);
    return true;
}

static bool parse_update_status(const args &a, std::string *reason)
{
    const arg_rule rules[] = {{"msgid", 0, 255, true, 0}, {"value", 0, 0xFFF, true, 0},
                              {"count", 0, COUNT_MAX, false, 0}};
    uint32_t v[3];
    if (!take_args(a, rules, 3, v, reason))
        return false;
    if (!update_answers(static_cast<uint8_t>(v[0]))) {
        *reason = "msgid is not answered";
        return false;
    }
    update_set_status(static_cast<uint8_t>(v[0]), static_cast<uint16_t>(v[1]), v[2]);
    return true;
}

static bool parse_update_badseq(const args &a, std::string *reason)
{
    const arg_rule rules[] = {{"block", 0, 0xFFFF, true, 0}};
    uint32_t block;
    if (!take_args(a, rules, 1, &block, reason))
        return false;
    update_set_bad_seq(static_cast<uint16_t>(block));
    return true;
}

static bool run_update_setting(std::istringstream &words, std::string *reason)
{
    std::string what;
    args a;
    if (!(words >> what) || !parse_args(words, &a)) {
        *reason = "malformed arguments";
        return false;
    }
    if (what == "first")
        return parse_update_first(a, reason);
    if (what == "status")
        return parse_update_status(a, reason);
    if (what == "badseq")
        return parse_update_badseq(a, reason);
    *reason = "unknown update setting";
    return false;
}

static bool run_expect(std::istringstream &words, std::string *reason)
{
    std::string path, rest;
    if (!(words >> path) || words >> rest) {
        *reason = "expect takes one path";
        return false;
    }
    update_set_expected(path);
    return true;
}

static bool run_settings_command(const std::string &verb, std::istringstream &words, std::string *reason)
{
    if (verb == "update")
        return run_update_setting(words, reason);
    if (verb == "expect")
        return run_expect(words, reason);
    return run_setting(verb, words, reason);
}

static void run_command(const std::string &line)
{
    std::istringstream words(line);
    std::string verb;
    if (!(words >> verb))
        return;
    const unsigned id = ++sim.next_cmd;
    log_line("cmd %u %s", id, line.c_str());
    std::string reason;
    if (verb == "quit") {
        sim.quit = true;
        return;
    }
    if (verb == "version" || verb == "silent" || verb == "update" || verb == "expect") {
        if (run_settings_command(verb, words, &reason))
            log_line("done %u", id);
        else
            log_line("error %u %s", id, reason.c_str());
        return;
    }
    args a;
    job j;
    if (!parse_args(words, &a)) {
        log_line("error %u malformed arguments", id);
        return;
    }
    if (!parse_job(verb, a, &j, &reason)) {
        log_line("error %u %s", id, reason.c_str());
        return;
    }
    j.id = id;
    j.due_ns = now_ns();
    sim.jobs.push_back(std::move(j));
}

static void read_commands()
{
    char buf[512];
    ssize_t n;
    while ((n = read(sim.fifo, buf, sizeof(buf))) > 0) {
        sim.command_buf.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = sim.command_buf.find('\n')) != std::string::npos) {
            run_command(sim.command_buf.substr(0, nl));
            sim.command_buf.erase(0, nl + 1);
        }
        if (sim.command_buf.size() > COMMAND_LINE_MAX) {
            log_line("error command line too long");
            sim.command_buf.clear();
        }
    }
}

// --- output -----------------------------------------------------------------

static bytes garbage_bytes(uint32_t n, uint32_t seed)
{
    bytes g(n);
    uint32_t x = seed * 2654435761u + 1;
    for (uint32_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        g[i] = static_cast<uint8_t>(x >> 16);
        if (g[i] == ZRLINK_MAGIC)
            g[i] = 0x5A;
    }
    return g;
}

static bytes burst_bytes(const job &j)
{
    bytes all;
    for (uint32_t i = 0; i < j.count; i++) {
        const uint32_t c = sim.counter++;
        const bytes f = j.burst_shorts ? build_short(j.kind_byte, j.shape.size, c) : build_frame(j.shape, c);
        all.insert(all.end(), f.begin(), f.end());
    }
    return all;
}

// The next write of a job; `last` tells whether the job is then finished.
static bytes next_item(job &j, bool *last)
{
    *last = true;
    switch (j.kind) {
    case job_kind::frames:
    case job_kind::shorts:
        *last = j.emitted + 1 == j.count;
        return j.kind == job_kind::frames ? build_frame(j.shape, sim.counter++)
                                          : build_short(j.kind_byte, j.shape.size, sim.counter++);
    case job_kind::burst:
        return burst_bytes(j);
    case job_kind::garbage:
        return garbage_bytes(j.count, j.id);
    case job_kind::split:
        if (j.emitted == 0) {
            bytes f = build_frame(j.shape, sim.counter++);
            j.held.assign(f.begin() + j.split_at, f.end());
            f.resize(j.split_at);
            *last = false;
            return f;
        }
        return std::move(j.held);
    case job_kind::badcrc: {
        bytes f = build_frame(j.shape, sim.counter++);
        if (j.damage_header)
            damage_header_crc(f);
        else
            damage_payload_crc(f);
        return f;
    }
    case job_kind::badver: {
        bytes f = build_frame(j.shape, sim.counter++);
        set_frame_version(f, j.ver);
        return f;
    }
    case job_kind::txpower:
        return build_command(0x0C, 0x23, j.byte5, sim.counter++);
    case job_kind::reboot:
        return build_command(0x01, 0x17, 0, sim.counter++);
    }
    return bytes();
}

// Jobs hand over one item at a time, and only once the previous one is
// out, so that intervals hold and answers are never stuck behind a backlog.
static void pump_jobs(int64_t now)
{
    if (sim.jobs.empty() || !sim.out.empty())
        return;
    job &j = sim.jobs.front();
    // On the old whole-write line a burst left in one unpaced write.
    const bool paced = !line_whole() || j.kind != job_kind::burst;
    // A paced item is made only when the line is free, so that the interval
    // counts from the moment its first byte is written.
    if (now < j.due_ns || (paced && now < line_tx_free_ns()))
        return;
    bool last;
    bytes item = next_item(j, &last);
    queue_write(std::move(item), j.due_ns, paced, j.id, last);
    j.emitted++;
    j.due_ns = now + static_cast<int64_t>(j.interval_ms) * 1000000;
    if (last)
        sim.jobs.pop_front();
}

// Writes the chunks whose time on the line has come. Returns -1 when the
// master refused the bytes for another reason than a full queue.
static int flush_output(int64_t now)
{
    const int64_t now_stamp = now / 1000;
    while (!sim.out.empty()) {
        pending_write &w = sim.out.front();
        if (w.paced && now < line_tx_free_ns())
            return 0;
        if (w.off == 0)
            line_tx_start(now, w.due_ns);
        const size_t chunk = line_tx_chunk(w.data.size() - w.off);
        const ssize_t n = write(sim.master, w.data.data() + w.off, chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN) {
                sim.tx_blocked = true;
                return 0;
            }
            log_line("tx write failed: %s", strerror(errno));
            return -1;
        }
        sim.tx_blocked = false;
        if (w.off == 0)
            log_line_at(now_stamp, "tx n=%zu", w.data.size());
        if (sim.log_chunks)
            log_line_at(now_stamp, "tx chunk n=%zd", n);
        w.off += static_cast<size_t>(n);
        line_tx_sent(now, static_cast<size_t>(n));
        if (w.off < w.data.size())
            continue;
        if (w.last_of_job)
            log_line_at(now_stamp, "done %u", w.job_id);
        sim.out.pop_front();
    }
    return 0;
}

// Takes in what the relay wrote and hands the board what the line has
// carried of it by now; -W reads it all at once.
static int read_input(int64_t now)
{
    if (line_whole())
        return rx_read(&sim.rx, sim.master, now / 1000, SIZE_MAX) < 0 ? -1 : 0;
    if (line_rx_pull(now) != 0)
        return -1;
    const uint8_t *data;
    const size_t n = line_rx_ready(now, &data);
    rx_feed(&sim.rx, data, n, now / 1000);
    return line_rx_taken(now, n);
}

// --- main loop --------------------------------------------------------------

// A pty wakes a writer polling for room only once its reader has taken
// nearly all it holds, so a blocked write is tried again this often too.
constexpr int64_t TX_RETRY_NS = 1000000;

static int64_t next_wakeup(int64_t now)
{
    int64_t wake = now + 100000000;
    if (sim.tx_blocked)
        wake = std::min(wake, now + TX_RETRY_NS);
    if (!sim.out.empty() && sim.out.front().paced && !sim.tx_blocked)
        wake = std::min(wake, line_tx_free_ns());
    if (sim.out.empty() && !sim.jobs.empty())
        wake = std::min(wake, std::max(sim.jobs.front().due_ns, line_tx_free_ns()));
    if (line_rx_waiting())
        wake = std::min(wake, line_rx_due_ns());
    if (sim.rx.len > 0)
        wake = std::min(wake, (sim.rx.last_byte_us + RX_STALL_US) * 1000);
    return std::max(wake, now);
}

// Sets *readable when the relay's bytes are worth a read.
static int wait_events(int64_t now, const sigset_t *unblocked, bool *readable)
{
    // The relay's bytes are taken in as they come, until the line holds
    // all it keeps; they go on to the board at the times the line sets.
    struct pollfd fds[2] = {{sim.master, static_cast<short>(line_rx_full() ? 0 : POLLIN), 0},
                            {sim.fifo, POLLIN, 0}};
    if (sim.tx_blocked)
        fds[0].events |= POLLOUT;
    const int64_t wait = next_wakeup(now) - now;
    const struct timespec ts = {static_cast<time_t>(wait / 1000000000), static_cast<long>(wait % 1000000000)};
    const int ready = ppoll(fds, 2, &ts, unblocked);
    if (ready < 0 && errno != EINTR) {
        log_line("poll failed: %s", strerror(errno));
        return -1;
    }
    *readable = ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    if (ready > 0 && (fds[0].revents & POLLOUT))
        sim.tx_blocked = false;
    return 0;
}

static int run_loop(const sigset_t *unblocked)
{
    while (!sim.quit && !terminated) {
        int64_t now = now_ns();
        pump_jobs(now);
        if (flush_output(now) != 0)
            return -1;
        bool readable = false;
        if (wait_events(now, unblocked, &readable) != 0)
            return -1;
        now = now_ns();
        if ((readable || (line_rx_waiting() && now >= line_rx_due_ns())) && read_input(now) != 0)
            return -1;
        rx_expire_stalled(&sim.rx, now / 1000);
        read_commands();
    }
    log_line(sim.quit ? "quit" : "terminated");
    return 0;
}

// SIGTERM stays blocked but while waiting, so that it cannot slip in between
// the check of the flag and the wait.
static int catch_signals(sigset_t *unblocked)
{
    struct sigaction sa = {};
    sa.sa_handler = on_term;
    sigemptyset(&sa.sa_mask);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    if (sigaction(SIGTERM, &sa, nullptr) != 0 || sigaction(SIGINT, &sa, nullptr) != 0 ||
        sigprocmask(SIG_BLOCK, &block, unblocked) != 0) {
        fprintf(stderr, "board_sim: signals: %s\n", strerror(errno));
        return -1;
    }
    sigdelset(unblocked, SIGTERM);
    sigdelset(unblocked, SIGINT);
    return 0;
}

static void usage()
{
    fprintf(stderr, "usage: board_sim -l LOG -c FIFO (-p PATHFILE | -m FD) [-v VERSION] [-a ADDR] [-i IMAGE]"
                    " [-s SEED] [-W] [-k]\n");
}

// On a busy machine a wake-up every chunk comes late by milliseconds, and
// the chunks due meanwhile then leave together; a real-time priority keeps
// them apart. Without it the line still keeps its rate by catching up.
static void ask_real_time()
{
    struct sched_param sp = {};
    sp.sched_priority = 1;
    if (sched_setscheduler(0, SCHED_FIFO, &sp) != 0)
        log_line("uart without real-time priority: %s", strerror(errno));
}

static uint32_t seed_from_clock()
{
    const uint64_t t = static_cast<uint64_t>(now_ns());
    return static_cast<uint32_t>(t ^ (t >> 32)) ^ static_cast<uint32_t>(getpid());
}

int main(int argc, char **argv)
{
    const char *log_path = nullptr, *fifo_path = nullptr, *path_file = nullptr, *master_fd = nullptr;
    uint32_t version = 258;
    uint32_t address = BOARD_ADDR;
    uint32_t seed = seed_from_clock();
    bool whole = false;
    bool ok = true;
    int opt;
    while ((opt = getopt(argc, argv, "l:c:p:m:v:a:i:s:Wk")) != -1) {
        switch (opt) {
        case 'l': log_path = optarg; break;
        case 'c': fifo_path = optarg; break;
        case 'p': path_file = optarg; break;
        case 'm': master_fd = optarg; break;
        case 'v': ok = ok && parse_number(optarg, 0xFFFF, &version); break;
        case 'a': ok = ok && parse_number(optarg, 0xFF, &address); break;
        case 'i': update_set_expected(optarg); break;
        case 's': ok = ok && parse_number(optarg, UINT32_MAX, &seed); break;
        case 'W': whole = true; break;
        case 'k': sim.log_chunks = true; break;
        default: ok = false; break;
        }
    }
    if (!ok || !log_path || !fifo_path || !path_file == !master_fd || optind != argc) {
        usage();
        return 2;
    }
    sim.master = sim.slave = sim.fifo = -1;
    sim.version = static_cast<uint16_t>(version);
    set_own_address(static_cast<uint8_t>(address));
    sim.rx.on_request = answer_request;
    sigset_t unblocked;
    if (log_open(log_path) != 0 || catch_signals(&unblocked) != 0 || open_command_fifo(fifo_path) < 0)
        return 1;
    if (whole) {
        log_line("uart whole");
    } else {
        log_line("uart seed=%u", seed);
        // A chunk lasts about 90 us on the line; the default timer slack
        // of 50 us would stretch the waits between chunks by half.
        prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
        ask_real_time();
    }
    if ((path_file ? open_pty(path_file) : use_master(master_fd)) != 0)
        return 1;
    line_open(sim.master, sim.slave, whole, seed);
    return run_loop(&unblocked) == 0 ? 0 : 1;
}
