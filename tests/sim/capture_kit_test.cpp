// The PIO, pin-change dispatcher and LED drivers (tests/firmware/capture_pio_it) in the
// simulator: which handlers a change reaches, the table's limit, inputs and LEDs.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "simulator.h"

namespace {

constexpr sim::Cycle BOOT_BOUND = 20'000'000;
constexpr sim::Cycle SETTLE = 20'000;
constexpr std::array<unsigned, 8> LINES{4, 5, 6, 7, 8, 11, 12, 13};

struct KitRun {
    sim::Simulator sim;
    KitRun()
    {
        sim.load_image(std::string(DRAVELIN_FIRMWARE_DIR) + "/tests/capture_pio_it.bin");
        EXPECT_EQ(sim.run_until([&] { return var("test_ready") == 1; }, BOOT_BOUND), sim::StopReason::Condition);
    }
    std::uint32_t addr(const std::string& name)
    {
        const auto a = sim.symbol(name);
        if (!a) ADD_FAILURE() << "no symbol " << name;
        return a.value_or(0);
    }
    std::uint32_t var(const std::string& name) { return sim.read32(addr(name)); }
    std::uint32_t at(const std::string& name, unsigned i) { return sim.read32(addr(name) + 4 * i); }
    std::array<std::uint32_t, 8> calls()
    {
        std::array<std::uint32_t, 8> c{};
        for (unsigned i = 0; i < 8; ++i) c[i] = at("test_calls", i);
        return c;
    }
    void drive(unsigned line, int level)
    {
        sim.lines().drive_external(line, level);
        sim.run_cycles(SETTLE);
    }
};

TEST(CaptureKit, EachChangeReachesTheHandlersOfItsLine)
{
    KitRun run;
    using Calls = std::array<std::uint32_t, 8>;
    EXPECT_EQ(run.calls(), (Calls{})) << "no change yet";
    struct Step {
        unsigned line;
        int level;
        Calls after;
    };
    const std::vector<Step> steps = {
        {5, 0, {0, 1, 0, 0, 0, 0, 0, 0}}, {5, 1, {0, 2, 0, 0, 0, 0, 0, 0}},  // both edges
        {4, 0, {1, 2, 0, 0, 0, 0, 1, 0}},  // the line registered twice: both handlers
        {13, 0, {1, 2, 0, 0, 0, 0, 1, 0}},  // the eighth registration was refused
        {11, 0, {1, 2, 0, 0, 0, 1, 1, 0}}, {12, 0, {1, 2, 0, 0, 0, 1, 1, 0}},  // enabled, but its entry went to PA4
        {9, 0, {1, 2, 0, 0, 0, 1, 1, 0}},  // a line whose interrupt is not enabled
    };
    for (const auto& s : steps) {
        run.drive(s.line, s.level);
        EXPECT_EQ(run.calls(), s.after) << "PA" << s.line << " to " << s.level;
    }
    EXPECT_EQ(run.var("test_wrong_pin"), 0u);
    EXPECT_TRUE(run.sim.faults().empty()) << run.sim.faults().front();
}

TEST(CaptureKit, InputsReadTheirPinsWithThePullUpOn)
{
    KitRun run;
    run.sim.run_cycles(SETTLE);
    EXPECT_EQ(run.var("test_levels"), 0xFFu) << "pulled up";
    for (unsigned i = 0; i < 8; ++i) {
        run.drive(LINES[i], 0);
        EXPECT_EQ(run.var("test_levels"), 0xFFu & ~((2u << i) - 1)) << "PA" << LINES[i];
    }
    for (unsigned i = 0; i < 8; ++i) run.sim.lines().drive_external(LINES[i], sim::Lines::RELEASED);
    run.sim.run_cycles(SETTLE);
    EXPECT_EQ(run.var("test_levels"), 0xFFu) << "released lines go back to the pull-up";
}

TEST(CaptureKit, LedsAreLitByDrivingTheirLineLow)
{
    KitRun run;
    const std::array<std::uint32_t, 5> configured{1, 1, 1, 1, 0};
    for (unsigned i = 0; i < 5; ++i) EXPECT_EQ(run.at("test_led_configure", i), configured[i]) << "LED " << i;
    for (std::uint32_t mask : {0x0u, 0x1u, 0x6u, 0xFu, 0x10u, 0x8u}) {
        run.sim.write32(run.addr("test_led_mask"), mask);
        run.sim.run_cycles(SETTLE);
        for (unsigned led = 0; led < 4; ++led) {
            EXPECT_EQ(run.sim.lines().level(led), ((mask >> led) & 1u) == 0) << "mask " << mask << " LED " << led;
            EXPECT_EQ(run.at("test_led_set_result", led), 1u);
        }
        EXPECT_EQ(run.at("test_led_set_result", 4), 0u) << "LED 4 does not exist";
    }
    // The board logs each change of a light.
    bool logged = false;
    for (const auto& line : run.sim.log_lines()) logged = logged || line.find("LED 3 on") != std::string::npos;
    EXPECT_TRUE(logged);
}

}  // namespace
