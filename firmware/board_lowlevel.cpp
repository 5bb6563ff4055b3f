#include "board_lowlevel.h"

#include "at91/regs_aic.h"
#include "at91/regs_mc.h"
#include "at91/regs_pit.h"
#include "at91/regs_pmc.h"
#include "at91/regs_rtt.h"
#include "at91/regs_wdt.h"
#include "board_memories.h"

using at91::reg;

namespace {

// PLLCK = MAINCK * (MUL + 1) / DIV = MAINCK * 73 / 14; USB clock = PLLCK / 2.
constexpr uint32_t PLL_DIV = 14;
constexpr uint32_t PLL_MUL = 72;
constexpr uint32_t PLL_COUNT = 16;  // slow-clock cycles to lock
constexpr uint32_t USB_DIV = 1;
constexpr uint32_t OSC_COUNT = 64;  // x 8 slow-clock cycles of oscillator start-up

inline void wait_for(uint32_t flag)
{
    while ((reg(PMC_BASE, PMC_SR) & flag) == 0) { }
}

}  // namespace

extern "C" void defaultSpuriousHandler(void)
{
    // The dispatcher writes AIC_EOICR after we return: nothing more to do.
}

extern "C" void defaultFiqHandler(void)
{
    for (;;) { }
}

extern "C" void defaultIrqHandler(void)
{
    for (;;) { }
}

extern "C" void LowLevelInit(void)
{
    // One wait state before the clock is raised.
    reg(MC_BASE, MC_FMR) = MC_FWS_1FWS;

    reg(PMC_BASE, CKGR_MOR) = CKGR_MOSCEN | (OSC_COUNT << CKGR_OSCOUNT_SHIFT);
    wait_for(PMC_MOSCS);

    reg(PMC_BASE, CKGR_PLLR) = (PLL_DIV << CKGR_DIV_SHIFT) | (PLL_COUNT << CKGR_PLLCOUNT_SHIFT) |
        (PLL_MUL << CKGR_MUL_SHIFT) | (USB_DIV << CKGR_USBDIV_SHIFT);
    wait_for(PMC_LOCK);
    wait_for(PMC_MCKRDY);

    // Prescaler first, while the master clock still runs from the slow clock;
    // then the switch to the PLL.
    reg(PMC_BASE, PMC_MCKR) = PMC_PRES_CLK_2;
    wait_for(PMC_MCKRDY);
    reg(PMC_BASE, PMC_MCKR) = reg(PMC_BASE, PMC_MCKR) | PMC_CSS_PLL_CLK;
    wait_for(PMC_MCKRDY);

    reg(AIC_BASE, AIC_IDCR) = 0xFFFFFFFFu;
    reg<AIC_BASE, AIC_SVR>(ID_FIQ) = reinterpret_cast<uint32_t>(&defaultFiqHandler);
    // Source 31 (IRQ1) is never enabled and keeps its vector.
    for (uint32_t source = ID_SYSC; source < ID_IRQ1; ++source) {
        reg<AIC_BASE, AIC_SVR>(source) = reinterpret_cast<uint32_t>(&defaultIrqHandler);
    }
    reg(AIC_BASE, AIC_SPU) = reinterpret_cast<uint32_t>(&defaultSpuriousHandler);
    // Empty the eight-level priority stack, whatever a previous run left open.
    for (uint32_t level = AIC_PRIOR_LOWEST; level <= AIC_PRIOR_HIGHEST; ++level) {
        reg(AIC_BASE, AIC_EOICR) = 0;
    }
    reg(AIC_BASE, AIC_DCR) = AIC_DCR_PROT;

    // WDT_MR takes a single write after reset: the watchdog is off until the next one.
    reg(WDT_BASE, WDT_MR) = WDT_WDDIS;

    BOARD_RemapRam();

    reg(RTT_BASE, RTT_MR) = reg(RTT_BASE, RTT_MR) & ~(RTT_ALMIEN | RTT_RTTINCIEN);
    reg(PIT_BASE, PIT_MR) = reg(PIT_BASE, PIT_MR) & ~PIT_PITIEN;
}
