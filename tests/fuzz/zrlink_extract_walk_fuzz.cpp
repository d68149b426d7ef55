// Walks a received buffer the way the relays walk a datagram.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "zrlink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > UINT16_MAX)
        return 0;
    uint16_t remain = static_cast<uint16_t>(size);
    const uint8_t *p = data;
    while (remain > 0) {
        uint8_t out[ZRLINK_MAX_LEN];
        uint16_t consumed = 0;
        int r = zrlink_extract(p, remain, out, &consumed);
        // Each call must consume at least one byte and no more than what remains, so the walk
        // always ends and never steps past the input.
        if (consumed == 0 || consumed > remain)
            abort();
        // A successful extraction leaves in out a frame whose length covers at least a full header
        // and no more than the bytes it consumed.
        if (r == 0 && (zrlink_get_len(out) < ZRLINK_HEAD_LEN || zrlink_get_len(out) > consumed))
            abort();
        p += consumed;
        remain = static_cast<uint16_t>(remain - consumed);
    }
    return 0;
}
