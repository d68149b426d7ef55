// Walks one message from the WiFi driver as the drone relay's control uplink
// does, copied into a buffer of exactly its size so that a read past what
// arrived is caught. The frames the walk finds lie back to back behind the
// netlink header, inside the bytes received and inside the netlink length,
// each starting with the magic and as long as its own header says.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rc_uplink.h"
#include "zrlink.h"

// The header's length field is in the processor's byte order; missing bytes read as zero.
static uint32_t netlink_length(const std::vector<uint8_t> &msg)
{
    uint8_t field[sizeof(uint32_t)] = {};
    if (!msg.empty())
        memcpy(field, msg.data(), std::min(msg.size(), sizeof(field)));
    uint32_t value;
    memcpy(&value, field, sizeof(value));
    return value;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > NL_MSG_MAX)
        return 0;
    const std::vector<uint8_t> msg(data, data + size);
    struct nl_walk walk;
    nl_walk_message(msg.data(), msg.size(), &walk);
    if (walk.valid != (size > NL_HEAD_LEN && msg[NL_HEAD_LEN] == ZRLINK_MAGIC &&
                       netlink_length(msg) >= walk.first_len))
        abort();
    if ((!walk.valid && walk.count != 0) || walk.count > NL_WALK_FRAMES_MAX)
        abort();
    size_t end = NL_HEAD_LEN;
    for (size_t i = 0; i < walk.count; i++) {
        const struct nl_frame_span &f = walk.frames[i];
        if (f.pos != end || f.len < ZRLINK_SHORT_HEAD_LEN || f.len > size - f.pos)
            abort();
        if (msg[f.pos] != ZRLINK_MAGIC || zrlink_get_len(&msg[f.pos]) != f.len)
            abort();
        end += f.len;
    }
    if (end - NL_HEAD_LEN > netlink_length(msg))
        abort();
    return 0;
}
