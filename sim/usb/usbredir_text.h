// How the usbredir server's log lines write the protocol's numbers; its files share it.
#pragma once

#include <cstdio>
#include <string>

namespace sim::usbredir_text {

inline std::string hex2(unsigned v)
{
    char b[8];
    std::snprintf(b, sizeof b, "0x%02x", v & 0xFF);
    return b;
}

}  // namespace sim::usbredir_text
