// What the stub tells GDB about the board: the registers (the standard ARM core
// feature plus the banked registers of the other modes) in the order of the `g`
// packet, and the memory map that makes GDB's `load` program the flash.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim::gdb {

// CPSR M[4:0] values.
enum class CpuMode : std::uint32_t {
    Usr = 0x10,
    Fiq = 0x11,
    Irq = 0x12,
    Svc = 0x13,
    Abt = 0x17,
    Und = 0x1B,
    Sys = 0x1F
};

struct RegisterInfo {
    enum Kind {
        Core,  // r0..r15 as the current mode sees them (`index`)
        Cpsr,
        Spsr,  // the current mode's SPSR (none in User and System mode)
        Banked,  // `index` 13 (SP), 14 (LR) or -1 (SPSR) of `mode`
    };
    const char* name;
    unsigned regnum;  // GDB's register number (the `p`/`P` packets)
    Kind kind;
    int index;
    CpuMode mode;
};

// In `g` packet order.
const std::vector<RegisterInfo>& registers();
const RegisterInfo* find_register(unsigned regnum);

std::string target_xml();
std::string memory_map_xml();

// The memory map of the AT91SAM7S256 as GDB sees it.
constexpr std::uint32_t FLASH_START = 0x00100000, FLASH_LENGTH = 256 * 1024;
constexpr std::uint32_t FLASH_BLOCK = 256;  // the flash's page
constexpr std::uint32_t SRAM_START = 0x00200000, SRAM_LENGTH = 64 * 1024;
constexpr std::uint32_t ALIAS_LENGTH = 256 * 1024;  // address 0: the flash at reset, the SRAM after the remap
constexpr std::uint32_t PERIPHERAL_START = 0xFFFA0000;
constexpr std::uint32_t PERIPHERAL_LENGTH = 0x00060000;

}  // namespace sim::gdb
