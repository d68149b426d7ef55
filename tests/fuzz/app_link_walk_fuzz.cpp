// Walks one datagram from the application as the ground relay's application
// link does: its zrcg messages, and the frames of each type-0 message routed
// to the board, the drone, the camera host and this relay's own commands.
// The datagram is copied into a buffer of exactly its size so that a read
// past what arrived is caught. Byte 0 chooses the entry: the whole datagram,
// or the rest taken as the body of one type-0 message.
//
// Nothing leaves the process: the board's port is not open, the drone and
// camera links are down, the application's socket does not exist, the
// datagrams to the camera host meet a private network without routes, and
// the commands' shell tools are not on PATH.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <vector>

#include "app_link.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        fprintf(stderr, "app_link_walk: no private network namespace: %s\n", strerror(errno));
        exit(1);
    }
    setenv("PATH", "/nonexistent", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The largest datagram the link receives, behind the entry byte.
    if (size < 1 || size > 1 + 1472)
        return 0;
    const std::vector<uint8_t> datagram(data + 1, data + size);
    const uint16_t len = static_cast<uint16_t>(datagram.size());
    if (data[0] & 1)
        handle_ZR4_0_from_usb(datagram.data(), len);
    else
        route_zrcg_messages(datagram.data(), len);
    return 0;
}
