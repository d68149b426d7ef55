// Walks a datagram for zrcg headers as the application link does, and checks
// that every header it accepts is the one packing its length and type builds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "zrcg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    for (size_t pos = 0; pos + ZRCG_HEAD_LEN <= size; pos++) {
        uint16_t len = 0;
        if (zrcg_parse_head(data + pos, &len) != 0)
            continue;
        if (len != zrcg_get_len(data + pos))
            abort();
        if (len < ZRCG_HEAD_LEN || len > size - pos)
            continue;
        uint8_t head[ZRCG_HEAD_LEN];
        if (zrcg_pack(head, static_cast<uint16_t>(len - ZRCG_HEAD_LEN), data[pos + 3]) != len ||
            memcmp(head, data + pos, ZRCG_HEAD_LEN) != 0)
            abort();
        pos += len - 1;
    }
    return 0;
}
