// Simulated seconds per wall-clock second: the polling main loop alone, and with
// the PIT interrupting at 6.6 kHz, both at a 48 MHz MCK with one flash wait state.
// Target: at least 3x real time on one core. Each figure is shown with the idle
// fast-forward (the default) and for the CPU engine alone (every pass executed).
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

Figure measure(const char* image, const char* entry, double seconds, bool fast_forward = true) {
    sim::Config cfg;
    cfg.fast_forward_idle = fast_forward;
    sim::Simulator s(cfg);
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

void print(const char* what, const Figure& ff, const Figure& engine, double target) {
    std::printf("  %-28s %9.2fx  %-12s engine alone %6.2fx", what, ff.ratio, ff.ratio >= target ? "ok" : "BELOW TARGET",
                engine.ratio);
    if (ff.interrupts) std::printf("  (%u interrupts)", ff.interrupts);
    std::printf("\n");
}

}  // namespace

int main() {
    constexpr double kTarget = 3.0;
    constexpr double kSeconds = 4.0;
    std::printf("bench_sim_speed: simulated seconds per wall-clock second at 48 MHz MCK, %.0f s each (target >= %.1fx)\n",
                kSeconds, kTarget);
    const struct { const char* what; const char* entry; } programs[] = {
        {"idle main loop", "idle"},
        {"loop with a call per pass", "calling"},
        {"PIT interrupts at 6.6 kHz", "irq_load"},
    };
    for (const auto& p : programs)
        print(p.what, measure(BENCH_PROGRAMS, p.entry, kSeconds), measure(BENCH_PROGRAMS, p.entry, kSeconds, false),
              kTarget);
    const std::string firmware = std::string(DRAVELIN_FIRMWARE_DIR) + "/melvorn.bin";
    if (std::ifstream(firmware).good())
        print("melvorn, configured, idle", measure(firmware.c_str(), nullptr, kSeconds),
              measure(firmware.c_str(), nullptr, kSeconds, false), kTarget);
    else
        std::printf("  melvorn: %s not built, not measured\n", firmware.c_str());
    std::printf("  (the engine alone is slow where the code stores to RAM: Unicorn 2.0.1 takes a slow path for\n"
                "   every store; a call per pass shows it)\n");
    return 0;
}
