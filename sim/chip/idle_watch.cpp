// The watch notes the state at a jump target (the loop head), checks at its next passes
// that the registers are back, then logs one more pass's stores into the SRAM (the core
// keeps each stored word's value from before) and checks that the pass left every one
// as it was. Then whole passes are skipped, up to but not onto the next event or the end of
// the run, so that the event and the end still fall on the instruction boundaries they
// would have fallen on. Anything that happens in between (a register access, a write
// from outside, DMA, an exception, a mode change) starts the watch again. A loop that
// keeps missing sends the watch to rest, longer each time unless its skips since it last
// woke saved as many cycles as it looked at (busy firmware with short idle spells: the
// watch costs more than it saves).
#include "chip/idle_watch.h"

#include <algorithm>

namespace sim {

IdleWatch::IdleWatch(cpu::Arm7tdmi& core, const std::uint8_t* sram, std::size_t sram_size)
    : core_(core), sram_(sram), sram_size_(sram_size)
{
}

void IdleWatch::arm(std::uint32_t address, std::uint64_t activity)
{
    phase_ = Armed;
    block_ = address;
    armed_at_ = core_.cycles;
    activity_ = activity;
    for (unsigned i = 0; i < 16; ++i) regs_[i] = core_.r(i);
    regs_[16] = core_.cpsr();
}

void IdleWatch::pause()
{
    core_.log_writes(sram_, sram_size_, false);
    if (phase_ == Logged) phase_ = Off;
}

void IdleWatch::back_off()
{
    core_.log_writes(sram_, sram_size_, false);
    phase_ = Off;
    // Since it last woke up, did the watch skip as many cycles as it looked at? Then it
    // pays, and looks again soon; else it rests longer each time.
    const Cycle gained = skipped_ - skipped_since_;
    const bool pays = gained >= core_.cycles - watching_since_ - gained;
    if (pays) rest_ = REST;
    resume_at_ = core_.cycles + rest_;
    if (!pays) rest_ = std::min<std::uint64_t>(rest_ * 2, MAX_REST);
    watching_since_ = resume_at_;
    skipped_since_ = skipped_;
}

void IdleWatch::check(std::uint32_t address, std::uint64_t activity, Cycle target)
{
    constexpr Cycle LONGEST_PASS = 50'000;
    Cycle& cycles = core_.cycles;
    if (phase_ == Off || activity_ != activity) {
        // Broken by what the loop cannot do (an interrupt, mostly): while that keeps
        // happening before a pass is verified, rest instead of watching every pass.
        if (phase_ != Off && phase_ != Verified && ++breaks_ > 16) {
            breaks_ = 0;
            back_off();
            return;
        }
        core_.log_writes(sram_, sram_size_, false);
        arm(address, activity);
        return;
    }
    if (address != block_) {
        if (phase_ != Verified && cycles - armed_at_ > LONGEST_PASS) back_off();
        return;
    }
    if (phase_ != Verified) {
        const auto before = regs_;
        const Phase phase = phase_;
        const Cycle start = armed_at_;
        arm(address, activity);  // the state now, for this pass and the next
        if (regs_ != before) {
            core_.log_writes(sram_, sram_size_, false);
            if (++misses_ > 16) {
                misses_ = 0;
                back_off();
            }
            return;
        }
        if (phase == Armed) {
            core_.log_writes(sram_, sram_size_, true);
            phase_ = Logged;
            return;
        }
        const bool unchanged = core_.logged_words_unchanged();
        core_.log_writes(sram_, sram_size_, false);
        if (!unchanged) {
            back_off();
            return;
        }
        // A fixed point: from the same state every pass is the same. Events that
        // neither write the SRAM nor interrupt (the loop reads no register) keep it.
        phase_ = Verified;
        pass_ = cycles - start;
        misses_ = 0;
        breaks_ = 0;
    }
    // Nothing ahead at all: the loop spins for ever; leave it to the run's own end.
    if (pass_ == 0 || target == ~Cycle{0} || target <= cycles + 1) return;
    const Cycle passes = (target - cycles - 1) / pass_;
    cycles += passes * pass_;
    skipped_ += passes * pass_;
}

}  // namespace sim
