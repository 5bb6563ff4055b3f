// PIO driver.
#include "at91/pio.h"

#include "at91/cpu.h"

#include "at91/regs_pmc.h"

using at91::reg;

namespace {

// Writes the record's lines into one of the controller's register pairs: the one that
// sets their bit when 'set' holds, the one that clears it otherwise.
void write_pair(const Pin& pin, bool set, uint32_t set_offset, uint32_t clear_offset)
{
    reg(pin.pio, set ? set_offset : clear_offset) = pin.mask;
}

void configure_one(const Pin& pin)
{
    // No change interrupt from a line while its role changes.
    reg(pin.pio, PIO_IDR) = pin.mask;
    write_pair(pin, pin.attribute & PIO_PULLUP, PIO_PUER, PIO_PUDR);
    switch (pin.type) {
    case PIO_PERIPH_A:
    case PIO_PERIPH_B:
        write_pair(pin, pin.type == PIO_PERIPH_B, PIO_BSR, PIO_ASR);
        reg(pin.pio, PIO_PDR) = pin.mask;
        break;
    case PIO_INPUT:
        // Input sampling needs the controller's clock.
        reg(PMC_BASE, PMC_PCER) = 1u << pin.id;
        write_pair(pin, pin.attribute & PIO_DEGLITCH, PIO_IFER, PIO_IFDR);
        reg(pin.pio, PIO_ODR) = pin.mask;
        reg(pin.pio, PIO_PER) = pin.mask;
        break;
    case PIO_OUTPUT_0:
    case PIO_OUTPUT_1:
        write_pair(pin, pin.attribute & PIO_OPENDRAIN, PIO_MDER, PIO_MDDR);
        // The starting level is latched before the line is driven, so it never glitches.
        write_pair(pin, pin.type == PIO_OUTPUT_1, PIO_SODR, PIO_CODR);
        reg(pin.pio, PIO_OER) = pin.mask;
        reg(pin.pio, PIO_PER) = pin.mask;
        break;
    default: break;
    }
}

}  // namespace

unsigned char PIO_Configure(const Pin* list, unsigned int size)
{
    for (unsigned int i = 0; i < size; ++i) {
        configure_one(list[i]);
    }
    return 1;
}

RAMFUNC void PIO_Set(const Pin* pin)
{
    reg(pin->pio, PIO_SODR) = pin->mask;
}

RAMFUNC void PIO_Clear(const Pin* pin)
{
    reg(pin->pio, PIO_CODR) = pin->mask;
}

unsigned char PIO_Get(const Pin* pin)
{
    uint32_t levels;
    if (pin->type == PIO_OUTPUT_0 || pin->type == PIO_OUTPUT_1) {
        levels = reg(pin->pio, PIO_ODSR);
    } else {
        levels = reg(pin->pio, PIO_PDSR);
    }
    return (levels & pin->mask) != 0 ? 1 : 0;
}
