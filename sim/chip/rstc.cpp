// RSTC model. RSTC_CR and RSTC_MR take a write only with the key 0xA5 in bits
// 31:24. PROCRST (with or without PERRST) resets the chip as the watchdog does;
// EXTRST alone drives NRST, which on this board resets nothing else: reported.
// RSTC_SR gives RSTTYP of the last reset and NRSTL (the pin is high: pulled up).
// Nothing on the board drives NRST, so a user reset never comes whatever URSTEN
// says; the NRST pulse of EXTRST (2^(ERSTL+1) slow-clock cycles) reaches no part.
#include "chip/rstc.h"

#include <string>

namespace sim {

using namespace rstc_reg;

Rstc::Rstc(Services& s, std::function<void()> chip_reset)
    : Peripheral("RSTC", RSTC_BASE, RSTC_SIZE, s.log), s_(s), chip_reset_(std::move(chip_reset))
{
}

void Rstc::reset()
{
    mr_ = 0;
}

std::uint32_t Rstc::peek(std::uint32_t off)
{
    switch (off) {
    case RSTC_SR: return field_put(static_cast<std::uint32_t>(cause_), RSTTYP) | NRSTL;
    case RSTC_MR: return mr_;
    default: return 0;  // reported by read(); a debugger's look stays quiet
    }
}

std::uint32_t Rstc::read(std::uint32_t off)
{
    if (off != RSTC_SR && off != RSTC_MR) return reserved(off, false);
    return peek(off);
}

void Rstc::write(std::uint32_t off, std::uint32_t v)
{
    if (off != RSTC_CR && off != RSTC_MR) {
        reserved(off, true, v);
        return;
    }
    if ((v & KEY_FIELD) != KEY) {
        s_.log.info("RSTC: write without the key 0xA5; ignored");
        return;
    }
    switch (off) {
    case RSTC_CR:
        if (v & PROCRST) {
            if (v & EXTRST) {
                s_.log.info("RSTC: software reset with NRST driven low for " +
                    std::to_string(2u << field_get(mr_, ERSTL)) + " slow-clock cycles (ERSTL)");
            }
            s_.log.info("RSTC: software reset");
            cause_ = Cause::Software;
            chip_reset_();
        } else if (v & (PERRST | EXTRST)) {
            s_.log.unsupported("RSTC: peripheral or external reset without the processor reset");
        }
        return;
    case RSTC_MR:
        mr_ = v & (URSTEN | URSTIEN | ERSTL | BODIEN);
        if (mr_ & (URSTIEN | BODIEN)) s_.log.unsupported("RSTC: user reset or brownout interrupts (RSTC_MR)");
        return;
    default: return;
    }
}

}  // namespace sim
