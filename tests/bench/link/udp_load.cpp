// UDP load for the forwarding benchmarks: a sender paced to a datagram rate
// and a counting receiver, both fast enough that the forwarder between them
// is what limits the rate, not the load itself.
//
// usage: udp_load send HOST:PORT RATE SIZE SECONDS
//          sends RATE datagrams of SIZE bytes a second for SECONDS, each
//          carrying its number (32 bits, little-endian) in its first four
//          bytes; prints "sent N seconds S late_ms M" (S: the time it took,
//          M: the longest stall after which it gave up catching up)
//        udp_load recv HOST:PORT SECONDS
//          counts what arrives for SECONDS after the first datagram (or
//          SECONDS in all, when nothing comes); prints "received N bytes B"

#include <arpa/inet.h>
#include <cerrno>
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

static constexpr size_t MAX_DATAGRAM = 65507;
static constexpr int RECV_BUFFER_BYTES = 8 << 20;
// How far the sender may fall behind its schedule and still catch up.
static constexpr int64_t MAX_BEHIND_NS = 2000000;

static int64_t now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

static bool parse_number(const char *text, double min, double max, double *out)
{
    char *end = nullptr;
    errno = 0;
    double v = strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || v < min || v > max)
        return false;
    *out = v;
    return true;
}

static bool parse_address(const char *text, struct sockaddr_in *sa)
{
    std::string s(text);
    size_t colon = s.rfind(':');
    double port;
    if (colon == std::string::npos || !parse_number(s.c_str() + colon + 1, 1, 65535, &port))
        return false;
    memset(sa, 0, sizeof(*sa));
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<uint16_t>(port));
    return inet_pton(AF_INET, s.substr(0, colon).c_str(), &sa->sin_addr) == 1;
}

static void sleep_until(int64_t t_ns)
{
    struct timespec ts = {static_cast<time_t>(t_ns / 1000000000), static_cast<long>(t_ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

static int send_load(const struct sockaddr_in &to, double rate, size_t size, double seconds)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        perror("socket");
        return 1;
    }
    // Sleeps end on time rather than up to the default 50 µs late.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::vector<uint8_t> buf(size);
    for (size_t i = 0; i < size; i++)
        buf[i] = static_cast<uint8_t>(i * 7 + 3);
    const uint64_t count = static_cast<uint64_t>(rate * seconds);
    const int64_t period = static_cast<int64_t>(1e9 / rate);
    const int64_t start = now_ns();
    int64_t due = start, worst_late = 0;
    uint64_t sent = 0;
    for (uint64_t i = 0; i < count; i++, due += period) {
        const int64_t now = now_ns();
        if (due > now) {
            sleep_until(due);
        } else if (now - due > MAX_BEHIND_NS) {
            // Behind after a stall of this process: the schedule moves on
            // rather than catching up in a burst that the far end would
            // take for the forwarder's fault.
            worst_late = std::max(worst_late, now - due);
            due = now;
        }
        const uint32_t n = static_cast<uint32_t>(i);
        memcpy(buf.data(), &n, std::min(size, sizeof(n)));
        if (sendto(fd, buf.data(), size, 0, reinterpret_cast<const struct sockaddr *>(&to), sizeof(to)) ==
            static_cast<ssize_t>(size))
            sent++;
    }
    printf("sent %" PRIu64 " seconds %.3f late_ms %.1f\n", sent, static_cast<double>(now_ns() - start) / 1e9,
           static_cast<double>(worst_late) / 1e6);
    close(fd);
    return 0;
}

static int receive_load(const struct sockaddr_in &at, double seconds)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        perror("socket");
        return 1;
    }
    int size = RECV_BUFFER_BYTES;
    // SO_RCVBUFFORCE passes the system's cap as root; the plain option is the fallback.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    if (bind(fd, reinterpret_cast<const struct sockaddr *>(&at), sizeof(at)) != 0) {
        perror("bind");
        return 1;
    }
    std::vector<uint8_t> buf(MAX_DATAGRAM);
    uint64_t datagrams = 0, bytes = 0;
    int64_t end = now_ns() + static_cast<int64_t>(seconds * 1e9);
    bool first = true;
    for (;;) {
        const int64_t left_ms = (end - now_ns()) / 1000000;
        if (left_ms <= 0)
            break;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left_ms)) <= 0)
            continue;
        ssize_t n;
        while ((n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT)) >= 0) {
            if (first) {
                end = now_ns() + static_cast<int64_t>(seconds * 1e9);
                first = false;
            }
            datagrams++;
            bytes += static_cast<uint64_t>(n);
        }
    }
    printf("received %" PRIu64 " bytes %" PRIu64 "\n", datagrams, bytes);
    close(fd);
    return 0;
}

static int usage()
{
    fprintf(stderr, "usage: udp_load send HOST:PORT RATE SIZE SECONDS\n"
                    "       udp_load recv HOST:PORT SECONDS\n");
    return 2;
}

int main(int argc, char **argv)
{
    struct sockaddr_in addr;
    double rate, size, seconds;
    if (argc == 6 && strcmp(argv[1], "send") == 0 && parse_address(argv[2], &addr) &&
        parse_number(argv[3], 1, 1e7, &rate) && parse_number(argv[4], 4, MAX_DATAGRAM, &size) &&
        parse_number(argv[5], 0.001, 86400, &seconds))
        return send_load(addr, rate, static_cast<size_t>(size), seconds);
    if (argc == 4 && strcmp(argv[1], "recv") == 0 && parse_address(argv[2], &addr) &&
        parse_number(argv[3], 0.001, 86400, &seconds))
        return receive_load(addr, seconds);
    return usage();
}
