// AIC model. Sources 0 (FIQ), 30 and 31 (IRQ0/IRQ1) are external: SRCTYPE 0 low
// level, 1 negative edge, 2 high level, 3 positive edge. Internal sources: SRCTYPE
// bit 0 clear = high level, set = positive edge. Level sources are pending while
// their line is active; edge sources latch the edge until acknowledged (IVR/FVR)
// or cleared (ICCR). nIRQ is driven while an enabled pending source has a priority
// above the level being served (the top of the eight-level stack).
// An IVR read that finds nothing above the current level is spurious: it returns
// AIC_SPU and pushes the current level once more, as a read that acknowledges does,
// so that the EOICR the spurious handler ends with restores the context it found.
#include "chip/aic.h"

#include <bit>

namespace sim {

using namespace aic_reg;

namespace {
constexpr std::uint32_t EXTERNAL = bit(pid::FIQ) | bit(pid::IRQ0) | bit(pid::IRQ1);
constexpr std::uint32_t FIQ = bit(pid::FIQ);  // source 0 goes to nFIQ, the others to nIRQ

bool is_external(unsigned src)
{
    return (EXTERNAL & bit(src)) != 0;
}
}  // namespace

Aic::Aic(Services& s, std::function<void(bool)> nirq, std::function<void(bool)> nfiq)
    : Peripheral("AIC", AIC_BASE, AIC_SIZE, s.log), s_(s), nirq_out_(std::move(nirq)), nfiq_out_(std::move(nfiq))
{
    reset();
}

void Aic::reset()
{
    smr_.fill(0);
    svr_.fill(0);
    update_source_masks();
    latched_ = 0;
    imr_ = 0;
    spu_ = 0;
    dcr_ = 0;
    isr_ = 0;
    read_candidate_ = NO_READ;
    depth_ = 0;
    // The external inputs (FIQ, IRQ0, IRQ1) are pins with pull-ups: high until driven.
    lines_ = EXTERNAL;
    nirq_ = nfiq_ = false;
    nirq_out_(false);
    nfiq_out_(false);
}

// SRCTYPE's low bit selects edge triggering, for internal and external sources alike.
bool Aic::edge(unsigned src) const
{
    return (field_get(smr_[src], SRCTYPE) & SRCTYPE_INT_EDGE_TRIGGERED) != 0;
}

bool Aic::active_level(unsigned src, bool line) const
{
    if (!is_external(src)) return line;  // internal: high level / positive edge
    const std::uint32_t type = field_get(smr_[src], SRCTYPE);
    const bool high = type == SRCTYPE_EXT_HIGH_LEVEL || type == SRCTYPE_EXT_POSITIVE_EDGE;
    return high ? line : !line;  // external: low level or falling edge, high level or rising edge
}

// The masks pending() works from, after a change of SMR.
void Aic::update_source_masks()
{
    edge_ = 0;
    inverted_ = 0;
    for (unsigned src = 0; src < SOURCES; ++src) {
        if (edge(src)) edge_ |= bit(src);
        if (active_level(src, false)) inverted_ |= bit(src);  // active while its line is low
    }
}

std::uint32_t Aic::pending() const
{
    return latched_ | ((lines_ ^ inverted_) & ~edge_);
}

int Aic::best_source() const
{
    std::uint32_t ready = pending() & imr_ & ~FIQ;
    int best = -1;
    unsigned best_prio = 0;
    while (ready != 0) {  // from the lowest source up: equal priorities, the lowest number wins
        const auto src = static_cast<unsigned>(std::countr_zero(ready));
        ready &= ready - 1;
        const unsigned prio = prior(src);
        if (best < 0 || prio > best_prio) {
            best = static_cast<int>(src);
            best_prio = prio;
        }
    }
    return best;
}

bool Aic::fiq_ready() const
{
    return (pending() & imr_ & FIQ) && !(dcr_ & GMSK);
}

void Aic::update()
{
    const int best = best_source();
    const bool irq = best >= 0 && static_cast<int>(prior(best)) > current_level() && !(dcr_ & GMSK);
    const bool fiq = fiq_ready();
    if (irq != nirq_) {
        nirq_ = irq;
        nirq_out_(irq);
    }
    if (fiq != nfiq_) {
        nfiq_ = fiq;
        nfiq_out_(fiq);
    }
}

void Aic::set_irq_line(unsigned source, bool level)
{
    if (source >= SOURCES) return;
    const bool before = (lines_ & bit(source)) != 0;
    if (before == level) return;
    lines_ = level ? (lines_ | bit(source)) : (lines_ & ~bit(source));
    if (edge(source) && active_level(source, level)) latched_ |= bit(source);
    update();
}

// The vector of the source that would be served now (SPU when none is above the
// current level). With change_state, also push and acknowledge as the hardware does.
std::uint32_t Aic::vector_for_read(bool change_state)
{
    const int best = best_source();
    if (best < 0 || static_cast<int>(prior(best)) <= current_level()) {
        if (change_state) read_candidate_ = SPURIOUS;
        return spu_;
    }
    if (change_state) read_candidate_ = best;
    return svr_[best];
}

void Aic::acknowledge(int src)
{
    if (src < 0) return;
    if (depth_ == stack_.size()) {
        s_.log.unsupported("AIC: a ninth nested interrupt (the priority stack holds eight levels)");
        return;
    }
    stack_[depth_++] = Level{static_cast<unsigned>(src), static_cast<int>(prior(src))};
    isr_ = field_put(static_cast<std::uint32_t>(src), IRQID);
    if (edge(static_cast<unsigned>(src))) latched_ &= ~bit(src);
    update();
}

void Aic::push_spurious()
{
    if (depth_ == stack_.size()) {
        s_.log.unsupported("AIC: a ninth nested interrupt (the priority stack holds eight levels)");
        return;
    }
    stack_[depth_] = Level{isr_, current_level()};
    ++depth_;
}

// What an IVR read selected is pushed: the source it acknowledges, or for a
// spurious read the current level again.
void Aic::take(int candidate)
{
    if (candidate == SPURIOUS)
        push_spurious();
    else
        acknowledge(candidate);
}

std::uint32_t Aic::read(std::uint32_t off)
{
    if (off == AIC_IVR) {
        const std::uint32_t v = vector_for_read(true);
        if (!(dcr_ & PROT)) {  // normal mode: the read itself acknowledges
            take(read_candidate_);
            read_candidate_ = NO_READ;
        }
        return v;
    }
    if (off == AIC_FVR) {
        if (fiq_ready()) {
            if (edge(pid::FIQ)) latched_ &= ~FIQ;
            update();
            return svr_[pid::FIQ];
        }
        return spu_;
    }
    switch (off) {
    case AIC_ISR:
    case AIC_IPR:
    case AIC_IMR:
    case AIC_CISR:
    case AIC_SPU:
    case AIC_DCR:
    case AIC_FFSR: return peek(off);
    default:
        if (off < AIC_IVR) return peek(off);
        return reserved(off, false);
    }
}

std::uint32_t Aic::peek(std::uint32_t off)
{
    if (off < AIC_SVR) return smr_[off / 4];
    if (off < AIC_IVR) return svr_[(off - AIC_SVR) / 4];
    switch (off) {
    case AIC_IVR: return vector_for_read(false);
    case AIC_FVR: return fiq_ready() ? svr_[pid::FIQ] : spu_;
    case AIC_ISR: return isr_;
    case AIC_IPR: return pending();
    case AIC_IMR: return imr_;
    case AIC_CISR: return (nfiq_ ? NFIQ : 0u) | (nirq_ ? NIRQ : 0u);
    case AIC_SPU: return spu_;
    case AIC_DCR: return dcr_;
    case AIC_FFSR: return 0;
    default: return 0;  // reported by read(); a debugger's look stays quiet
    }
}

void Aic::write(std::uint32_t off, std::uint32_t v)
{
    if (off < AIC_SVR) {
        smr_[off / 4] = v & (SRCTYPE | PRIOR);
        update_source_masks();
        update();
        return;
    }
    if (off < AIC_IVR) {
        svr_[(off - AIC_SVR) / 4] = v;
        return;
    }
    switch (off) {
    case AIC_IVR:
        // Protect mode: the write, not the read, pushes the level and acknowledges.
        if (dcr_ & PROT) {
            take(read_candidate_);
            read_candidate_ = NO_READ;
        }
        return;
    case AIC_IECR: imr_ |= v; break;
    case AIC_IDCR: imr_ &= ~v; break;
    case AIC_ICCR:
        for (unsigned src = 0; src < SOURCES; ++src)
            if ((v & bit(src)) && edge(src)) latched_ &= ~bit(src);
        break;
    case AIC_ISCR:
        for (unsigned src = 0; src < SOURCES; ++src)
            if ((v & bit(src)) && edge(src)) latched_ |= bit(src);
        break;
    case AIC_EOICR:
        if (depth_ > 0) --depth_;
        isr_ = depth_ ? field_put(stack_[depth_ - 1].src, IRQID) : 0;
        break;
    case AIC_SPU: spu_ = v; return;
    case AIC_DCR: dcr_ = v & (PROT | GMSK); break;
    case AIC_FFER:
    case AIC_FFDR:
        if (v) s_.log.unsupported("AIC: fast forcing (AIC_FFER/AIC_FFDR)");
        return;
    default: reserved(off, true, v); return;
    }
    update();
}

}  // namespace sim
