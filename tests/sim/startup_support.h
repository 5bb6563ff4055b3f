// Shared helpers of the start-up tests: a simulated board running one of the
// start-up test images, with its symbols and register trace at hand.
#pragma once

#include "chip/aic.h"
#include "simulator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace startup_test {

// Register addresses as the chip manual gives them (the firmware's own map is
// not used here, so that a wrong constant there shows up as a failure).
constexpr std::uint32_t MC_RCR = 0xFFFFFF00, MC_FMR = 0xFFFFFF60;
constexpr std::uint32_t CKGR_MOR = 0xFFFFFC20, CKGR_PLLR = 0xFFFFFC2C, PMC_MCKR = 0xFFFFFC30, PMC_SR = 0xFFFFFC68,
                        PMC_PCSR = 0xFFFFFC18;
constexpr std::uint32_t AIC_SMR0 = 0xFFFFF000, AIC_SVR0 = 0xFFFFF080, AIC_IVR = 0xFFFFF100, AIC_ISR = 0xFFFFF108,
                        AIC_IPR = 0xFFFFF10C, AIC_IMR = 0xFFFFF110, AIC_CISR = 0xFFFFF114, AIC_IDCR = 0xFFFFF124,
                        AIC_ICCR = 0xFFFFF128, AIC_ISCR = 0xFFFFF12C, AIC_EOICR = 0xFFFFF130, AIC_SPU = 0xFFFFF134,
                        AIC_DCR = 0xFFFFF138;
constexpr std::uint32_t WDT_MR = 0xFFFFFD44, RTT_MR = 0xFFFFFD20, PIT_MR = 0xFFFFFD30;
constexpr std::uint32_t SRAM = 0x00200000, FLASH = 0x00100000;
// The reset code's return point from LowLevelInit (the instruction after the call).
constexpr std::uint32_t AFTER_LOW_LEVEL_INIT = FLASH + 6 * 4;

constexpr std::uint32_t MODE_MASK = 0x1F, MODE_SYS = 0x1F, MODE_IRQ = 0x12, MODE_SVC = 0x13;
constexpr std::uint32_t I_BIT = 0x80, F_BIT = 0x40, T_BIT = 0x20;

// Generous bounds: the slowest start (oscillator and PLL start-up at the slow
// clock, then a few hundred console characters) needs far fewer cycles.
constexpr sim::Cycle BOUND = 200'000'000;

inline std::string image_path(const std::string& name)
{
    return std::string(DRAVELIN_FIRMWARE_DIR) + "/tests/" + name + ".elf";
}

class Board {
public:
    explicit Board(const std::string& image) : sim_(config()) { sim_.load_image(image_path(image)); }

    sim::Simulator& sim() { return sim_; }

    std::uint32_t sym(const std::string& name) const
    {
        const auto v = sim_.symbol(name);
        if (!v) {
            ADD_FAILURE() << "symbol " << name << " not in the image";
            return 0;
        }
        return *v & ~1u;
    }

    std::uint32_t pc() { return sim_.reg(sim::Reg::PC); }
    std::uint32_t cpsr() { return sim_.reg(sim::Reg::CPSR); }

    // Runs until the core is about to execute `address`; false on a time-out or another stop.
    bool run_to(std::uint32_t address, sim::Cycle bound = BOUND)
    {
        const auto why = sim_.run_until([&] { return pc() == address; }, bound);
        return why == sim::StopReason::Condition && pc() == address;
    }
    bool run_to(const std::string& symbol, sim::Cycle bound = BOUND) { return run_to(sym(symbol), bound); }

    // Runs until the word at `address` (a variable of the image) holds `value`.
    bool run_until_word(std::uint32_t address, std::uint32_t value, sim::Cycle bound = BOUND)
    {
        const auto why = sim_.run_until([&] { return sim_.read32(address) == value; }, bound);
        return why == sim::StopReason::Condition;
    }

    std::uint32_t word(const std::string& symbol) { return sim_.read32(sym(symbol)); }

    // Trace entries from `from` on that touch `address`.
    std::vector<sim::TraceEntry> accesses(std::uint32_t address, std::size_t from = 0) const
    {
        std::vector<sim::TraceEntry> out;
        const auto& t = sim_.trace();
        for (std::size_t i = from; i < t.size(); ++i) {
            if (t[i].address == address) {
                out.push_back(t[i]);
            }
        }
        return out;
    }

private:
    static sim::Config config()
    {
        sim::Config c;
        c.record_trace = true;
        return c;
    }

    sim::Simulator sim_;
};

}  // namespace startup_test
