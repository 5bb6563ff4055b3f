// The chip's run loop. The core (cpu/arm7tdmi.*) executes instruction by instruction up
// to the next event or the end of the run; at every instruction boundary it samples nIRQ
// and nFIQ. Between the core's runs the loop hands over host signals, takes a pending
// reset, runs the events that are due and asks the idle watch whether the firmware
// only polls.
#include "chip/chip.h"

#include <algorithm>

namespace sim {

namespace {
// The core returns to the run loop at least this often (host signals, stop requests).
constexpr Cycle SLICE = 1u << 20;
}  // namespace

// ---------------------------------------------------------------------------- running

void Chip::dispatch_host_signals()
{
    const std::uint32_t bits = host_signals_.exchange(0);
    for (int s = 0; s < 32; ++s)
        if (bits & (1u << s))
            for (std::uint32_t n = host_signal_counts_[s].exchange(0); n > 0; --n)
                for (auto& fn : signal_handlers_[s]) fn();
}

void Chip::on_host_signal(int signo, std::function<void()> fn)
{
    signal_handlers_[signo].push_back(std::move(fn));
}
void Chip::post_host_signal(int signo)
{
    // Counted, not merged: each signal of a burst is one action (the count first, so that
    // the run loop that sees the bit finds it).
    if (signo <= 0 || signo >= 32) return;
    host_signal_counts_[signo].fetch_add(1);
    host_signals_.fetch_or(1u << signo);
}

StopReason Chip::run(Cycle cycle_bound, const std::function<bool()>& pred)
{
    run_bound_ = cycle_bound;
    pred_ = pred ? &pred : nullptr;
    StopReason why = StopReason::None;
    bool first = true;
    for (;;) {
        if (host_signals_.load(std::memory_order_relaxed)) dispatch_host_signals();
        if (stop_requested_.load(std::memory_order_relaxed) && stop_requested_.exchange(false)) {
            why = StopReason::Requested;
            break;
        }
        if (reset_pending_) do_reset();
        if (exited_) {
            why = StopReason::ProgramExited;
            break;
        }
        if (cycles_ >= run_bound_) {
            why = StopReason::CyclesDone;
            break;
        }
        if (pred_ && pred()) {
            why = StopReason::Condition;
            break;
        }
        if (cycles_ >= sched_.deadline()) sched_.run_due();
        if (reset_pending_ || exited_) continue;

        // The condition and the idle watch look at jump targets (the core calls on_jump);
        // while the watch rests the core runs on.
        const bool ff = cfg_.fast_forward_idle && !pred_;
        const bool watching = ff && cycles_ >= idle_.resume_at();
        Cycle limit = std::min({sched_.deadline(), run_bound_, cycles_ + SLICE});
        if (ff && !watching) limit = std::min(limit, idle_.resume_at());
        if (!watching) idle_.pause();
        core_.jump_user = this;
        core_.jump_hook = [](void* self) { return static_cast<Chip*>(self)->on_jump(); };
        // Resuming from a stop at a breakpoint runs its instruction; any other run that
        // starts at one (the next slice of a long run, a PC set from outside) stops there.
        const bool resume = first && stopped_at_breakpoint_ && core_.r(15) == breakpoint_stop_pc_;
        core_.run(limit, pred_ != nullptr || watching, resume);
        core_.jump_hook = nullptr;
        if (first) stopped_at_breakpoint_ = false;
        first = false;
        if (core_.breakpoint_hit()) {
            why = StopReason::Breakpoint;
            stopped_at_breakpoint_ = true;
            breakpoint_stop_pc_ = core_.r(15);
            break;
        }
        if (core_.watch_hit()) {
            why = StopReason::Watchpoint;
            break;
        }
    }
    idle_.pause();
    pred_ = nullptr;
    run_bound_ = ~Cycle{0};
    last_stop_ = why;
    return why;
}

// After an instruction that jumped, while a condition is set or the idle watch looks:
// true stops the core (the run loop then sees why).
bool Chip::on_jump()
{
    if (pred_) return (*pred_)() || reset_pending_ || exited_;
    idle_.check(core_.r(15), activity(), std::min(sched_.deadline(), run_bound_));
    return idle_.resting();  // re-plan
}

}  // namespace sim
