// parse_mac_addr over any text: never writes past the six output bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "shell.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    uint8_t out[8] = {0, 0, 0, 0, 0, 0, 0xA5, 0x5A};
    int r = parse_mac_addr(out, text.c_str());
    if ((r != 0 && r != -1) || out[6] != 0xA5 || out[7] != 0x5A)
        abort();
    return 0;
}
