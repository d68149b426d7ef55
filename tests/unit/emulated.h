#pragma once
// The cross build's tests run under qemu-user, which lacks a few kernel
// interfaces; tests skip just those checks there, never on the board's own
// processor or natively.

#include <fstream>
#include <sstream>
#include <string>

// True when a MIPS program runs on a kernel of another processor.
inline bool running_under_emulator()
{
#if defined(__mips__)
    std::ifstream arch("/proc/sys/kernel/arch");
    std::string name;
    if (arch >> name)
        return name.compare(0, 4, "mips") != 0;
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::stringstream text;
    text << cpuinfo.rdbuf();
    return text.str().find("MIPS") == std::string::npos;
#else
    return false;
#endif
}
