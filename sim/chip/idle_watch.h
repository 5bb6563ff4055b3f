// The idle fast-forward: skips the passes of a polling loop that has reached a fixed
// point, up to the next event. A polling loop that makes no register access is a fixed
// point once one pass brings back the same registers and the same SRAM: from then on
// every pass is the same, with the same cost, until an event changes something. The run
// is the same as without it, cycle for cycle; only faster.
#pragma once

#include "chip/model.h"
#include "cpu/arm7tdmi.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace sim {

class IdleWatch {
public:
    // `sram` is the memory a pass must leave as it found it.
    IdleWatch(cpu::Arm7tdmi& core, const std::uint8_t* sram, std::size_t sram_size);

    // After an instruction that jumped to `address`. `activity` counts whatever a loop
    // that is a fixed point cannot do (register accesses, exceptions, writes from
    // outside); `target` is the cycle the run must reach on an instruction boundary of
    // its own (the next event or the run's end). Moves the core's cycles on by whole
    // passes once the loop is seen to be a fixed point.
    void check(std::uint32_t address, std::uint64_t activity, Cycle target);
    // Before this cycle the watch rests and the core runs on without it.
    Cycle resume_at() const { return resume_at_; }
    // The watch has gone to rest (the core should stop to re-plan its run).
    bool resting() const { return phase_ == Off && core_.cycles < resume_at_; }
    Cycle skipped_cycles() const { return skipped_; }
    // The run stops looking (its end, or a condition to check): no pass is being logged.
    void pause();

private:
    static constexpr Cycle REST = 8192, MAX_REST = Cycle{1} << 24;
    void arm(std::uint32_t address, std::uint64_t activity);
    void back_off();

    cpu::Arm7tdmi& core_;
    const std::uint8_t* sram_;
    std::size_t sram_size_;
    enum Phase { Off, Armed, Logged, Verified } phase_ = Off;
    Cycle pass_ = 0;
    std::uint32_t block_ = 0;
    Cycle armed_at_ = 0;
    std::uint64_t activity_ = 0;
    std::array<std::uint32_t, 17> regs_{};
    unsigned misses_ = 0;
    unsigned breaks_ = 0;  // passes broken by activity since the last verified one
    Cycle resume_at_ = 0;
    Cycle rest_ = REST;
    Cycle skipped_ = 0;
    Cycle watching_since_ = 0, skipped_since_ = 0;  // when the watch last woke, and skipped_ then
};

}  // namespace sim
