/*
 * Loads the emulation's settings once per process from the file named by ZR_SIM_KERNEL, and
 * provides a log writer and a hex formatter. sim_get_config parses on its first call under
 * std::call_once, so concurrent first callers see one result. read_config takes key = value lines,
 * skips blank lines and # comments, and discards the whole configuration on any bad line. sim_log
 * formats one line, writes it to the configured descriptor, and leaves errno as the caller had it.
 */
#include "config.h"

#include "real.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

namespace {

sim_config *loaded;  // never freed: threads may still call in during exit

bool parse_u32(const std::string &text, uint32_t *out)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    // Base 0 accepts decimal, 0x hex and leading-0 octal; for example, "0x10" gives 16.
    unsigned long long v = strtoull(text.c_str(), &end, 0);
    // strtoull accepts a leading minus and negates, so the check on text[0] is what rejects "-1".
    if (errno != 0 || *end != '\0' || v > UINT32_MAX || text[0] == '-')
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

bool parse_port(const std::string &text, uint16_t *out)
{
    uint32_t v = 0;
    // Port 0 is refused, as is anything above 16 bits.
    if (!parse_u32(text, &v) || v == 0 || v > 65535)
        return false;
    *out = static_cast<uint16_t>(v);
    return true;
}

std::string trim(const std::string &s)
{
    // Strips spaces, tabs and carriage returns, so CRLF files parse; an all-blank line becomes
    // empty.
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

bool apply_key(sim_config *cfg, const std::string &key, const std::string &value)
{
    uint32_t number = 0;
    if (key == "air_peer") {
        cfg->air_peer.sin_family = AF_INET;
        // The key succeeds only when the value parses as a dotted IPv4 address.
        cfg->has_peer = inet_pton(AF_INET, value.c_str(), &cfg->air_peer.sin_addr) == 1;
        return cfg->has_peer;
    }
    if (key == "air_port") {
        uint16_t port = 0;
        if (!parse_port(value, &port))
            return false;
        cfg->air_peer.sin_port = htons(port);
        return true;
    }
    if (key == "air_listen_port")
        return parse_port(value, &cfg->air_listen_port);
    if (key == "param_fail" || key == "cfpoll_fail") {
        // A flag takes only 0 or 1.
        if (!parse_u32(value, &number) || number > 1)
            return false;
        (key == "param_fail" ? cfg->param_fail : cfg->cfpoll_fail) = number == 1;
        return true;
    }
    if (key == "log") {
        // Opened during parsing; a later bad line closes it again in read_config.
        cfg->log_fd = open(value.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        return cfg->log_fd >= 0;
    }
    uint32_t param = 0;
    // Any other key of the form param_<n> sets parameter n. For example, param_0x20 = 7 stores 7
    // under 32; a repeated key overwrites.
    if (key.compare(0, 6, "param_") == 0 && parse_u32(key.substr(6), &param) &&
        parse_u32(value, &number)) {
        cfg->params[param] = number;
        return true;
    }
    return false;
}

// A bad line is reported once on stderr and leaves the emulation off, so a
// typing error in a test shows instead of quietly changing what it tests.
sim_config *read_config(const char *path)
{
    std::ifstream in(path);
    if (!in) {
        fprintf(stderr, "zrsim_kernel: cannot read %s: emulation off\n", path);
        return nullptr;
    }
    auto *cfg = new sim_config;
    // This default port holds unless an air_port line replaces it.
    cfg->air_peer.sin_port = htons(5531);
    std::string line;
    unsigned lineno = 0;
    while (std::getline(in, line)) {
        ++lineno;
        line = trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos ||
            !apply_key(cfg, trim(line.substr(0, eq)), trim(line.substr(eq + 1)))) {
            fprintf(stderr, "zrsim_kernel: %s:%u: bad line \"%s\": emulation off\n", path, lineno,
                    line.c_str());
            if (cfg->log_fd >= 0)
                real_close()(cfg->log_fd);
            delete cfg;
            return nullptr;
        }
    }
    return cfg;
}

}  // namespace

const sim_config *sim_get_config()
{
    static std::once_flag once;
    std::call_once(once, [] {
        const char *path = getenv("ZR_SIM_KERNEL");
        // An unset or empty variable leaves loaded null, so the emulation stays off.
        if (path != nullptr && path[0] != '\0')
            loaded = read_config(path);
    });
    return loaded;
}

void sim_log(const char *fmt, ...)
{
    const sim_config *cfg = sim_get_config();
    if (cfg == nullptr || cfg->log_fd < 0)
        return;
    int saved_errno = errno;  // callers log between setting errno and returning
    va_list ap;
    va_start(ap, fmt);
    va_list copy;
    va_copy(copy, ap);
    // The first call only measures. ap is copied because a va_list cannot be reused once consumed.
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n >= 0) {
        // The extra byte takes vsnprintf's terminator, which is then overwritten with the newline,
        // so the write sends text plus '\n' and no NUL.
        std::string line(static_cast<size_t>(n) + 1, '\0');
        vsnprintf(&line[0], line.size(), fmt, ap);
        line.back() = '\n';
        // One write on an O_APPEND descriptor: lines of several threads and
        // processes sharing the log stay whole.
        if (write(cfg->log_fd, line.data(), line.size()) < 0)
            fprintf(stderr, "zrsim_kernel: log write failed: %s\n", strerror(errno));
    }
    va_end(ap);
    // Restored even when the write failed and printed its own error.
    errno = saved_errno;
}

std::string sim_hex(const uint8_t *data, size_t len)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (size_t i = 0; i < len; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0x0F];
    }
    return out;
}
