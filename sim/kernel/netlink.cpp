/*
 * Emulates the WiFi driver's netlink sockets with UDP sockets, tracking each descriptor in
 * lock-free tables indexed by its number. nl_socket opens the UDP socket and marks it created, and
 * nl_is_emulated answers from that mark for every intercepted call. nl_bind only checks and
 * records the netlink port; the first nl_send binds the UDP socket to the configured air listen
 * port and marks it registered. nl_recv reads one datagram behind a 16-byte header it writes
 * itself, and nl_forget returns the descriptor to plain.
 */
#include "netlink.h"

#include "config.h"
#include "real.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Room kept for the netlink header in front of each received frame; on send, bytes 12 to 15 of it
// are read as the sender.
constexpr size_t HEADER_LEN = 16;
constexpr size_t MAX_SEND = 65536;
constexpr int MAX_FD = 65536;

// FD_PLAIN is zero, so the zero-initialised static table starts with every descriptor not
// emulated.
enum : uint8_t { FD_PLAIN, FD_CREATED, FD_REGISTERED };

// Indexed by descriptor number; lock-free so that every read() and close()
// of the program can ask cheaply.
std::atomic<uint8_t> fd_state[MAX_FD];
// Port given to nl_bind, kept only for the log lines.
std::atomic<uint32_t> fd_port[MAX_FD];
// Serialises listen_on_air so two first sends on one descriptor cannot both bind it.
std::mutex register_lock;

size_t iov_total(const struct iovec *iov, size_t count)
{
    size_t total = 0;
    for (size_t i = 0; i < count; ++i)
        total += iov[i].iov_len;
    return total;
}

bool iov_valid(const struct iovec *iov, size_t count)
{
    if (count > 0 && iov == nullptr)
        return false;
    for (size_t i = 0; i < count; ++i)
        if (iov[i].iov_len > 0 && iov[i].iov_base == nullptr)
            return false;
    return true;
}

// Up to len bytes from offset on, of the buffers of iov.
std::vector<uint8_t> iov_gather(const struct iovec *iov, size_t count, size_t offset, size_t len)
{
    // Example: buffers of 10 and 20 bytes, offset 16, len 8: the first is skipped (offset becomes
    // 6) and bytes 6 to 13 of the second are taken.
    std::vector<uint8_t> out;
    for (size_t i = 0; i < count && out.size() < len; ++i) {
        size_t part = iov[i].iov_len;
        if (offset >= part) {
            offset -= part;
            continue;
        }
        size_t take = std::min(part - offset, len - out.size());
        const auto *base = static_cast<const uint8_t *>(iov[i].iov_base) + offset;
        out.insert(out.end(), base, base + take);
        offset = 0;
    }
    return out;
}

// Copies as much of data as fits into the start of the buffers of iov.
void iov_fill(const struct iovec *iov, size_t count, const uint8_t *data, size_t len)
{
    for (size_t i = 0; i < count && len > 0; ++i) {
        size_t take = std::min(iov[i].iov_len, len);
        memcpy(iov[i].iov_base, data, take);
        data += take;
        len -= take;
    }
}

// The buffers of iov without their first skip bytes.
std::vector<struct iovec> iov_skip(const struct iovec *iov, size_t count, size_t skip)
{
    // Example: buffers of 10 and 20 bytes, skip 16: the first is dropped and the second starts 6
    // bytes in with 14 left; entries point into the caller's memory.
    std::vector<struct iovec> out;
    for (size_t i = 0; i < count; ++i) {
        if (skip >= iov[i].iov_len) {
            skip -= iov[i].iov_len;
            continue;
        }
        out.push_back({static_cast<uint8_t *>(iov[i].iov_base) + skip, iov[i].iov_len - skip});
        skip = 0;
    }
    return out;
}

bool valid_netlink_address(const struct sockaddr *addr, socklen_t len)
{
    struct sockaddr_nl nl {};
    if (addr == nullptr || len < sizeof nl)
        return false;
    memcpy(&nl, addr, sizeof nl);
    return nl.nl_family == AF_NETLINK;
}

uint32_t netlink_port(const struct sockaddr *addr)
{
    struct sockaddr_nl nl {};
    memcpy(&nl, addr, sizeof nl);
    return nl.nl_pid;
}

// The driver delivers only to a registered port: the air port is taken at
// registration, so frames sent before it are lost as they would be.
int listen_on_air(int fd)
{
    std::lock_guard<std::mutex> hold(register_lock);
    // Checked under the lock: once registered, later sends skip the bind, which would fail on an
    // already bound socket.
    if (fd_state[fd].load() == FD_REGISTERED)
        return 0;
    struct sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(sim_get_config()->air_listen_port);
    if (real_bind()(fd, reinterpret_cast<const struct sockaddr *>(&local), sizeof local) < 0) {
        sim_log("register fd %d: air port %u: %s", fd, sim_get_config()->air_listen_port,
                strerror(errno));
        // The state stays FD_CREATED, so the next send tries the bind again.
        return -1;
    }
    fd_state[fd].store(FD_REGISTERED);
    return 0;
}

void fill_kernel_address(struct msghdr *msg)
{
    if (msg->msg_name == nullptr)
        return;
    struct sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    // Copies at most the caller's length but reports the full size, so a short buffer shows as
    // truncated.
    memcpy(msg->msg_name, &kernel, std::min<size_t>(msg->msg_namelen, sizeof kernel));
    msg->msg_namelen = sizeof kernel;
}

}  // namespace

int nl_socket(int type)
{
    // Only the nonblocking and close-on-exec flags of the requested type carry over to the UDP
    // socket.
    int fd = real_socket()(AF_INET, SOCK_DGRAM | (type & (SOCK_NONBLOCK | SOCK_CLOEXEC)), 0);
    if (fd < 0)
        return -1;
    if (fd >= MAX_FD) {
        real_close()(fd);
        errno = EMFILE;
        return -1;
    }
    // The port is reset before the state is set, so a reused number never shows its previous
    // socket's port.
    fd_port[fd].store(0);
    fd_state[fd].store(FD_CREATED);
    sim_log("socket netlink protocol %d fd %d", SIM_NETLINK_PROTOCOL, fd);
    return fd;
}

bool nl_is_emulated(int fd)
{
    return fd >= 0 && fd < MAX_FD && fd_state[fd].load(std::memory_order_relaxed) != FD_PLAIN;
}

int nl_bind(int fd, const struct sockaddr *addr, socklen_t len)
{
    if (!valid_netlink_address(addr, len)) {
        errno = EINVAL;
        return -1;
    }
    fd_port[fd].store(netlink_port(addr));
    sim_log("bind fd %d port %u", fd, fd_port[fd].load());
    return 0;
}

ssize_t nl_send(int fd, const struct msghdr *msg)
{
    if (msg == nullptr || !iov_valid(msg->msg_iov, msg->msg_iovlen)) {
        errno = EFAULT;
        return -1;
    }
    if (msg->msg_name != nullptr && !valid_netlink_address(
            static_cast<const struct sockaddr *>(msg->msg_name), msg->msg_namelen)) {
        errno = EINVAL;
        return -1;
    }
    if (msg->msg_name != nullptr && netlink_port(static_cast<const struct sockaddr *>(msg->msg_name)) != 0) {
        errno = ECONNREFUSED;  // only the kernel side is emulated
        return -1;
    }
    size_t total = iov_total(msg->msg_iov, msg->msg_iovlen);
    if (total > MAX_SEND) {
        errno = EMSGSIZE;
        return -1;
    }
    std::vector<uint8_t> bytes = iov_gather(msg->msg_iov, msg->msg_iovlen, 0, total);
    uint32_t sender = 0;
    // Read in host byte order, only for the log; a message under 16 bytes logs sender 0.
    if (bytes.size() >= HEADER_LEN)
        memcpy(&sender, &bytes[12], sizeof sender);
    sim_log("register fd %d port %u sender %u len %zu data %s", fd, fd_port[fd].load(), sender,
            bytes.size(), sim_hex(bytes.data(), bytes.size()).c_str());
    if (listen_on_air(fd) < 0)
        return -1;
    // The bytes go nowhere past the log; the full length is reported as sent.
    return static_cast<ssize_t>(total);
}

ssize_t nl_recv(int fd, struct msghdr *msg, int flags)
{
    if (msg == nullptr || !iov_valid(msg->msg_iov, msg->msg_iovlen)) {
        errno = EFAULT;
        return -1;
    }
    size_t room = iov_total(msg->msg_iov, msg->msg_iovlen);
    // The datagram lands after the first 16 bytes of the caller's buffers; with less room than
    // that, body is empty.
    std::vector<struct iovec> body = iov_skip(msg->msg_iov, msg->msg_iovlen, HEADER_LEN);
    struct msghdr inner {};
    inner.msg_iov = body.data();
    inner.msg_iovlen = body.size();
    // MSG_TRUNC makes the receive return the datagram's full length even
    // when it does not fit, which the header's length word needs.
    ssize_t frame_len = real_recvmsg()(fd, &inner, flags | MSG_TRUNC);
    if (frame_len < 0)
        return -1;
    // Example: a 100-byte frame gives total 116; with 64 bytes of room the caller gets the header
    // and 48 frame bytes, MSG_TRUNC in msg_flags, and 64 returned, or 116 when the caller passed
    // MSG_TRUNC.
    size_t total = HEADER_LEN + static_cast<size_t>(frame_len);
    uint8_t header[HEADER_LEN] = {};
    uint32_t length_word = static_cast<uint32_t>(total);
    memcpy(header, &length_word, sizeof length_word);
    // The header is written only now, since its length word needs the received size; the rest of
    // it stays zero.
    iov_fill(msg->msg_iov, msg->msg_iovlen, header, sizeof header);
    fill_kernel_address(msg);
    msg->msg_controllen = 0;
    msg->msg_flags = total > room ? MSG_TRUNC : 0;
    std::vector<uint8_t> frame =
        iov_gather(msg->msg_iov, msg->msg_iovlen, HEADER_LEN, static_cast<size_t>(frame_len));
    sim_log("deliver fd %d port %u len %zu data %s%s", fd, fd_port[fd].load(), total,
            sim_hex(frame.data(), frame.size()).c_str(), total > room ? " (truncated)" : "");
    if ((flags & MSG_TRUNC) != 0)
        return static_cast<ssize_t>(total);
    return static_cast<ssize_t>(std::min(total, room));
}

void nl_forget(int fd)
{
    if (nl_is_emulated(fd)) {
        fd_state[fd].store(FD_PLAIN);
        sim_log("close fd %d", fd);
    }
}
