// Periodic Interval Timer (PIT) at 0xFFFFFD30: a 20-bit counter of MCK/16.
#pragma once

#include "chip/model.h"
#include "chip/reg_field.h"

#include <functional>

namespace sim {

namespace pit_reg {
constexpr std::uint32_t PIT_MR = 0x00, PIT_SR = 0x04, PIT_PIVR = 0x08, PIT_PIIR = 0x0C;
// PIT_MR
constexpr std::uint32_t PIV = 0xFFFFFu << 0, PITEN = 1u << 24, PITIEN = 1u << 25;
// PIT_SR
constexpr std::uint32_t PITS = 1u << 0;
// PIT_PIVR, PIT_PIIR
constexpr std::uint32_t CPIV = 0xFFFFFu << 0, PICNT = 0xFFFu << 20;
// Reset value: the longest period, the timer off
constexpr std::uint32_t MR_RESET = PIV;
}  // namespace pit_reg
constexpr std::uint32_t PIT_BASE = 0xFFFFFD30, PIT_SIZE = 0x10;

class Pit final : public Peripheral {
public:
    Pit(Services& s, std::function<void(bool)> irq);
    std::uint32_t read(std::uint32_t offset) override;
    std::uint32_t peek(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;
    void reset() override;

private:
    std::uint32_t cpiv() const;
    void schedule();
    void update_irq();

    Services& s_;
    std::function<void(bool)> irq_;
    std::uint32_t mr_ = pit_reg::MR_RESET, picnt_ = 0;
    bool pits_ = false;
    bool counting_ = false;  // CPIV runs: PITEN set, or cleared while the period ends
    Cycle period_start_ = 0;
    Scheduler::Id ev_ = 0;
};

}  // namespace sim
