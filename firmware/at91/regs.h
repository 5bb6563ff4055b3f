// The register maps of the AT91SAM7S256, one peripheral a file (regs_<peripheral>.h),
// under the chip manual's names.
//
// One convention throughout: a peripheral's base address is <PERIPHERAL>_BASE, from the
// chip's memory map, and its registers are offsets from that base, from the peripheral's
// user-interface table. at91::reg(base, offset) is a register; at91::reg<base, offset>(i)
// is register i of an array of them. Fields are masks in place; a numeric field above bit 0
// also has its <FIELD>_SHIFT, and the values of a field are named in place beside it.
// Offsets rather than absolute addresses: the PIO and SSC drivers work on the instance the
// caller names (a Pin's controller, the SSC's base argument), the PDC channel sits at the
// same offsets in every peripheral that has one (regs_pdc.h), and the IRQ dispatcher in
// board_cstartup.S reaches the AIC the same way (the base in a register, the offset in
// the load).
#pragma once

#include <stdint.h>

namespace at91 {

// The 32-bit register at 'offset' from a peripheral's base address.
inline volatile uint32_t& reg(uint32_t base, uint32_t offset)
{
    return *reinterpret_cast<volatile uint32_t*>(base + offset);
}

// Register 'index' of an array of registers 4 bytes apart, one per source or endpoint
// (AIC_SMR, AIC_SVR, UDP_CSR, UDP_FDR), at offset FIRST. Base and offset are template
// arguments so that the address folds to one constant plus 4 * index.
template <uint32_t BASE, uint32_t FIRST> inline volatile uint32_t& reg(uint32_t index)
{
    return *reinterpret_cast<volatile uint32_t*>(BASE + FIRST + 4 * index);
}

}  // namespace at91

// Peripheral identifiers: AIC source numbers and PMC_PCER/PCDR/PCSR bits.
constexpr uint32_t ID_FIQ = 0;  // advanced interrupt controller, FIQ
constexpr uint32_t ID_SYSC = 1;  // system peripherals (DBGU, PIT, RTT, WDT, RSTC, PMC, MC)
constexpr uint32_t ID_PIOA = 2;
constexpr uint32_t ID_ADC = 4;
constexpr uint32_t ID_SPI = 5;
constexpr uint32_t ID_US0 = 6;
constexpr uint32_t ID_US1 = 7;
constexpr uint32_t ID_SSC = 8;
constexpr uint32_t ID_TWI = 9;
constexpr uint32_t ID_PWMC = 10;
constexpr uint32_t ID_UDP = 11;
constexpr uint32_t ID_TC0 = 12;
constexpr uint32_t ID_TC1 = 13;
constexpr uint32_t ID_TC2 = 14;
constexpr uint32_t ID_IRQ0 = 30;
constexpr uint32_t ID_IRQ1 = 31;

// The internal memories (before the remap; the one mapped at 0 is also seen there).
constexpr uint32_t FLASH_BASE = 0x00100000u;
constexpr uint32_t FLASH_SIZE = 0x00040000u;
constexpr uint32_t SRAM_BASE = 0x00200000u;
constexpr uint32_t SRAM_SIZE = 0x00010000u;
