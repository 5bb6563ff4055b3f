#include "chip/unmodelled.h"

#include <cstdio>

namespace sim {

const Window UNMODELLED_WINDOWS[] = {
    {"TC", 0xFFFA0000, 0x4000},
    {"TWI", 0xFFFB8000, 0x4000},
    {"USART0", 0xFFFC0000, 0x4000},
    {"USART1", 0xFFFC4000, 0x4000},
    {"PWMC", 0xFFFCC000, 0x4000},
    {"ADC", 0xFFFD8000, 0x4000},
    {"SPI", 0xFFFE0000, 0x4000},
    {"VREG", 0xFFFFFD60, 0x10},
};
const std::size_t UNMODELLED_WINDOW_COUNT = sizeof UNMODELLED_WINDOWS / sizeof UNMODELLED_WINDOWS[0];

std::uint32_t Unmodelled::read(std::uint32_t offset)
{
    char b[96];
    std::snprintf(b, sizeof b, "%s is not modelled (read at offset 0x%04X)", name().c_str(), offset);
    s_.log.unsupported(b);
    return 0;
}

void Unmodelled::write(std::uint32_t offset, std::uint32_t value)
{
    char b[112];
    std::snprintf(b, sizeof b, "%s is not modelled (write of 0x%08X at offset 0x%04X)", name().c_str(), value, offset);
    s_.log.unsupported(b);
}

}  // namespace sim
