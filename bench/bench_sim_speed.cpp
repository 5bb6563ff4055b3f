// Simulated seconds per wall-clock second: the polling main loop alone, and with
// the PIT interrupting at 6.6 kHz, both at a 48 MHz MCK with one flash wait state.
// Target: at least 3x real time on one core.
#include "simulator.h"

#include <chrono>
#include <cstdio>

namespace {

struct Figure {
    double ratio;
    std::uint32_t interrupts;
};

Figure measure(const char* entry, double seconds) {
    sim::Simulator s;
    s.load_image(BENCH_PROGRAMS);
    s.set_reg(sim::Reg::PC, *s.symbol(entry));
    s.run_for_seconds(0.05);  // clocks up, code translated
    const std::uint32_t before = s.read32(0x00200404);
    const sim::Picos t0 = s.now();
    const auto w0 = std::chrono::steady_clock::now();
    s.run_for_seconds(seconds);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    const double simulated = static_cast<double>(s.now() - t0) * 1e-12;
    return {simulated / wall, s.read32(0x00200404) - before};
}

}  // namespace

int main() {
    constexpr double kTarget = 3.0;
    constexpr double kSeconds = 4.0;
    const Figure idle = measure("idle", kSeconds);
    const Figure irq = measure("irq_load", kSeconds);
    std::printf("bench_sim_speed: simulated seconds per wall-clock second at 48 MHz MCK (target >= %.1fx)\n", kTarget);
    std::printf("  idle main loop:               %6.2fx  %s\n", idle.ratio, idle.ratio >= kTarget ? "ok" : "BELOW TARGET");
    std::printf("  PIT interrupts at 6.6 kHz:    %6.2fx  %s  (%u interrupts in %.0f s, %.0f per second)\n", irq.ratio,
                irq.ratio >= kTarget ? "ok" : "BELOW TARGET", irq.interrupts, kSeconds, irq.interrupts / kSeconds);
    return 0;
}
