#include "chip/scheduler.h"

#include <algorithm>

namespace sim {

namespace {
__extension__ typedef unsigned __int128 u128;
constexpr std::uint64_t PICOS_PER_SECOND = 1'000'000'000'000ull;

bool later(const auto& a, const auto& b)
{
    return a.when != b.when ? a.when > b.when : a.seq > b.seq;
}
}  // namespace

EventScheduler::EventScheduler(Cycle& clock, std::uint64_t mck_hz, DeadlineMoved deadline_moved, void* user)
    : clock_(clock), deadline_moved_(deadline_moved), deadline_user_(user), mck_hz_(mck_hz)
{
    time_.set(mck_hz_);
}

EventScheduler::EventScheduler(std::uint64_t mck_hz) : EventScheduler(own_clock_, mck_hz) { }

// ---------------------------------------------------------------------------- time

void EventScheduler::TimeScale::set(std::uint64_t hz)
{
    q1 = PICOS_PER_SECOND / hz;
    r1 = PICOS_PER_SECOND % hz;
    g = static_cast<std::uint64_t>((static_cast<u128>(r1) << 64) / hz);
}

Cycle EventScheduler::first_cycle_at_or_after(Picos t) const
{
    if (t <= base_picos_) return base_cycle_;
    const std::uint64_t d = t - base_picos_;
    if (d < (1ull << 56) && mck_hz_ < (1ull << 30) && base_picos_ < (1ull << 62)) {
        // The first x with picos_at(base + x) >= t, that is ceil(d x MCK / 10^12): estimated
        // in floating point with a relative error below 2^-51, so within less than one of
        // the exact quotient (below 2^47 here) and, truncated, never above the answer. An
        // estimate farther than its error from a whole number has the answer just above it;
        // otherwise it is counted up to the answer with the exact picos_at. Farther (20
        // hours after the last change of MCK), the exact division.
        const double q = static_cast<double>(d) * static_cast<double>(mck_hz_) * 1e-12;
        auto x = static_cast<Cycle>(q);
        const double fraction = q - static_cast<double>(x), error = q * 0x1p-50;
        if (fraction > error && fraction < 1.0 - error) return base_cycle_ + x + 1;
        while (picos_at(base_cycle_ + x) < t) ++x;
        return base_cycle_ + x;
    }
    const u128 num = static_cast<u128>(d) * mck_hz_;
    return base_cycle_ + static_cast<Cycle>((num + PICOS_PER_SECOND - 1) / PICOS_PER_SECOND);
}

void EventScheduler::set_mck(std::uint64_t hz)
{
    if (hz == 0 || hz == mck_hz_) return;
    base_picos_ = picos_at(clock_);
    base_cycle_ = clock_;
    mck_hz_ = hz;
    time_.set(hz);
    recompute_deadline();
}

// ---------------------------------------------------------------------------- events

EventScheduler::Slot& EventScheduler::add(Picos when, Id& id)
{
    const Picos t = std::max(when, now());
    id = next_id_++;
    std::uint32_t slot;
    if (free_slots_.empty()) {
        slot = static_cast<std::uint32_t>(slots_.size());
        slots_.emplace_back();
    } else {
        slot = free_slots_.back();
        free_slots_.pop_back();
    }
    Slot& s = slots_[slot];
    s.id = id;
    s.live = true;
    // In order, latest first; a new event mostly falls among the earliest, at the back.
    const Entry e{t, seq_++, slot};
    auto at = events_.end();
    while (at != events_.begin() && later(e, *(at - 1))) --at;
    const bool earliest = at == events_.end();
    events_.insert(at, e);
    // Only a new earliest event moves the deadline; while events run, once they are done.
    if (earliest) {
        if (running_ != 0)
            stale_ = true;
        else
            recompute_deadline();
    }
    return s;
}

Scheduler::Id EventScheduler::at(Picos when, std::function<void()> fn)
{
    Id id;
    Slot& s = add(when, id);
    s.fn = std::move(fn);
    return id;
}

Scheduler::Id EventScheduler::at(Picos when, Callback fn, void* user)
{
    Id id;
    Slot& s = add(when, id);
    s.plain = fn;
    s.user = user;
    return id;
}

void EventScheduler::cancel(Id id)
{
    // Few events are pending at a time: a look through them is cheaper than an index.
    for (Slot& s : slots_)
        if (s.id == id) s.live = false;
    recompute_deadline();
}

void EventScheduler::pop_front()
{
    Slot& s = slots_[events_.back().slot];
    if (s.fn) s.fn = nullptr;
    s.plain = nullptr;
    s.id = 0;
    s.live = false;
    free_slots_.push_back(events_.back().slot);
    events_.pop_back();
}

void EventScheduler::recompute_deadline()
{
    stale_ = false;
    while (!events_.empty() && !slots_[events_.back().slot].live) pop_front();
    if (events_.empty()) {
        deadline_ = ~Cycle{0};
        deadline_for_ = NEVER;
    } else if (events_.back().when != deadline_for_ || mck_hz_ != deadline_hz_) {
        deadline_for_ = events_.back().when;
        deadline_hz_ = mck_hz_;
        deadline_ = first_cycle_at_or_after(deadline_for_);
    }  // else the same first event at the same MCK: the same cycle
    if (deadline_moved_) deadline_moved_(deadline_user_, deadline_);
}

// Runs the events due by `t` in order (only the first with `just_one`), those they schedule
// for then included.
void EventScheduler::run_events(Picos t, bool just_one)
{
    // Those who run the events recompute the deadline afterwards.
    struct Running {
        int& n;
        explicit Running(int& r) : n(r) { ++n; }
        ~Running() { --n; }
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;
    } running(running_);
    while (!events_.empty() && events_.back().when <= t) {
        Slot& s = slots_[events_.back().slot];
        const bool live = s.live;
        if (live && s.plain) {
            const Callback plain = s.plain;
            void* const user = s.user;
            pop_front();
            plain(user);
            if (just_one) return;
            continue;
        }
        // The callback may schedule (and so move the slots): it runs from here.
        std::function<void()> fn = live ? std::move(s.fn) : nullptr;
        pop_front();
        if (live) {
            fn();
            if (just_one) return;
        }
    }
}

void EventScheduler::run_due()
{
    run_events(now(), false);
    recompute_deadline();
}

void EventScheduler::clear()
{
    events_.clear();
    slots_.clear();
    free_slots_.clear();
    deadline_ = ~Cycle{0};
    deadline_for_ = NEVER;
    stale_ = false;
}

// ---------------------------------------------------------------------------- driving the clock

// One event, the earliest, if it falls due by cycle `bound`: the clock moves to its cycle.
bool EventScheduler::run_next(Cycle bound)
{
    if (stale_) recompute_deadline();  // driven from inside an event
    if (deadline_ > bound) return false;
    clock_ = std::max(clock_, deadline_);
    run_events(now(), true);
    recompute_deadline();
    return true;
}

void EventScheduler::run_to_cycle(Cycle c)
{
    while (run_next(c)) { }
    clock_ = std::max(clock_, c);
}

bool EventScheduler::run_until(const std::function<bool()>& pred, Picos limit)
{
    const Cycle end = first_cycle_at_or_after(now() + limit);
    while (!pred()) {
        if (!run_next(end)) {
            clock_ = std::max(clock_, end);
            return pred();
        }
    }
    return true;
}

}  // namespace sim
