// Watchdog Timer (WDT) at 0xFFFFFD40: a 12-bit down counter at SLCK/128. WDT_MR
// takes one write after reset; a watchdog left running resets the chip on expiry.
#pragma once

#include "chip/model.h"
#include "chip/reg_field.h"

#include <functional>

namespace sim {

namespace wdt_reg {
constexpr std::uint32_t WDT_CR = 0x00, WDT_MR = 0x04, WDT_SR = 0x08;
// WDT_CR
constexpr std::uint32_t WDRSTT = 1u << 0, KEY_FIELD = 0xFFu << 24, KEY = 0xA5u << 24;
// WDT_MR
constexpr std::uint32_t WDV = 0xFFFu << 0, WDFIEN = 1u << 12, WDRSTEN = 1u << 13, WDRPROC = 1u << 14, WDDIS = 1u << 15,
                        WDD = 0xFFFu << 16, WDDBGHLT = 1u << 28, WDIDLEHLT = 1u << 29;
// WDT_SR
constexpr std::uint32_t WDUNF = 1u << 0, WDERR = 1u << 1;
// Reset value: the longest period, both halts, reset on expiry
constexpr std::uint32_t MR_RESET = WDIDLEHLT | WDDBGHLT | WDD | WDRSTEN | WDV;
}  // namespace wdt_reg
constexpr std::uint32_t WDT_BASE = 0xFFFFFD40, WDT_SIZE = 0x10;

class Wdt final : public Peripheral {
public:
    Wdt(Services& s, std::function<void()> chip_reset, std::function<void(bool)> irq);
    std::uint32_t read(std::uint32_t offset) override;
    std::uint32_t peek(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;
    void reset() override;

private:
    void restart();
    void expire();

    Services& s_;
    std::function<void()> chip_reset_;
    std::function<void(bool)> irq_;
    std::uint32_t mr_ = wdt_reg::MR_RESET, sr_ = 0;
    bool mr_written_ = false;
    bool told_ = false;  // the ignored second write is logged once
    Picos restarted_at_ = 0;
    Picos cr_written_at_ = 0;
    bool cr_written_ = false;
    Scheduler::Id ev_ = 0;
};

}  // namespace sim
