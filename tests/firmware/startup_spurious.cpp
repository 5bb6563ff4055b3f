// Test image: one edge-triggered source that the test raises from outside, so
// that it can halt the core at the dispatcher and look at or clear the AIC.
#include "at91/aic.h"
#include "at91/regs_aic.h"
#include "rt/rt.h"

extern "C" {
volatile uint32_t ready;
volatile uint32_t served;
volatile uint32_t main_passes;
void spurious_test_handler(void);
}

extern "C" void spurious_test_handler(void)
{
    served = served + 1;
}

int main()
{
    AIC_ConfigureIT(ID_ADC, AIC_SRCTYPE_INT_EDGE_TRIGGERED | 3, spurious_test_handler);
    AIC_EnableIT(ID_ADC);
    ready = 1;
    for (;;) {
        main_passes = main_passes + 1;
    }
}
