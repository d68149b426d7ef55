// The input is one frame, copied into a buffer of exactly its size so that
// any read past the frame is caught.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zrlink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < ZRLINK_HEAD_LEN || size > ZRLINK_MAX_LEN || zrlink_get_len(data) > size)
        return 0;
    std::vector<uint8_t> frame(data, data + size);
    int r = zrlink_verify(frame.data());
    if (r != 0 && r != 1)
        abort();
    // A valid frame's header is what packing its fields builds.
    if (r == 1) {
        uint16_t len = zrlink_get_len(frame.data());
        std::vector<uint8_t> again(frame.begin(), frame.begin() + len);
        uint16_t seq = static_cast<uint16_t>(frame[8] | frame[9] << 8);
        if (frame[6] == 0 && frame[7] == 0 && (frame[1] & 0x20) == 0 &&
            (zrlink_pack(again.data(), zrlink_get_payload_len(frame.data()), frame[3], seq,
                         frame[4], frame[5]) != len ||
             memcmp(again.data(), frame.data(), len) != 0))
            abort();
    }
    return 0;
}
