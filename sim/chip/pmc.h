// Power Management Controller with the clock generator (CKGR) at 0xFFFFFC00:
// main oscillator, PLL, master-clock selection, system and peripheral clock gates.
#pragma once

#include "chip/model.h"
#include "chip/reg_field.h"

#include <functional>

namespace sim {

namespace pmc_reg {
constexpr std::uint32_t PMC_SCER = 0x00, PMC_SCDR = 0x04, PMC_SCSR = 0x08, PMC_PCER = 0x10, PMC_PCDR = 0x14,
                        PMC_PCSR = 0x18, CKGR_MOR = 0x20, CKGR_MCFR = 0x24, CKGR_PLLR = 0x2C, PMC_MCKR = 0x30,
                        PMC_PCK0 = 0x40, PMC_PCK1 = 0x44, PMC_PCK2 = 0x48, PMC_IER = 0x60, PMC_IDR = 0x64,
                        PMC_SR = 0x68, PMC_IMR = 0x6C;
// PMC_SCER, PMC_SCDR, PMC_SCSR
constexpr std::uint32_t PCK = 1u << 0, UDP = 1u << 7, PCK0 = 1u << 8, PCK1 = 1u << 9, PCK2 = 1u << 10;
// CKGR_MOR
constexpr std::uint32_t MOSCEN = 1u << 0, OSCBYPASS = 1u << 1, OSCOUNT = 0xFFu << 8;
// CKGR_MCFR
constexpr std::uint32_t MAINF = 0xFFFFu << 0, MAINRDY = 1u << 16;
// CKGR_PLLR
constexpr std::uint32_t DIV = 0xFFu << 0, PLLCOUNT = 0x3Fu << 8, OUT = 3u << 14, MUL = 0x7FFu << 16, USBDIV = 3u << 28;
constexpr std::uint32_t USBDIV_RESERVED = 3;
// PMC_MCKR
constexpr std::uint32_t CSS = 3u << 0, PRES = 7u << 2;
constexpr std::uint32_t CSS_SLOW_CLK = 0, CSS_MAIN_CLK = 1, CSS_RESERVED = 2, CSS_PLL_CLK = 3;
constexpr std::uint32_t PRES_RESERVED = 7;  // 0..6: the source divided by 2^PRES
// PMC_SR, PMC_IER, PMC_IDR, PMC_IMR
constexpr std::uint32_t MOSCS = 1u << 0, LOCK = 1u << 2, MCKRDY = 1u << 3, PCKRDY0 = 1u << 8, PCKRDY1 = 1u << 9,
                        PCKRDY2 = 1u << 10;
// Reset values
constexpr std::uint32_t SCSR_RESET = PCK, PLLR_RESET = PLLCOUNT;
}  // namespace pmc_reg
constexpr std::uint32_t PMC_BASE = 0xFFFFFC00, PMC_SIZE = 0x100;

class Pmc final : public Peripheral, public ClockGate {
public:
    // `set_mck` is told every change of the master clock; `irq` the PMC's interrupt level.
    Pmc(Services& s, std::uint64_t crystal_hz, std::function<void(std::uint64_t)> set_mck,
        std::function<void(bool)> irq);
    std::uint32_t read(std::uint32_t offset) override;
    std::uint32_t peek(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;
    void reset() override;

    bool peripheral_clock(unsigned pid) const override
    {
        return pid < 32 && ((pcsr_ | ALWAYS_CLOCKED) & bit(pid)) != 0;
    }
    bool system_clock(std::uint32_t mask) const override { return (scsr_ & mask) == mask; }
    std::uint64_t mck_hz() const override { return mck_; }
    std::uint64_t usb_clock_hz() const override;
    std::uint64_t pll_hz() const;
    std::uint64_t main_hz() const { return (sr_ & pmc_reg::MOSCS) ? crystal_ : 0; }

private:
    // FIQ and the system controller are always clocked: PMC_PCER and PMC_PCDR leave them.
    static constexpr std::uint32_t ALWAYS_CLOCKED = bit(pid::FIQ) | bit(pid::SYSC);
    std::uint64_t compute_mck() const;
    void schedule_mckrdy();
    void switch_mck();
    void source_started();
    void update_irq();

    Services& s_;
    std::uint64_t crystal_;
    std::function<void(std::uint64_t)> set_mck_;
    std::function<void(bool)> irq_;
    std::uint32_t scsr_ = pmc_reg::SCSR_RESET, pcsr_ = 0, mor_ = 0, pllr_ = pmc_reg::PLLR_RESET, mckr_ = 0, sr_ = 0,
                  imr_ = 0;
    std::uint64_t mck_ = 32768;
    Scheduler::Id mosc_ev_ = 0, lock_ev_ = 0, mck_ev_ = 0;
    bool mosc_pending_ = false, lock_pending_ = false, mck_pending_ = false;
    bool mck_waits_for_source_ = false;  // MCKRDY returns when the selected clock starts
};

}  // namespace sim
