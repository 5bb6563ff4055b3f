// The chip's event queue on the master clock. Time is counted in MCK cycles; the
// picosecond time of a cycle follows from the cycles run at each MCK since power-on, so
// time stays continuous across a change of MCK. An event due at time t runs at the
// first cycle at or after t; events due at the same time run in the order they were
// scheduled. In the chip the CPU advances the cycle counter and calls run_due() at each
// deadline; a bench without a CPU drives the clock itself (run_to_cycle, run_for,
// run_until).
#pragma once

#include "chip/model.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace sim {

class EventScheduler final : public Scheduler {
public:
    // Time runs on `clock`, a cycle counter the owner advances (the CPU's). `deadline_moved`
    // (may be null) is told the new deadline whenever it is recomputed, so that an
    // instruction that schedules an event ends its block in time. A plain function: it is
    // called at every event scheduled.
    using DeadlineMoved = void (*)(void* user, Cycle deadline);
    EventScheduler(Cycle& clock, std::uint64_t mck_hz, DeadlineMoved deadline_moved = nullptr, void* user = nullptr);
    // With a clock of its own, for a bench that drives the time itself.
    explicit EventScheduler(std::uint64_t mck_hz);
    EventScheduler(const EventScheduler&) = delete;
    EventScheduler& operator=(const EventScheduler&) = delete;

    // --- sim::Scheduler -----------------------------------------------------------
    Picos now() const override { return picos_at(clock_); }
    Cycle cycles() const override { return clock_; }
    std::uint64_t mck_hz() const override { return mck_hz_; }
    Picos cycles_to_picos(Cycle n) const override { return picos_at(clock_ + n) - picos_at(clock_); }
    Id at(Picos when, std::function<void()> fn) override;
    Id at(Picos when, Callback fn, void* user) override;
    void cancel(Id id) override;

    // The PMC's master clock changed; time stays continuous.
    void set_mck(std::uint64_t hz);
    // The time of cycle c at the current MCK (exact: floor of the picoseconds).
    Picos picos_at(Cycle c) const
    {
        // base_picos_ + floor(x * 10^12 / MCK) for x = c - base_cycle_, exact, without a
        // division: 10^12 / MCK = q1 + r1 / MCK, and floor(x * r1 / MCK) is estimated with
        // the 64-bit fraction g = floor(2^64 * r1 / MCK) (too small by less than one, since
        // x < 2^64), then corrected by one where the exact product says so.
        __extension__ typedef unsigned __int128 u128;
        if (c <= base_cycle_) return base_picos_;
        const std::uint64_t x = c - base_cycle_;
        auto e = static_cast<std::uint64_t>((static_cast<u128>(x) * time_.g) >> 64);
        if (static_cast<u128>(e + 1) * mck_hz_ <= static_cast<u128>(x) * time_.r1) ++e;
        return base_picos_ + x * time_.q1 + e;
    }
    Cycle first_cycle_at_or_after(Picos t) const;

    // The cycle at which the earliest pending event falls due; ~0 with nothing pending.
    // (While events run it is brought up to date only once they are done.)
    Cycle deadline() const { return deadline_; }
    // Runs every event due now, in order, including those they schedule for now.
    void run_due();
    // Drops every pending event (a chip reset).
    void clear();

    // --- driving the clock (benches without a CPU) ------------------------------------
    // Runs the events due by cycle c, each at its own cycle, and leaves the clock at c
    // (never backwards). Events may drive the clock further themselves.
    void run_to_cycle(Cycle c);
    void run_cycles(Cycle n) { run_to_cycle(clock_ + n); }
    // Up to the first cycle at or after time t (every event due by t has run).
    void run_to(Picos t) { run_to_cycle(first_cycle_at_or_after(t)); }
    void run_for(Picos d) { run_to(now() + d); }
    // Runs events until `pred` holds, checked before and after each one; false when the
    // time `limit` from now passed first.
    bool run_until(const std::function<bool()>& pred, Picos limit);

private:
    // The queue holds small entries; the callbacks stay put in slots (reused), so that
    // ordering the queue moves no callback.
    struct Entry {
        Picos when;
        std::uint64_t seq;
        std::uint32_t slot;
    };
    struct Slot {
        std::function<void()> fn;  // or, when null,
        Callback plain = nullptr;  // this with its argument
        void* user = nullptr;
        Id id = 0;
        bool live = false;  // false once cancelled or run
    };
    // 10^12 / MCK as q1 + r1 / MCK, and g = floor(2^64 * r1 / MCK).
    struct TimeScale {
        std::uint64_t q1 = 0, r1 = 0, g = 0;
        void set(std::uint64_t hz);
    };

    // A slot for a new event due at `when`, in the queue; the caller fills in its callback.
    Slot& add(Picos when, Id& id);
    void run_events(Picos t, bool just_one);
    bool run_next(Cycle bound);
    void recompute_deadline();

    Cycle own_clock_ = 0;
    Cycle& clock_;
    DeadlineMoved deadline_moved_;
    void* deadline_user_;
    std::uint64_t mck_hz_;
    Cycle base_cycle_ = 0;  // the cycle of the last MCK change, at
    Picos base_picos_ = 0;  // this time
    TimeScale time_;
    void pop_front();  // drops the earliest entry and frees its slot
    std::vector<Entry> events_;  // by (when, seq), the latest first: few are pending at a time
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> free_slots_;
    std::uint64_t seq_ = 0;
    Id next_id_ = 1;
    Cycle deadline_ = ~Cycle{0};
    int running_ = 0;  // run_events() calls under way
    bool stale_ = false;  // an event scheduled meanwhile came before deadline_
    Picos deadline_for_ = NEVER;  // the event time deadline_ was computed for, at
    std::uint64_t deadline_hz_ = 0;  // this MCK
};

}  // namespace sim
