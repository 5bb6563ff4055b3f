// Test image: a source enabled without a handler of its own ends in
// defaultIrqHandler; the test then raises one source above it and one below.
#include "at91/aic.h"
#include "at91/regs_aic.h"
#include "rt/rt.h"

using at91::reg;

extern "C" {
volatile uint32_t high_count;
volatile uint32_t low_count;
volatile uint32_t main_passes;
}

namespace {

constexpr unsigned ORPHAN_SOURCE = 4;  // priority 3, vector left at defaultIrqHandler
constexpr unsigned HIGH_SOURCE = 5;  // priority 6
constexpr unsigned LOW_SOURCE = 6;  // priority 1

void high_handler()
{
    high_count = high_count + 1;
}
void low_handler()
{
    low_count = low_count + 1;
}

}  // namespace

int main()
{
    AIC_ConfigureIT(HIGH_SOURCE, AIC_SRCTYPE_INT_EDGE_TRIGGERED | 6, high_handler);
    AIC_EnableIT(HIGH_SOURCE);
    AIC_ConfigureIT(LOW_SOURCE, AIC_SRCTYPE_INT_EDGE_TRIGGERED | 1, low_handler);
    AIC_EnableIT(LOW_SOURCE);
    // Mode only: the vector stays as LowLevelInit left it.
    reg<AIC_BASE, AIC_SMR>(ORPHAN_SOURCE) = AIC_SRCTYPE_INT_EDGE_TRIGGERED | 3;
    AIC_EnableIT(ORPHAN_SOURCE);
    reg(AIC_BASE, AIC_ISCR) = 1u << ORPHAN_SOURCE;
    for (;;) {
        main_passes = main_passes + 1;
    }
}
