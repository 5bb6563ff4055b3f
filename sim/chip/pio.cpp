// PIO controller A. Outputs, pull-ups, multi-drive and peripheral routing work without
// the controller's clock; input sampling (PDSR) and change detection (ISR) need it, as
// on the chip. A line nobody drives and with its pull-up off floats: it keeps the level
// it had, so that handing a line from its pull-up to an output does not glitch.
#include "chip/pio.h"

namespace sim {

using namespace pio_reg;

Pio::Pio(IrqInput& irq, ClockGate& clocks, Log& log)
    : Peripheral("PIOA", PIOA_BASE, PIOA_SIZE, log), irq_(irq), clocks_(clocks)
{
    levels_ = 0xFFFFFFFF;  // every line pulled up
    levels_ = compute_levels();
}

void Pio::reset()
{
    psr_ = PSR_RESET;
    osr_ = ifsr_ = odsr_ = imr_ = isr_ = 0;
    mdsr_ = pusr_ = absr_ = owsr_ = 0;
    periph_driven_ = {};
    periph_level_ = {};
    sampled_ = 0;
    sampled_valid_ = false;
    update();
    update_irq();
}

std::uint32_t Pio::compute_levels() const
{
    std::uint32_t result = 0;
    for (unsigned n = 0; n < LINES; ++n) {
        const std::uint32_t b = bit(n);
        bool driven = false;
        bool out = false;
        if (psr_ & b) {
            if (osr_ & b) {
                driven = true;
                out = (odsr_ & b) != 0;
            }
        } else {
            const unsigned p = (absr_ & b) ? 1 : 0;
            if (periph_driven_[p] & b) {
                driven = true;
                out = (periph_level_[p] & b) != 0;
            }
        }
        // Multi-drive: the line is only ever pulled low by its driver.
        if (driven && out && (mdsr_ & b)) {
            driven = false;
        }
        bool value;
        if (driven) {
            value = out;
        } else if (ext_driven_ & b) {
            value = (ext_level_ & b) != 0;
        } else if ((pusr_ & b) == 0) {
            value = true;  // PUSR bit 0 means the pull-up is on
        } else {
            value = (levels_ & b) != 0;  // floating: the line holds its charge
        }
        if (value) {
            result |= b;
        }
    }
    return result;
}

void Pio::sample(std::uint32_t before)
{
    if (!clocks_.peripheral_clock(pid::PIOA)) {
        return;
    }
    // The clock's switching on is not seen here; the first clocked look at the pins
    // takes the levels from just before as the previous sample.
    if (!sampled_valid_) {
        sampled_ = before;
        sampled_valid_ = true;
    }
    isr_ |= levels_ ^ sampled_;
    sampled_ = levels_;
}

void Pio::update_irq()
{
    const bool level = (isr_ & imr_) != 0;
    if (level != irq_level_) {
        irq_level_ = level;
        irq_.set_irq_line(pid::PIOA, level);
    }
}

void Pio::update()
{
    const std::uint32_t now = compute_levels();
    const std::uint32_t before = levels_;
    const std::uint32_t changed = now ^ before;
    levels_ = now;
    sample(before);
    update_irq();
    if (changed == 0) {
        return;
    }
    for (unsigned n = 0; n < LINES; ++n) {
        if (changed & bit(n)) {
            watchers_.notify(n, (now & bit(n)) != 0);
        }
    }
}

std::uint32_t Pio::read_register(std::uint32_t offset, bool side_effects)
{
    switch (offset) {
    case PIO_PSR: return psr_;
    case PIO_OSR: return osr_;
    case PIO_IFSR: return ifsr_;
    case PIO_ODSR: return odsr_;
    case PIO_PDSR:
        if (side_effects) {
            sample(levels_);
            update_irq();
        }
        return sampled_;
    case PIO_IMR: return imr_;
    case PIO_ISR: {
        if (side_effects) {
            sample(levels_);
        }
        const std::uint32_t value = isr_;
        if (side_effects) {
            isr_ = 0;
            update_irq();
        }
        return value;
    }
    case PIO_MDSR: return mdsr_;
    case PIO_PUSR: return pusr_;
    case PIO_ABSR: return absr_;
    case PIO_OWSR: return owsr_;
    default:  // write-only or reserved
        return side_effects ? reserved(offset, false) : 0;
    }
}

std::uint32_t Pio::read(std::uint32_t offset)
{
    return read_register(offset, true);
}
std::uint32_t Pio::peek(std::uint32_t offset)
{
    return read_register(offset, false);
}

void Pio::write(std::uint32_t offset, std::uint32_t value)
{
    switch (offset) {
    case PIO_PER: psr_ |= value; break;
    case PIO_PDR: psr_ &= ~value; break;
    case PIO_OER: osr_ |= value; break;
    case PIO_ODR: osr_ &= ~value; break;
    case PIO_IFER: ifsr_ |= value; break;  // pulses shorter than a clock never occur here
    case PIO_IFDR: ifsr_ &= ~value; break;
    case PIO_SODR: odsr_ |= value; break;
    case PIO_CODR: odsr_ &= ~value; break;
    case PIO_ODSR: odsr_ = (odsr_ & ~owsr_) | (value & owsr_); break;
    case PIO_IER: imr_ |= value; break;
    case PIO_IDR: imr_ &= ~value; break;
    case PIO_MDER: mdsr_ |= value; break;
    case PIO_MDDR: mdsr_ &= ~value; break;
    case PIO_PUDR: pusr_ |= value; break;
    case PIO_PUER: pusr_ &= ~value; break;
    case PIO_ASR: absr_ &= ~value; break;
    case PIO_BSR: absr_ |= value; break;
    case PIO_OWER: owsr_ |= value; break;
    case PIO_OWDR: owsr_ &= ~value; break;
    default: reserved(offset, true, value); return;
    }
    update();
}

bool Pio::level(unsigned line) const
{
    return line < LINES && (levels_ & bit(line)) != 0;
}

bool Pio::peripheral_owns(unsigned line, char periph) const
{
    if (line >= LINES || (psr_ & bit(line))) {
        return false;
    }
    const bool b_selected = (absr_ & bit(line)) != 0;
    return periph == 'B' ? b_selected : (periph == 'A' && !b_selected);
}

void Pio::drive_external(unsigned line, int level)
{
    if (line >= LINES) {
        return;
    }
    if (level == RELEASED) {
        ext_driven_ &= ~bit(line);
    } else {
        ext_driven_ |= bit(line);
        if (level) {
            ext_level_ |= bit(line);
        } else {
            ext_level_ &= ~bit(line);
        }
    }
    update();
}

void Pio::peripheral_output(unsigned line, char periph, bool level)
{
    if (line >= LINES || (periph != 'A' && periph != 'B')) {
        return;
    }
    const unsigned p = periph == 'B' ? 1 : 0;
    periph_driven_[p] |= bit(line);
    if (level) {
        periph_level_[p] |= bit(line);
    } else {
        periph_level_[p] &= ~bit(line);
    }
    update();
}

Subscription Pio::watch(std::function<void(unsigned line, bool level)> fn)
{
    return watchers_.add(std::move(fn));
}

}  // namespace sim
