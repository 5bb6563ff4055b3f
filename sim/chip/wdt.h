// Watchdog Timer (WDT) at 0xFFFFFD40: a 12-bit down counter at SLCK/128. WDT_MR
// takes one write after reset; a watchdog left running resets the chip on expiry.
#pragma once

#include "chip/model.h"

#include <functional>

namespace sim {

namespace wdt_reg {
constexpr std::uint32_t WDT_CR = 0x00, WDT_MR = 0x04, WDT_SR = 0x08;
}
constexpr std::uint32_t WDT_BASE = 0xFFFFFD40;

class Wdt final : public Peripheral {
public:
    Wdt(Services& s, std::function<void()> chip_reset, std::function<void(bool)> irq);
    std::uint32_t read(std::uint32_t offset) override;
    std::uint32_t peek(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;
    void reset() override;
    bool mr_locked() const { return mr_written_; }

private:
    void restart();
    void expire();

    Services& s_;
    std::function<void()> chip_reset_;
    std::function<void(bool)> irq_;
    std::uint32_t mr_ = 0x3FFF2FFF, sr_ = 0;
    bool mr_written_ = false;
    bool told_ = false;  // the ignored second write is logged once
    Picos restarted_at_ = 0;
    Picos cr_written_at_ = 0;
    bool cr_written_ = false;
    Scheduler::Id ev_ = 0;
};

}  // namespace sim
