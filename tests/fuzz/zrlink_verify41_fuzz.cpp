// The input is one short frame, copied into a buffer of exactly its size so
// that any read past the frame is caught.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "zrlink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < ZRLINK_SHORT_HEAD_LEN || size > ZRLINK_MAX_LEN || zrlink_get_len(data) > size)
        return 0;
    std::vector<uint8_t> frame(data, data + size);
    int r = zrlink_verify41(frame.data());
    if (r != 0 && r != 1)
        abort();
    return 0;
}
