// PMC and CKGR model. Start-up times are counted in slow-clock cycles from the
// write that starts them: MOSCS rises OSCOUNT x 8 cycles after CKGR_MOR enables the
// oscillator, LOCK PLLCOUNT cycles after CKGR_PLLR is written (with the main clock
// running and DIV, MUL non-zero); a PMC_MCKR write drops MCKRDY, and the master
// clock changes when MCKRDY rises again, two slow-clock cycles later, or once the
// selected clock runs if it is still starting. Rewriting CKGR_PLLR while the PLL
// drives the master clock drops LOCK and MCKRDY; the master clock goes on at its
// old rate until the PLL locks again, when it takes the new rate and MCKRDY returns.
// PLLCK = MAINCK x (MUL + 1) / DIV; MCK = source / 2^PRES; UDPCK = PLLCK / 2^USBDIV.
#include "chip/pmc.h"

namespace sim {

using namespace pmc_reg;

namespace {
constexpr std::uint64_t SLOW_HZ = 32768;
constexpr std::uint32_t PCKX = PCK0 | PCK1 | PCK2;
Picos slow_cycles(std::uint64_t n)
{
    return n * 1'000'000'000'000ull / SLOW_HZ;
}
}  // namespace

Pmc::Pmc(
    Services& s, std::uint64_t crystal_hz, std::function<void(std::uint64_t)> set_mck, std::function<void(bool)> irq)
    : Peripheral("PMC", PMC_BASE, PMC_SIZE, s.log),
      s_(s),
      crystal_(crystal_hz),
      set_mck_(std::move(set_mck)),
      irq_(std::move(irq))
{
    reset();
}

void Pmc::reset()
{
    scsr_ = SCSR_RESET;
    pcsr_ = 0;
    mor_ = 0;
    pllr_ = PLLR_RESET;
    mckr_ = 0;
    sr_ = MCKRDY;
    imr_ = 0;
    mosc_pending_ = lock_pending_ = mck_pending_ = false;
    mck_waits_for_source_ = false;
    mck_ = SLOW_HZ;
    set_mck_(mck_);
}

std::uint64_t Pmc::pll_hz() const
{
    const std::uint32_t div = field_get(pllr_, DIV), mul = field_get(pllr_, MUL);
    if (!(sr_ & LOCK) || div == 0 || mul == 0) return 0;
    return main_hz() * (mul + 1) / div;
}

std::uint64_t Pmc::usb_clock_hz() const
{
    if (!(scsr_ & UDP)) return 0;  // UDP clock off
    const std::uint32_t usbdiv = field_get(pllr_, USBDIV);
    if (usbdiv == USBDIV_RESERVED) return 0;
    return pll_hz() >> usbdiv;
}

std::uint64_t Pmc::compute_mck() const
{
    std::uint64_t src = 0;
    switch (field_get(mckr_, CSS)) {
    case CSS_SLOW_CLK: src = SLOW_HZ; break;
    case CSS_MAIN_CLK: src = main_hz(); break;
    case CSS_PLL_CLK: src = pll_hz(); break;
    default: break;
    }
    const std::uint32_t pres = field_get(mckr_, PRES);
    if (pres == PRES_RESERVED) return 0;
    return src >> pres;
}

void Pmc::update_irq()
{
    irq_((sr_ & imr_) != 0);
}

void Pmc::schedule_mckrdy()
{
    if (mck_pending_) s_.sched.cancel(mck_ev_);
    sr_ &= ~MCKRDY;
    mck_waits_for_source_ = false;
    mck_pending_ = true;
    mck_ev_ = s_.sched.after(slow_cycles(2), [this] {
        mck_pending_ = false;
        switch_mck();
    });
    update_irq();
}

// The master clock takes the selected source, or waits for it while it is starting.
void Pmc::switch_mck()
{
    const std::uint64_t hz = compute_mck();
    if (hz == 0) {
        const std::uint32_t css = field_get(mckr_, CSS);
        if ((css == CSS_PLL_CLK && lock_pending_) || (css == CSS_MAIN_CLK && mosc_pending_)) {
            mck_waits_for_source_ = true;
            return;
        }
        // The chosen clock does not run: the real chip would stop here.
        s_.log.unsupported("PMC: master clock switched to a clock that is not running");
        return;
    }
    mck_ = hz;
    set_mck_(hz);
    sr_ |= MCKRDY;
    update_irq();
}

void Pmc::source_started()
{
    if (!mck_waits_for_source_) return;
    mck_waits_for_source_ = false;
    switch_mck();
}

std::uint32_t Pmc::peek(std::uint32_t off)
{
    switch (off) {
    case PMC_SCSR: return scsr_;
    case PMC_PCSR: return pcsr_;
    case CKGR_MOR: return mor_;
    case CKGR_MCFR: {
        // MAINF: main clock cycles in 16 slow-clock cycles, MAINRDY once measured.
        if (!(sr_ & MOSCS)) return 0;
        return MAINRDY | field_put(static_cast<std::uint32_t>(crystal_ * 16 / SLOW_HZ), MAINF);
    }
    case CKGR_PLLR: return pllr_;
    case PMC_MCKR: return mckr_;
    case PMC_SR: return sr_;
    case PMC_IMR: return imr_;
    case PMC_PCK0:
    case PMC_PCK1:
    case PMC_PCK2: return 0;
    default: return 0;  // reported by read(); a debugger's look stays quiet
    }
}

std::uint32_t Pmc::read(std::uint32_t off)
{
    switch (off) {
    case PMC_SCSR:
    case PMC_PCSR:
    case CKGR_MOR:
    case CKGR_MCFR:
    case CKGR_PLLR:
    case PMC_MCKR:
    case PMC_SR:
    case PMC_IMR:
    case PMC_PCK0:
    case PMC_PCK1:
    case PMC_PCK2: return peek(off);
    default: return reserved(off, false);
    }
}

void Pmc::write(std::uint32_t off, std::uint32_t v)
{
    switch (off) {
    case PMC_SCER:
        if (v & PCKX) s_.log.unsupported("PMC: programmable clock outputs PCK0-PCK2");
        scsr_ |= v & (PCK | UDP | PCKX);
        return;
    case PMC_SCDR:
        if (v & PCK) s_.log.unsupported("PMC: processor clock disabled (idle mode)");
        scsr_ &= ~(v & (UDP | PCKX));
        return;
    case PMC_PCER: pcsr_ |= v & ~ALWAYS_CLOCKED; return;
    case PMC_PCDR: pcsr_ &= ~(v & ~ALWAYS_CLOCKED); return;
    case CKGR_MOR: {
        const bool was_on = mor_ & MOSCEN;
        mor_ = v & (OSCOUNT | OSCBYPASS | MOSCEN);
        if (mor_ & OSCBYPASS) s_.log.unsupported("CKGR: oscillator bypass (OSCBYPASS)");
        if (!(mor_ & MOSCEN)) {
            if (mosc_pending_) s_.sched.cancel(mosc_ev_);
            mosc_pending_ = false;
            sr_ &= ~MOSCS;
        } else if (!was_on) {
            const std::uint32_t oscount = field_get(mor_, OSCOUNT);
            mosc_pending_ = true;
            mosc_ev_ = s_.sched.after(slow_cycles(std::uint64_t{oscount} * 8), [this] {
                mosc_pending_ = false;
                sr_ |= MOSCS;
                update_irq();
                source_started();
            });
        }
        update_irq();
        return;
    }
    case CKGR_PLLR: {
        pllr_ = v & (USBDIV | MUL | OUT | PLLCOUNT | DIV);
        if (field_get(pllr_, OUT) != 0) s_.log.unsupported("CKGR: PLL OUT field other than 0");
        if (lock_pending_) s_.sched.cancel(lock_ev_);
        lock_pending_ = false;
        sr_ &= ~LOCK;
        const std::uint32_t div = field_get(pllr_, DIV), mul = field_get(pllr_, MUL);
        if (div != 0 && mul != 0) {
            if (!(sr_ & MOSCS)) s_.log.unsupported("CKGR: PLL started without a stable main oscillator");
            const std::uint32_t count = field_get(pllr_, PLLCOUNT);
            lock_pending_ = true;
            lock_ev_ = s_.sched.after(slow_cycles(count), [this] {
                lock_pending_ = false;
                if (!(sr_ & MOSCS)) return;  // no input clock: the PLL cannot lock
                sr_ |= LOCK;
                update_irq();
                source_started();
            });
        }
        if (field_get(mckr_, CSS) == CSS_PLL_CLK) {
            // The master clock runs from the PLL being changed: it keeps its rate
            // until the PLL locks again, then takes the new one.
            if (mck_pending_) s_.sched.cancel(mck_ev_);
            mck_pending_ = false;
            sr_ &= ~MCKRDY;
            if (lock_pending_)
                mck_waits_for_source_ = true;
            else
                s_.log.unsupported("PMC: PLL stopped while it drives the master clock");
        }
        update_irq();
        return;
    }
    case PMC_MCKR:
        if (((v ^ mckr_) & CSS) && ((v ^ mckr_) & PRES))
            s_.log.unsupported("PMC: PMC_MCKR changes CSS and PRES in one write (the programming sequence "
                               "writes them in two steps, waiting for MCKRDY between)");
        mckr_ = v & (PRES | CSS);
        if (field_get(mckr_, CSS) == CSS_RESERVED) s_.log.unsupported("PMC: reserved master clock source CSS = 2");
        schedule_mckrdy();
        return;
    case PMC_PCK0:
    case PMC_PCK1:
    case PMC_PCK2:
        if (v) s_.log.unsupported("PMC: programmable clocks PCK0-PCK2");
        return;
    case PMC_IER:
        imr_ |= v & (MOSCS | LOCK | MCKRDY | PCKRDY0 | PCKRDY1 | PCKRDY2);
        update_irq();
        return;
    case PMC_IDR:
        imr_ &= ~v;
        update_irq();
        return;
    default: reserved(off, true, v); return;
    }
}

}  // namespace sim
