// Drives the WiFi driver's services the way the relays do, for the system
// tests of the air link: the product's own request routines, output in
// lines a test can read.
//
// usage: air_probe send HEX...               one cfpoll request per frame
//        air_probe flood THREADS COUNT       COUNT frames from each of THREADS threads
//                                            on one socket: fe, thread, sequence (16 bits)
//        air_probe recv SECONDS CALL         registers on netlink 31 and prints each
//                                            message; CALL: recv, recvfrom, recvmsg or read
//        air_probe param NUMBER              the driver's parameter read

#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/netlink.h>
#include <string>
#include <sys/select.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "sockets.h"
#include "wifi_driver.h"

// Runs one of four probes against the WiFi driver's request routines and the netlink channel,
// picked by main from the first argument, and prints one line per outcome so a test can follow the
// output as it arrives. send turns each hex argument into a frame and passes it to
// wifi_cfpoll_send over one stream socket, and flood does the same with generated four-byte frames
// from many threads sharing that socket. recv binds a netlink socket, prints ready, then waits in
// select until a deadline and reads each message with the chosen call, while param asks
// wifi_get_param for one value. Each mode returns 0 on success, 1 when a call fails and 2 for bad
// arguments.
static constexpr int WIFI_NETLINK_PROTOCOL = 31;
// Netlink messages begin with a header of this many bytes; print_message shows only the bytes
// after it and reports anything shorter as short.
static constexpr size_t NL_HEADER_LEN = 16;
// Largest frame parse_hex accepts, so the size still fits the 16-bit length send_frames passes to
// the driver.
static constexpr size_t MAX_FRAME = 65535;
// Receive buffer size; it is larger than MAX_FRAME, so a frame of the largest size fits whole.
static constexpr size_t RECV_BUFFER = 65536;

// Turns pairs of hex digits into bytes, so "0aFF" gives 0x0a 0xff. An odd length, a non-hex
// character or more than MAX_FRAME bytes is rejected, while an empty string passes and yields an
// empty frame. out is cleared first, so a vector reused across calls holds only the latest frame.
static bool parse_hex(const char *text, std::vector<uint8_t> *out)
{
    size_t len = strlen(text);
    if (len % 2 != 0 || len / 2 > MAX_FRAME)
        return false;
    out->clear();
    for (size_t i = 0; i < len; i += 2) {
        // Each pair is checked before conversion because strtoul would otherwise stop without
        // error at the first bad character.
        if (!isxdigit(static_cast<unsigned char>(text[i])) ||
            !isxdigit(static_cast<unsigned char>(text[i + 1])))
            return false;
        const char pair[3] = {text[i], text[i + 1], 0};
        out->push_back(static_cast<uint8_t>(strtoul(pair, nullptr, 16)));
    }
    return true;
}

// Lowercase hex, two characters per byte with no separators, so {0x0a, 0xff} gives "0aff"; the
// three-char buffer holds one pair plus its terminator.
static std::string to_hex(const uint8_t *data, size_t len)
{
    std::string out;
    char pair[3];
    for (size_t i = 0; i < len; ++i) {
        snprintf(pair, sizeof(pair), "%02x", data[i]);
        out += pair;
    }
    return out;
}

// Sends each argument as its own cfpoll request over one stream socket and prints the size and
// driver result per frame, adding the errno text when the result is negative. A bad hex argument
// stops the loop with status 2, while driver failures let the loop go on and leave status 1.
static int send_frames(int count, char **frames)
{
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) {
        fprintf(stderr, "socket: %s\n", strerror(errno));
        return 1;
    }
    int status = 0;
    std::vector<uint8_t> frame;
    for (int i = 0; i < count; ++i) {
        if (!parse_hex(frames[i], &frame)) {
            fprintf(stderr, "bad frame text: %s\n", frames[i]);
            status = 2;
            break;
        }
        // The cast cannot truncate, because parse_hex caps the size at MAX_FRAME, 65535.
        int result = wifi_cfpoll_send(sock, frame.data(), static_cast<uint16_t>(frame.size()));
        printf("cfpoll %zu result %d%s%s\n", frame.size(), result, result < 0 ? " " : "",
               result < 0 ? strerror(errno) : "");
        if (result < 0)
            status = 1;
    }
    close(sock);
    return status;
}

// Accepts a decimal number from 1 to max; empty text, trailing characters and zero are all
// rejected.
static bool parse_count(const char *text, unsigned max, unsigned *out)
{
    char *end = nullptr;
    unsigned long v = strtoul(text, &end, 10);
    if (*text == '\0' || *end != '\0' || v == 0 || v > max)
        return false;
    *out = static_cast<unsigned>(v);
    return true;
}

// The relays hand frames to the driver from several threads at once.
static int flood(const char *threads_text, const char *count_text)
{
    unsigned threads = 0;
    unsigned count = 0;
    // At most 64 threads, so the thread index fits the frame's second byte, and at most 65535
    // frames, so the sequence fits its last two bytes.
    if (!parse_count(threads_text, 64, &threads) || !parse_count(count_text, 65535, &count)) {
        fprintf(stderr, "bad thread or frame count\n");
        return 2;
    }
    // Every thread shares this one socket, as the relays' threads do.
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) {
        fprintf(stderr, "socket: %s\n", strerror(errno));
        return 1;
    }
    // Each thread adds its failures here; relaxed order is enough because the total is read only
    // after every join.
    std::atomic<unsigned> failed{0};
    std::vector<std::thread> senders;
    for (unsigned t = 0; t < threads; ++t) {
        senders.emplace_back([sock, t, count, &failed] {
            for (unsigned seq = 0; seq < count; ++seq) {
                // Frame layout is 0xFE, the thread index, then the sequence high byte first, so
                // thread 3's frame 300 is FE 03 01 2C.
                const uint8_t frame[4] = {0xFE, static_cast<uint8_t>(t), static_cast<uint8_t>(seq >> 8),
                                          static_cast<uint8_t>(seq)};
                if (wifi_cfpoll_send(sock, frame, sizeof(frame)) < 0)
                    failed.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    for (auto &sender : senders)
        sender.join();
    close(sock);
    // threads * count is at most 64 × 65535 = 4194240, well inside unsigned.
    printf("flood sent %u failed %u\n", threads * count, failed.load());
    return failed.load() == 0 ? 0 : 1;
}

// One message through the receive call named; the source address, where the
// call gives one, must be the kernel's (pid 0).
static ssize_t receive(int fd, const std::string &call, uint8_t *buf, size_t len, bool *from_kernel)
{
    // from stays zeroed for recv and read, which give no source address.
    struct sockaddr_nl from;
    memset(&from, 0, sizeof(from));
    socklen_t from_len = sizeof(from);
    ssize_t n = -1;
    *from_kernel = true;
    if (call == "recv") {
        // MSG_DONTWAIT makes the call return an error instead of waiting when nothing is queued;
        // read has no such flag and relies on wait_readable having seen data.
        n = recv(fd, buf, len, MSG_DONTWAIT);
    } else if (call == "read") {
        n = read(fd, buf, len);
    } else if (call == "recvfrom") {
        // The sender counts as the kernel only when a full netlink address came back with port id
        // 0.
        n = recvfrom(fd, buf, len, MSG_DONTWAIT, reinterpret_cast<struct sockaddr *>(&from), &from_len);
        *from_kernel = from_len == sizeof(from) && from.nl_family == AF_NETLINK && from.nl_pid == 0;
    } else {
        struct iovec iov = {buf, len};
        struct msghdr msg;
        memset(&msg, 0, sizeof(msg));
        msg.msg_name = &from;
        msg.msg_namelen = sizeof(from);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        // recvmsg sets msg_namelen to the length of the address it returned, which is checked the
        // same way as recvfrom's length.
        n = recvmsg(fd, &msg, MSG_DONTWAIT);
        *from_kernel = msg.msg_namelen == sizeof(from) && from.nl_family == AF_NETLINK && from.nl_pid == 0;
    }
    return n;
}

static void print_message(const uint8_t *buf, size_t n, bool from_kernel)
{
    // Fewer than NL_HEADER_LEN bytes, an empty read included, cannot hold a header and are
    // reported without data.
    if (n < NL_HEADER_LEN) {
        printf("short message %zu\n", n);
        return;
    }
    // The header's first word is the length the sender wrote, printed beside n, the byte count
    // actually received, so a test can compare the two.
    uint32_t length_word;
    memcpy(&length_word, buf, sizeof(length_word));  // netlink: processor byte order
    printf("message received %zu length %u %s data %s\n", n, length_word,
           from_kernel ? "from kernel" : "from elsewhere",
           to_hex(buf + NL_HEADER_LEN, n - NL_HEADER_LEN).c_str());
}

// Waits in select for no longer than the time left before the deadline; returns false once the
// deadline has passed, or when select times out or fails.
static bool wait_readable(int fd, std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        return false;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    // Splits the microseconds into seconds and remainder, so 2,500,000 µs gives 2 s and 500,000
    // µs.
    struct timeval tv = {static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
    return select(fd + 1, &set, nullptr, nullptr, &tv) > 0 && FD_ISSET(fd, &set);
}

static int receive_messages(const char *seconds, const std::string &call)
{
    // Checked up front because receive hands any unknown name to recvmsg.
    if (call != "recv" && call != "recvfrom" && call != "recvmsg" && call != "read") {
        fprintf(stderr, "unknown receive call: %s\n", call.c_str());
        return 2;
    }
    // Binds with the process id as the netlink port id on the driver's protocol 31; a failed bind
    // ends the run with status 1.
    int fd = bind_netlink_socket(static_cast<uint32_t>(getpid()), WIFI_NETLINK_PROTOCOL);
    if (fd < 0)
        return 1;
    // Printed only after the bind, so a test waiting for this line knows that messages sent from
    // then on will be seen.
    printf("ready\n");
    // atoi gives 0 for non-numeric text, and then the loop never runs.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(atoi(seconds));
    std::vector<uint8_t> buf(RECV_BUFFER);
    while (std::chrono::steady_clock::now() < deadline) {
        // On a timeout the loop test runs again and ends the run once the deadline has passed.
        if (!wait_readable(fd, deadline))
            continue;
        bool from_kernel = false;
        ssize_t n = receive(fd, call, buf.data(), buf.size(), &from_kernel);
        // A failed receive is printed, and the loop goes on until the deadline.
        if (n < 0)
            printf("receive failed: %s\n", strerror(errno));
        else
            print_message(buf.data(), static_cast<size_t>(n), from_kernel);
    }
    close(fd);
    printf("done\n");
    return 0;
}

static int read_param(const char *text)
{
    char *end = nullptr;
    // Base 0 accepts decimal, 0x-prefixed hex and leading-zero octal.
    unsigned long param = strtoul(text, &end, 0);
    // Numbers above 32 bits are rejected before the cast below.
    if (*text == '\0' || *end != '\0' || param > UINT32_MAX) {
        fprintf(stderr, "bad parameter number: %s\n", text);
        return 2;
    }
    // A datagram socket, unlike the stream sockets used by send and flood.
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) {
        fprintf(stderr, "socket: %s\n", strerror(errno));
        return 1;
    }
    // Preset, so the failure line shows whatever value the call leaves in place.
    uint32_t value = 0xDEADBEEF;
    int result = wifi_get_param(sock, static_cast<uint32_t>(param), &value);
    if (result == 0)
        printf("param 0x%lx value %u\n", param, value);
    else
        printf("param 0x%lx failed: %s value 0x%x\n", param, strerror(errno), value);
    close(sock);
    return result == 0 ? 0 : 1;
}

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);  // the test reads the lines as they come
    // With no argument the mode is empty and falls through to the usage line.
    std::string mode = argc > 1 ? argv[1] : "";
    // send takes one or more frames, while the other modes need an exact argument count.
    if (mode == "send" && argc > 2)
        return send_frames(argc - 2, argv + 2);
    if (mode == "flood" && argc == 4)
        return flood(argv[2], argv[3]);
    if (mode == "recv" && argc == 4)
        return receive_messages(argv[2], argv[3]);
    if (mode == "param" && argc == 3)
        return read_param(argv[2]);
    fprintf(stderr, "usage: air_probe send HEX... | flood THREADS COUNT | recv SECONDS CALL | param NUMBER\n");
    return 2;
}
