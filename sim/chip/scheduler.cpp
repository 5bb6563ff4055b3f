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
constexpr auto LATER = [](const auto& a, const auto& b) { return later(a, b); };
}  // namespace

EventScheduler::EventScheduler(Cycle& clock, std::uint64_t mck_hz, std::function<void(Cycle)> deadline_moved)
    : clock_(clock), deadline_moved_(std::move(deadline_moved)), mck_hz_(mck_hz)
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

// base_picos_ + floor(x * 10^12 / MCK) for x = c - base_cycle_, exact, without a division:
// 10^12 / MCK = q1 + r1 / MCK, and floor(x * r1 / MCK) is estimated with the 64-bit
// fraction g = floor(2^64 * r1 / MCK) (too small by less than one, since x < 2^64), then
// corrected by one where the exact product says so.
Picos EventScheduler::picos_at(Cycle c) const
{
    if (c <= base_cycle_) return base_picos_;
    const std::uint64_t x = c - base_cycle_;
    auto e = static_cast<std::uint64_t>((static_cast<u128>(x) * time_.g) >> 64);
    if (static_cast<u128>(e + 1) * mck_hz_ <= static_cast<u128>(x) * time_.r1) ++e;
    return base_picos_ + x * time_.q1 + e;
}

Cycle EventScheduler::first_cycle_at_or_after(Picos t) const
{
    if (t <= base_picos_) return base_cycle_;
    const u128 num = static_cast<u128>(t - base_picos_) * mck_hz_;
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

Scheduler::Id EventScheduler::at(Picos when, std::function<void()> fn)
{
    const Picos t = std::max(when, now());
    const Id id = next_id_++;
    events_.push_back(Event{t, seq_++, id, std::move(fn), true});
    std::push_heap(events_.begin(), events_.end(), LATER);
    recompute_deadline();
    return id;
}

void EventScheduler::cancel(Id id)
{
    // Few events are pending at a time: a look through them is cheaper than an index.
    for (Event& e : events_)
        if (e.id == id) e.live = false;
    recompute_deadline();
}

void EventScheduler::recompute_deadline()
{
    while (!events_.empty() && !events_.front().live) {
        std::pop_heap(events_.begin(), events_.end(), LATER);
        events_.pop_back();
    }
    if (events_.empty()) {
        deadline_ = ~Cycle{0};
        deadline_for_ = NEVER;
    } else if (events_.front().when != deadline_for_ || mck_hz_ != deadline_hz_) {
        deadline_for_ = events_.front().when;
        deadline_hz_ = mck_hz_;
        deadline_ = first_cycle_at_or_after(deadline_for_);
    }  // else the same first event at the same MCK: the same cycle
    if (deadline_moved_) deadline_moved_(deadline_);
}

std::function<void()> EventScheduler::take_due(Picos t)
{
    while (!events_.empty() && events_.front().when <= t) {
        std::pop_heap(events_.begin(), events_.end(), LATER);
        Event ev = std::move(events_.back());
        events_.pop_back();
        if (ev.live) return std::move(ev.fn);
    }
    return {};
}

void EventScheduler::run_due()
{
    const Picos t = now();
    while (auto fn = take_due(t)) fn();
    recompute_deadline();
}

void EventScheduler::clear()
{
    events_.clear();
    deadline_ = ~Cycle{0};
    deadline_for_ = NEVER;
}

// ---------------------------------------------------------------------------- driving the clock

// One event, the earliest, if it falls due by cycle `bound`: the clock moves to its cycle.
bool EventScheduler::run_next(Cycle bound)
{
    if (deadline_ > bound) return false;
    clock_ = std::max(clock_, deadline_);
    if (auto fn = take_due(now())) fn();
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
