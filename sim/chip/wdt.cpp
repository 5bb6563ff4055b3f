// WDT model: WDV is counted down at SLCK/128; at zero the watchdog sets WDUNF,
// raises its interrupt (WDFIEN) and resets the chip (WDRSTEN). WDT_MR takes only
// its first write after a reset; WDT_CR restarts the counter when keyed (0xA5),
// and a restart while the counter is above WDD is an error (WDERR).
// The counter is 12 bits, loaded with WDV and counted down; it underflows on the
// tick after it reached 0 (0 is still inside the permitted window 0..WDD), so the
// watchdog fires WDV + 1 ticks after a restart.
// What the model does not cover is reported: a processor-only reset (WDRPROC), a
// watchdog that keeps counting while a debugger halts the core (WDDBGHLT = 0: the
// simulated time stands still then), WDT_MR written within three slow-clock cycles
// of a WDT_CR restart. WDIDLEHLT needs the idle mode, which the PMC reports.
#include "chip/wdt.h"

namespace sim {

using namespace wdt_reg;

namespace {
constexpr Picos TICK = 128ull * 1'000'000'000'000ull / 32768;  // SLCK/128
constexpr Picos CR_TO_MR = 3ull * 1'000'000'000'000ull / 32768;  // three slow-clock cycles
}  // namespace

Wdt::Wdt(Services& s, std::function<void()> chip_reset, std::function<void(bool)> irq)
    : Peripheral("WDT", WDT_BASE, WDT_SIZE, s.log), s_(s), chip_reset_(std::move(chip_reset)), irq_(std::move(irq))
{
    reset();
}

void Wdt::reset()
{
    mr_ = MR_RESET;
    sr_ = 0;
    mr_written_ = false;
    told_ = false;
    cr_written_ = false;
    ev_ = 0;
    irq_(false);
    restart();
}

void Wdt::restart()
{
    if (ev_) s_.sched.cancel(ev_);
    ev_ = 0;
    restarted_at_ = s_.sched.now();
    if (mr_ & WDDIS) return;
    const std::uint64_t wdv = field_get(mr_, WDV);
    ev_ = s_.sched.after(TICK * (wdv + 1), [this] { expire(); });
}

void Wdt::expire()
{
    ev_ = 0;
    sr_ |= WDUNF;
    if (mr_ & WDFIEN) irq_(true);
    if (mr_ & WDRSTEN) {
        chip_reset_();
        return;
    }
    restart();
}

std::uint32_t Wdt::peek(std::uint32_t off)
{
    if (off == WDT_MR) return mr_;
    if (off == WDT_SR) return sr_;
    return 0;  // reported by read(); a debugger's look stays quiet
}

std::uint32_t Wdt::read(std::uint32_t off)
{
    if (off != WDT_MR && off != WDT_SR) return reserved(off, false);
    const std::uint32_t v = peek(off);
    if (off == WDT_SR) {
        sr_ = 0;
        irq_(false);
    }
    return v;
}

void Wdt::write(std::uint32_t off, std::uint32_t v)
{
    switch (off) {
    case WDT_CR: {
        if ((v & KEY_FIELD) != KEY || !(v & WDRSTT)) return;  // without the key the write is ignored
        cr_written_ = true;
        cr_written_at_ = s_.sched.now();
        if (mr_ & WDDIS) return;
        const std::uint64_t wdd = field_get(mr_, WDD);
        const std::uint64_t elapsed = (s_.sched.now() - restarted_at_) / TICK;
        const std::uint64_t wdv = field_get(mr_, WDV);
        const std::uint64_t counter = elapsed >= wdv ? 0 : wdv - elapsed;
        if (counter > wdd) {
            sr_ |= WDERR;  // restarted too early
            if (mr_ & WDFIEN) irq_(true);
            if (mr_ & WDRSTEN) {
                chip_reset_();
                return;
            }
        }
        restart();
        return;
    }
    case WDT_MR:
        if (mr_written_) {
            if (!told_) s_.log.info("WDT: WDT_MR written again after reset; ignored (it takes one write)");
            told_ = true;
            return;
        }
        mr_written_ = true;
        if (cr_written_ && s_.sched.now() - cr_written_at_ < CR_TO_MR)
            s_.log.unsupported("WDT: WDT_MR written within three slow-clock cycles of a WDT_CR restart");
        mr_ = v & (WDIDLEHLT | WDDBGHLT | WDD | WDDIS | WDRPROC | WDRSTEN | WDFIEN | WDV);
        if (!(mr_ & WDDIS)) {
            if (field_get(mr_, WDV) == 0) s_.log.unsupported("WDT: WDV = 0 with the watchdog enabled");
            if ((mr_ & WDRPROC) && (mr_ & WDRSTEN))
                s_.log.unsupported("WDT: WDRPROC (a watchdog reset of the processor alone)");
            if (!(mr_ & WDDBGHLT))
                s_.log.unsupported("WDT: WDDBGHLT = 0 (counting on while a debugger halts the core)");
        }
        restart();
        return;
    default: reserved(off, true, v);
    }
}

}  // namespace sim
