// Simulated seconds per wall-clock second: the polling main loop alone, and with
// the PIT interrupting at 6.6 kHz, both at a 48 MHz MCK with one flash wait state.
// Target: at least 3x real time on one core.
#include "simulator.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

struct Figure {
    double ratio;
    std::uint32_t interrupts;
};

Figure measure(const char* image, const char* entry, double seconds) {
    sim::Simulator s;
    s.load_image(image);
    if (entry) s.set_reg(sim::Reg::PC, *s.symbol(entry));
    s.run_for_seconds(0.5);  // clocks up, code translated, the firmware at its main loop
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
    const Figure idle = measure(BENCH_PROGRAMS, "idle", kSeconds);
    const Figure calling = measure(BENCH_PROGRAMS, "calling", kSeconds);
    const Figure irq = measure(BENCH_PROGRAMS, "irq_load", kSeconds);
    std::printf("bench_sim_speed: simulated seconds per wall-clock second at 48 MHz MCK (target >= %.1fx)\n", kTarget);
    std::printf("  idle main loop:               %6.2fx  %s\n", idle.ratio, idle.ratio >= kTarget ? "ok" : "BELOW TARGET");
    std::printf("  loop with a call per pass:    %6.2fx  %s  (every store to RAM takes the engine's slow path)\n",
                calling.ratio, calling.ratio >= kTarget ? "ok" : "BELOW TARGET");
    std::printf("  PIT interrupts at 6.6 kHz:    %6.2fx  %s  (%u interrupts in %.0f s, %.0f per second)\n", irq.ratio,
                irq.ratio >= kTarget ? "ok" : "BELOW TARGET", irq.interrupts, kSeconds, irq.interrupts / kSeconds);
    const std::string firmware = std::string(DRAVELIN_FIRMWARE_DIR) + "/melvorn.bin";
    if (std::ifstream(firmware).good()) {
        const Figure fw = measure(firmware.c_str(), nullptr, kSeconds);
        std::printf("  melvorn, configured, idle:    %6.2fx  %s\n", fw.ratio, fw.ratio >= kTarget ? "ok" : "BELOW TARGET");
    } else {
        std::printf("  melvorn: %s not built, not measured\n", firmware.c_str());
    }
    return 0;
}
