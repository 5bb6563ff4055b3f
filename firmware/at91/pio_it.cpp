// Pin-change interrupt dispatcher of PIO controller A.
#include "at91/pio_it.h"

#include "at91/aic.h"
#include "at91/regs_pmc.h"

using at91::reg;

namespace {

struct Source {
    const Pin* pin;
    PioItHandler handler;
};

// An entry is complete before the count that takes it in is stored, so the dispatcher
// never sees half an entry.
Source sources[PIO_IT_MAX_SOURCES];
volatile unsigned int source_count = 0;

void dispatch()
{
    // Reading ISR clears every pending change; only enabled lines count.
    uint32_t status = reg(PIOA_BASE, PIO_ISR);
    status &= reg(PIOA_BASE, PIO_IMR);
    const unsigned int count = source_count;
    for (unsigned int i = 0; i < count; ++i) {
        const Source& s = sources[i];
        if (s.pin->pio == PIOA_BASE && (status & s.pin->mask) != 0) {
            s.handler(s.pin);
        }
    }
}

}  // namespace

void PIO_InitializeInterrupts(unsigned int priority)
{
    source_count = 0;
    reg(PMC_BASE, PMC_PCER) = 1u << ID_PIOA;
    const uint32_t dropped = reg(PIOA_BASE, PIO_ISR);  // the read clears them
    (void)dropped;
    reg(PIOA_BASE, PIO_IDR) = 0xFFFFFFFFu;
    AIC_ConfigureIT(ID_PIOA, priority | AIC_SRCTYPE_INT_LEVEL_SENSITIVE, dispatch);
    AIC_EnableIT(ID_PIOA);
}

void PIO_ConfigureIt(const Pin* pin, PioItHandler handler)
{
    const unsigned int count = source_count;
    if (count >= PIO_IT_MAX_SOURCES) {
        return;
    }
    sources[count].pin = pin;
    sources[count].handler = handler;
    source_count = count + 1;
}

void PIO_EnableIt(const Pin* pin)
{
    const uint32_t dropped = reg(pin->pio, PIO_ISR);  // the read clears them
    (void)dropped;
    reg(pin->pio, PIO_IER) = pin->mask;
}
