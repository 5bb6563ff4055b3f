// PIT model: CPIV counts MCK/16 up to PIV; at PIV it wraps, sets PITS and counts
// PICNT. Reading PIT_PIVR clears PITS and PICNT; PIT_PIIR reads without clearing.
// The interrupt (on the system source) is raised while PITS and PITIEN are set.
// PITEN takes effect only at CPIV = 0: cleared, CPIV counts on to PIV, wraps as
// usual and stops there; set while it still counts, it simply goes on.
// Writing a new PIV does not restart the counters.
#include "chip/pit.h"

namespace sim {

using namespace pit_reg;

Pit::Pit(Services& s, std::function<void(bool)> irq)
    : Peripheral("PIT", PIT_BASE, PIT_SIZE, s.log), s_(s), irq_(std::move(irq))
{
    reset();
}

void Pit::reset()
{
    mr_ = MR_RESET;
    picnt_ = 0;
    pits_ = false;
    counting_ = false;
    ev_ = 0;
    period_start_ = s_.sched.cycles();
    irq_(false);
}

std::uint32_t Pit::cpiv() const
{
    if (!counting_) return 0;
    const Cycle elapsed = s_.sched.cycles() - period_start_;
    return static_cast<std::uint32_t>(elapsed / 16);
}

void Pit::update_irq()
{
    irq_(pits_ && (mr_ & PITIEN));
}

void Pit::schedule()
{
    if (ev_) s_.sched.cancel(ev_);
    ev_ = 0;
    if (!counting_) return;
    const Cycle period = (Cycle{field_get(mr_, PIV)} + 1) * 16;
    const Cycle due = period_start_ + period;
    const Cycle now = s_.sched.cycles();
    ev_ = s_.sched.after_cycles(due > now ? due - now : 0, [this, period] {
        ev_ = 0;
        period_start_ += period;
        pits_ = true;
        picnt_ = (picnt_ + 1) & field_get(PICNT, PICNT);  // wraps at the field's width
        if (!(mr_ & PITEN)) counting_ = false;  // the disable waited for CPIV to wrap
        update_irq();
        schedule();
    });
}

std::uint32_t Pit::peek(std::uint32_t off)
{
    switch (off) {
    case PIT_MR: return mr_;
    case PIT_SR: return pits_ ? PITS : 0u;
    case PIT_PIVR:
    case PIT_PIIR: return field_put(picnt_, PICNT) | field_put(cpiv(), CPIV);
    default: return 0;  // reported by read(); a debugger's look stays quiet
    }
}

std::uint32_t Pit::read(std::uint32_t off)
{
    if (off != PIT_MR && off != PIT_SR && off != PIT_PIVR && off != PIT_PIIR) return reserved(off, false);
    const std::uint32_t v = peek(off);
    if (off == PIT_PIVR) {
        pits_ = false;
        picnt_ = 0;
        update_irq();
    }
    return v;
}

void Pit::write(std::uint32_t off, std::uint32_t v)
{
    if (off != PIT_MR) {
        reserved(off, true, v);
        return;
    }
    mr_ = v & (PITIEN | PITEN | PIV);
    if ((mr_ & PITEN) && !counting_) {
        counting_ = true;
        period_start_ = s_.sched.cycles();
    }
    update_irq();
    schedule();
}

}  // namespace sim
