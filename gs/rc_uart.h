#pragma once
// The control board's UART: the reading loop of rc_thread, which gathers the
// board's bytes into packets and dispatches them, and the writer to the board.

#include <atomic>
#include <cstdint>

#include "uart_rx.h"

// One read can complete at most what the buffer holds, in packets of at
// least the shortest length: the table never fills.
constexpr int PACKETS_INFO_MAX = UART_RX_BUF_LEN / UART_RX_SHORT_MIN_LEN + 1;

enum packet_kind : int8_t { PACKET_FRAME = 0, PACKET_SHORT = 1 };

// A whole packet that passed its check, at offset in the reassembly buffer.
struct packet_info {
    int8_t packet_type;
    int32_t offset;
    uint16_t length;
};

// Packets that passed their check.
extern std::atomic<uint32_t> g_cnt;
// Select failures, failed reads, unusable headers, packets that failed their
// check and partial packets dropped when their rest never came.
extern std::atomic<uint32_t> rc_uart_err_cnt;
// Failed writes to the board, from send_to_rc and update_to_rc.
extern std::atomic<uint32_t> rc_write_err_cnt;

// Returns only on a set-up failure.
int rc_data_loop(void);
// Reads what the UART holds into rx (set up with short frames) and lists in
// info (PACKETS_INFO_MAX entries), in arrival order, every packet that is
// whole at now_us. Returns the number listed.
int read_parse_zr_packets_fast(struct uart_rx *rx, struct packet_info *info, int64_t now_us);
// Dispatches the first n entries in arrival order and sends the batches;
// cfpoll_sock carries the driver requests for the control frames.
void dispatch_rc_packets(const struct uart_rx *rx, const struct packet_info *info, int n,
                         uint8_t *frame, uint8_t *short_frame, int cfpoll_sock);
// Writes nothing while an update of the board runs, and returns len as though written.
int send_to_rc(const uint8_t *buf, uint16_t len);
