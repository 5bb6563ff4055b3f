// Shared set-up for the CPU and core tests: the assembled test programs.
#pragma once

#include "chip/aic.h"
#include "simulator.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace cpu_test {

constexpr std::uint32_t RESULTS = 0x00200100;

inline std::unique_ptr<sim::Simulator> load_programs(sim::Config cfg = {})
{
    auto s = std::make_unique<sim::Simulator>(std::move(cfg));
    s->load_image(CPU_PROGRAMS);
    return s;
}

// Starts the CPU at `label` (Supervisor mode, IRQ and FIQ masked, as after reset).
inline void start_at(sim::Simulator& s, const std::string& label)
{
    auto at = s.symbol(label);
    ASSERT_TRUE(at.has_value()) << label;
    s.set_reg(sim::Reg::PC, *at);
}

inline std::uint32_t sym(const sim::Simulator& s, const std::string& label)
{
    auto at = s.symbol(label);
    EXPECT_TRUE(at.has_value()) << label;
    return at.value_or(0);
}

inline std::uint32_t result(sim::Simulator& s, unsigned offset)
{
    return s.read32(RESULTS + offset);
}

}  // namespace cpu_test
