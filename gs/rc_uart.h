#pragma once
// The control board's UART: the reading loop of rc_thread, which cuts the
// board's bytes into packets and dispatches them, and the writer to the board.

#include <atomic>
#include <cstdint>

constexpr int PACKETS_INFO_MAX = 12;
constexpr uint16_t RC_READ_BUF_LEN = 1024;

enum packet_kind : int8_t { PACKET_NONE = -1, PACKET_FRAME = 0, PACKET_SHORT = 1 };

struct packet_info {
    int8_t packet_type;
    int32_t offset;
    uint16_t length;
    uint16_t valid;
};

// Packets that passed their check.
extern std::atomic<uint32_t> g_cnt;
// Select failures, empty reads, unusable headers and packets that failed their check.
extern std::atomic<uint32_t> rc_uart_err_cnt;
// Failed writes to the board, from send_to_rc and update_to_rc.
extern std::atomic<uint32_t> rc_write_err_cnt;

// Returns only on a set-up failure or when the update thread cannot start.
int rc_data_loop(void);
// Reads one cycle from the UART into buf (RC_READ_BUF_LEN bytes) and fills
// info (PACKETS_INFO_MAX entries); the work buffers take ZRLINK_MAX_LEN bytes
// each. Returns the number of entries to dispatch.
int read_parse_zr_packets_fast(uint8_t *buf, struct packet_info *info, uint8_t *frame,
                               uint8_t *short_frame);
// Dispatches the first n entries, last found first, and sends the batches;
// cfpoll_sock carries the driver requests for the control frames.
void dispatch_rc_packets(const uint8_t *buf, const struct packet_info *info, int n,
                         uint8_t *frame, uint8_t *short_frame, int cfpoll_sock);
// Writes nothing while an update of the board runs, and returns len as though written.
int send_to_rc(const uint8_t *buf, uint16_t len);
