#include "line.h"

#include "log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <termios.h>
#include <unistd.h>

// While bytes wait, the next of them go to the board when the line has
// carried this many, so that the board does not wake for every byte.
constexpr size_t RX_READ_MIN = 16;
// What the line takes from the pty ahead of the board: a whole pty's worth
// (up to 22 KiB) beyond the relay's queue, so that a burst the pty let
// through is all in sight; past it the rest waits in the pty.
constexpr size_t RX_KEEP = 32768;
// A write that comes at most this long after its time on the line continues
// from where the last byte ended: the simulator's own wake-up delays on a
// busy machine are then made up by the next writes, and back-to-back items
// keep the line at its full rate as a real UART does; after a longer delay
// the line starts anew.
constexpr int64_t CATCH_UP_NS = 20000000;

struct line_state {
    int master;
    int slave;
    bool whole;
    uint32_t random;
    int64_t tx_free_ns;
    int64_t rx_from_ns;    // the line's time up to which its bytes have gone to the board
    uint8_t rx[RX_KEEP];   // the relay's bytes still on their way to the board
    size_t rx_head;
    size_t rx_len;
    size_t port_fill;      // how many of them count as the relay's queue
    bool relay_stopped;    // the slave's output, while the relay's queue is full
};

static line_state line;

// xorshift32: the chunk sizes of a run follow from its seed alone.
static uint32_t next_random()
{
    uint32_t x = line.random;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    line.random = x;
    return x;
}

void line_open(int master, int slave, bool whole, uint32_t seed)
{
    line = line_state{};
    line.master = master;
    line.slave = slave;
    line.whole = whole;
    // Spread so that neighbouring seeds differ from the first chunk on;
    // xorshift never leaves 0.
    line.random = seed * 2654435761u ^ 0x9E3779B9u;
    if (line.random == 0)
        line.random = 1;
}

bool line_whole()
{
    return line.whole;
}

// Rounded up: the line never runs faster than its rate.
int64_t line_time_ns(size_t n)
{
    return (static_cast<int64_t>(n) * 1000000000 + LINE_BYTES_PER_S - 1) / LINE_BYTES_PER_S;
}

size_t line_tx_chunk(size_t left)
{
    if (line.whole)
        return left;
    return std::min(left, static_cast<size_t>(1 + next_random() % CHUNK_MAX));
}

int64_t line_tx_free_ns()
{
    return line.tx_free_ns;
}

// An item that was waiting for the line follows the one before it without
// a gap, late wake-ups made up; one that became due while the line was
// idle starts when it is written, so that a pause meant is not made up.
void line_tx_start(int64_t now_ns, int64_t due_ns)
{
    if (due_ns > line.tx_free_ns)
        line.tx_free_ns = now_ns;
}

void line_tx_sent(int64_t now_ns, size_t n)
{
    const int64_t clock = now_ns - line.tx_free_ns <= CATCH_UP_NS ? line.tx_free_ns : now_ns;
    line.tx_free_ns = clock + line_time_ns(n);
}

// The FIFO holds no more than RX_FIFO bytes: the line's time before that
// went by on an idle line.
static int64_t rx_credit_from(int64_t now_ns)
{
    return std::max(line.rx_from_ns, now_ns - line_time_ns(RX_FIFO));
}

// The pty takes what the relay writes into buffers of its own, 14 to 22 KiB
// of it when a burst comes before the board looks, where a board's driver
// would take DRIVER_QUEUE and hold the writer back frame by frame as the
// line frees room. Those bytes are on their way already; holding the relay
// off until all of them have left would keep its next frame waiting for as
// long as they take (150 ms for 14 KiB), where a board frees room at the
// line rate. So at most DRIVER_QUEUE of them count as the relay's queue:
// the excess reaches the board in its turn, and the relay meets the room
// of a board's queue. The output stops at QUEUE_STOP, a largest frame
// (1023 bytes) short of the full queue: room for a frame written before
// the next check.
constexpr size_t QUEUE_STOP = DRIVER_QUEUE - 1 - 1023;

// Past RX_KEEP the pty refuses the relay by itself, and frees room as the
// line takes from it, so what waits there does not count.
static int limit_relay_queue()
{
    const bool full = line.port_fill >= QUEUE_STOP;
    if (full == line.relay_stopped)
        return 0;
    if (tcflow(line.slave, full ? TCOOFF : TCOON) != 0) {
        log_line("rx flow %s failed: %s", full ? "stop" : "start", strerror(errno));
        return -1;
    }
    line.relay_stopped = full;
    return 0;
}

// Read as soon as it arrives, so that the pty's own buffers stay empty and
// the relay's queue is counted here rather than guessed.
int line_rx_pull(int64_t now_ns)
{
    if (line.rx_head > 0) {
        memmove(line.rx, line.rx + line.rx_head, line.rx_len);
        line.rx_head = 0;
    }
    while (line.rx_len < RX_KEEP) {
        const ssize_t n = read(line.master, line.rx + line.rx_len, RX_KEEP - line.rx_len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN)
                break;
            log_line("rx read failed: %s", strerror(errno));
            return -1;
        }
        if (n == 0)
            break;
        // Input seen on an idle line has only begun to cross it: its bytes
        // go to the board as the line carries them from now on, none at once.
        if (line.rx_len == 0)
            line.rx_from_ns = std::max(line.rx_from_ns, now_ns);
        line.rx_len += static_cast<size_t>(n);
        line.port_fill = std::min(line.port_fill + static_cast<size_t>(n), static_cast<size_t>(DRIVER_QUEUE));
    }
    return 0;
}

size_t line_rx_ready(int64_t now_ns, const uint8_t **data)
{
    *data = line.rx + line.rx_head;
    const int64_t span = now_ns - rx_credit_from(now_ns);
    if (line.rx_len == 0 || span <= 0)
        return 0;
    const size_t carried = static_cast<size_t>(span * LINE_BYTES_PER_S / 1000000000);
    return std::min({carried, RX_FIFO, line.rx_len});
}

int line_rx_taken(int64_t now_ns, size_t n)
{
    if (n > 0) {
        line.rx_from_ns = rx_credit_from(now_ns) + line_time_ns(n);
        line.rx_head += n;
        line.rx_len -= n;
        line.port_fill -= std::min(n, line.port_fill);
    }
    return limit_relay_queue();
}

bool line_rx_waiting()
{
    return line.rx_len > 0;
}

int64_t line_rx_due_ns()
{
    return line.rx_from_ns + line_time_ns(std::min(RX_READ_MIN, line.rx_len));
}

bool line_rx_full()
{
    return line.rx_len == RX_KEEP;
}
