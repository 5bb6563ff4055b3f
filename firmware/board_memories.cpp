#include "board_memories.h"

#include "at91/regs_mc.h"

using at91::reg;

namespace {

// A word of memory (not a register) at an absolute address.
volatile uint32_t& word_at(uint32_t address)
{
    return *reinterpret_cast<volatile uint32_t*>(address);
}

// 1 when the SRAM is seen at address 0, 0 when the flash is. The first SRAM word
// is changed and compared with the word at 0, then put back as it was.
// Address 0 is a real memory here; this file is built without null-pointer
// assumptions so that the access stays.
unsigned char BOARD_GetRemap(void)
{
    volatile uint32_t& sram = word_at(SRAM_BASE);
    volatile uint32_t& alias = word_at(0);
    const uint32_t word = sram;
    sram = word + 1;
    const bool same = alias == sram;
    sram = word;
    return same ? 1 : 0;
}

}  // namespace

// MC_RCR toggles the mapping, so the command is given only when it is needed.
extern "C" void BOARD_RemapRam(void)
{
    if (BOARD_GetRemap() != 1) {
        reg(MC_BASE, MC_RCR) = MC_RCB;
    }
}

extern "C" void BOARD_RemapFlash(void)
{
    if (BOARD_GetRemap() != 0) {
        reg(MC_BASE, MC_RCR) = MC_RCB;
    }
}
