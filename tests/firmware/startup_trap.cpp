// Test image: the test picks one exception for main to raise, and checks that
// it ends in its trap handler.
#include "at91/aic.h"
#include "at91/regs_aic.h"
#include "rt/rt.h"

using at91::reg;

extern "C" {
volatile uint32_t armed;
volatile uint32_t trap_kind;  // written by the test once armed is 1
}

namespace {

// Between the internal memories: nothing answers there.
constexpr uint32_t NOTHING = 0x00400000;

}  // namespace

int main()
{
    armed = 1;
    while (trap_kind == 0) { }
    switch (trap_kind) {
    case 1:
        __asm__ volatile(".word 0xE7F000F0");  // permanently undefined
        break;
    case 2:
        __asm__ volatile("svc 0x42");  // not a semihosting request
        break;
    case 3: {
        const uint32_t value = *reinterpret_cast<volatile uint32_t*>(NOTHING);
        armed = value;
        break;
    }
    case 4: {
        void (*nowhere)(void) = reinterpret_cast<void (*)(void)>(NOTHING);
        nowhere();
        break;
    }
    case 5:
        // FIQ from source 0, set by software, with FIQ unmasked in the core.
        reg<AIC_BASE, AIC_SMR>(ID_FIQ) = AIC_SRCTYPE_EXT_POSITIVE_EDGE;
        AIC_EnableIT(ID_FIQ);
        reg(AIC_BASE, AIC_ISCR) = 1u << ID_FIQ;
        __asm__ volatile("msr CPSR_c, #0x1F" ::: "memory");
        break;
    default: break;
    }
    for (;;) { }
}
