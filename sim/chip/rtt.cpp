// RTT model: RTT_VR counts SLCK / RTPRES (RTPRES = 0 means 2^16). RTTINC is set on
// each increment and ALMS when the counter reaches RTT_AR + 1; both clear on a read
// of RTT_SR. The counter is computed from time; events are scheduled only while an
// interrupt is enabled, so that an idle timer costs nothing.
// The slow clock and MCK are asynchronous: RTTRST restarts the divider and resets
// the counter, and a read of RTT_SR clears the flags, two slow-clock cycles after
// the access. Until then the counter counts on and the flags (and the interrupt)
// stay; an event that falls in those two cycles is cleared with them.
#include "chip/rtt.h"

namespace sim {

using namespace rtt_reg;

namespace {
constexpr Picos SLOW_SYNC = 2 * 1'000'000'000'000ull / 32768;  // two slow-clock cycles
}  // namespace

Rtt::Rtt(Services& s, std::function<void(bool)> irq)
    : Peripheral("RTT", RTT_BASE, RTT_SIZE, s.log), s_(s), irq_(std::move(irq))
{
    reset();
}

Picos Rtt::period() const
{
    const std::uint32_t rtpres = field_get(mr_, RTPRES);
    const std::uint64_t pres = rtpres == 0 ? 65536 : rtpres;
    return pres * 1'000'000'000'000ull / 32768;
}

void Rtt::reset()
{
    mr_ = MR_RESET;
    ar_ = AR_RESET;
    vr_ = 0;
    sr_ = 0;
    last_tick_ = s_.sched.now();
    ev_ = restart_ev_ = clear_ev_ = 0;
    irq_(false);
}

void Rtt::restart_counter()
{
    restart_ev_ = 0;
    catch_up();
    vr_ = 0;
    last_tick_ = s_.sched.now();
    update_irq();
    schedule();
}

void Rtt::clear_status()
{
    clear_ev_ = 0;
    catch_up();
    sr_ = 0;
    update_irq();
}

void Rtt::catch_up()
{
    const Picos now = s_.sched.now();
    const Picos p = period();
    if (now < last_tick_ + p) return;
    const std::uint64_t ticks = (now - last_tick_) / p;
    const std::uint32_t before = vr_;
    vr_ += static_cast<std::uint32_t>(ticks);
    last_tick_ += ticks * p;
    sr_ |= RTTINC;
    const std::uint32_t target = ar_ + 1;
    if (static_cast<std::uint32_t>(target - before - 1) < static_cast<std::uint32_t>(ticks)) sr_ |= ALMS;
}

void Rtt::update_irq()
{
    irq_(((sr_ & ALMS) && (mr_ & ALMIEN)) || ((sr_ & RTTINC) && (mr_ & RTTINCIEN)));
}

void Rtt::schedule()
{
    if (ev_) s_.sched.cancel(ev_);
    ev_ = 0;
    if (!(mr_ & (ALMIEN | RTTINCIEN))) return;
    ev_ = s_.sched.at(last_tick_ + period(), [this] {
        ev_ = 0;
        catch_up();
        update_irq();
        schedule();
    });
}

std::uint32_t Rtt::peek(std::uint32_t off)
{
    catch_up();
    switch (off) {
    case RTT_MR: return mr_;
    case RTT_AR: return ar_;
    case RTT_VR: return vr_;
    case RTT_SR: return sr_;
    default: return 0;  // reported by read(); a debugger's look stays quiet
    }
}

std::uint32_t Rtt::read(std::uint32_t off)
{
    if (off > RTT_SR) return reserved(off, false);
    const std::uint32_t v = peek(off);
    if (off == RTT_SR && !clear_ev_) clear_ev_ = s_.sched.after(SLOW_SYNC, [this] { clear_status(); });
    return v;
}

void Rtt::write(std::uint32_t off, std::uint32_t v)
{
    catch_up();
    switch (off) {
    case RTT_MR:
        mr_ = v & (RTTINCIEN | ALMIEN | RTPRES);
        if (v & RTTRST) {
            if (restart_ev_) s_.sched.cancel(restart_ev_);
            restart_ev_ = s_.sched.after(SLOW_SYNC, [this] { restart_counter(); });
        }
        update_irq();
        schedule();
        return;
    case RTT_AR: ar_ = v; return;
    default: reserved(off, true, v);
    }
}

}  // namespace sim
