/*
 * Resolves each intercepted call's next definition with dlsym(RTLD_NEXT) on first use and keeps it
 * in a function-local static; a name dlsym cannot find yields a null pointer, cached like any
 * other result.
 */
#include "real.h"

#include <dlfcn.h>

namespace {

template <typename F>
F next_definition(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// Function-local statics: resolved once, thread-safe, on first use.
#define REAL(name)                                                      \
    name##_fn real_##name()                                             \
    {                                                                   \
        static const name##_fn fn = next_definition<name##_fn>(#name);  \
        return fn;                                                      \
    }

REAL(socket)
REAL(bind)
REAL(sendto)
REAL(sendmsg)
REAL(recv)
REAL(recvfrom)
REAL(recvmsg)
REAL(read)
REAL(close)
REAL(ioctl)
