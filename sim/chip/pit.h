// Periodic Interval Timer (PIT) at 0xFFFFFD30: a 20-bit counter of MCK/16.
#pragma once

#include "chip/model.h"

#include <functional>

namespace sim {

namespace pit_reg {
constexpr std::uint32_t PIT_MR = 0x00, PIT_SR = 0x04, PIT_PIVR = 0x08, PIT_PIIR = 0x0C;
}
constexpr std::uint32_t PIT_BASE = 0xFFFFFD30;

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
    std::uint32_t mr_ = 0x000FFFFF, picnt_ = 0;
    bool pits_ = false;
    bool counting_ = false;  // CPIV runs: PITEN set, or cleared while the period ends
    Cycle period_start_ = 0;
    Scheduler::Id ev_ = 0;
};

}  // namespace sim
