// PIO driver.
#include "at91/pio.h"

#include "at91/cpu.h"

#include "at91/regs_pmc.h"

using at91::reg;

namespace {

void set_pullup(const Pin& pin)
{
    if (pin.attribute & PIO_PULLUP) {
        reg(pin.pio, PIO_PUER) = pin.mask;
    } else {
        reg(pin.pio, PIO_PUDR) = pin.mask;
    }
}

void configure_one(const Pin& pin)
{
    // No change interrupt from a line while its role changes.
    reg(pin.pio, PIO_IDR) = pin.mask;
    set_pullup(pin);
    switch (pin.type) {
    case PIO_PERIPH_A:
        reg(pin.pio, PIO_ASR) = pin.mask;
        reg(pin.pio, PIO_PDR) = pin.mask;
        break;
    case PIO_PERIPH_B:
        reg(pin.pio, PIO_BSR) = pin.mask;
        reg(pin.pio, PIO_PDR) = pin.mask;
        break;
    case PIO_INPUT:
        // Input sampling needs the controller's clock.
        reg(PMC_BASE, PMC_PCER) = 1u << pin.id;
        if (pin.attribute & PIO_DEGLITCH) {
            reg(pin.pio, PIO_IFER) = pin.mask;
        } else {
            reg(pin.pio, PIO_IFDR) = pin.mask;
        }
        reg(pin.pio, PIO_ODR) = pin.mask;
        reg(pin.pio, PIO_PER) = pin.mask;
        break;
    case PIO_OUTPUT_0:
    case PIO_OUTPUT_1:
        if (pin.attribute & PIO_OPENDRAIN) {
            reg(pin.pio, PIO_MDER) = pin.mask;
        } else {
            reg(pin.pio, PIO_MDDR) = pin.mask;
        }
        // The starting level is latched before the line is driven, so it never glitches.
        if (pin.type == PIO_OUTPUT_1) {
            reg(pin.pio, PIO_SODR) = pin.mask;
        } else {
            reg(pin.pio, PIO_CODR) = pin.mask;
        }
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
