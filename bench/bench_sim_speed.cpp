// Simulated seconds per wall-clock second: the polling main loop alone, with a call per
// pass, and with the PIT interrupting at 6.6 HZ, all at the simulated board's MCK (its
// 18.432 MHz crystal x 73 / 28: 48.05 MHz) with one flash
// wait state. Targets: at least 3x real time on one core with the idle fast-forward (the
// default); the CPU core alone (every pass executed) at least 20x on the loop with a
// call per pass. The core's own rate (instructions per second) is shown beside it.
#include "simulator.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

struct Figure {
    double ratio;
    std::uint32_t interrupts;
    double mips;
};

Figure measure(const char* image, const char* entry, double seconds, bool fast_forward = true)
{
    sim::Config cfg;
    cfg.fast_forward_idle = fast_forward;
    sim::Simulator s(cfg);
    s.load_image(image);
    if (entry) s.set_reg(sim::Reg::PC, *s.symbol(entry));
    s.run_for_seconds(0.5);  // clocks up, code translated, the firmware at its main loop
    const std::uint32_t before = s.read32(0x00200404);
    const sim::Picos t0 = s.now();
    const std::uint64_t i0 = s.chip().core().instructions;
    const auto w0 = std::chrono::steady_clock::now();
    s.run_for_seconds(seconds);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    const double simulated = static_cast<double>(s.now() - t0) * 1e-12;
    return {simulated / wall, s.read32(0x00200404) - before,
        static_cast<double>(s.chip().core().instructions - i0) / wall / 1e6};
}

// One row per target: a figure with a target of its own (the core alone) gets a row of its own.
void print(const char* what, const Figure& ff, const Figure& engine, double target, double engine_target)
{
    std::printf("  %-28s %9.2fx  %-12s", what, ff.ratio, ff.ratio >= target ? "ok" : "BELOW TARGET");
    if (engine_target <= 0) std::printf(" engine alone %6.2fx (%5.1f MIPS)", engine.ratio, engine.mips);
    if (ff.interrupts) std::printf("  (%u interrupts)", ff.interrupts);
    std::printf("\n");
    if (engine_target > 0)
        std::printf("    %-26s %9.2fx  (%5.1f MIPS)  target %.0fx %s\n", "engine alone, every pass", engine.ratio,
            engine.mips, engine_target, engine.ratio >= engine_target ? "ok" : "BELOW TARGET");
}

}  // namespace

int main()
{
    constexpr double TARGET = 3.0;
    constexpr double SECONDS = 4.0;
    std::printf(
        "bench_sim_speed: simulated seconds per wall-clock second at the simulated board's MCK (48.05 MHz), %.0f s "
        "each (target >= %.1fx)\n",
        SECONDS, TARGET);
    const struct {
        const char* what;
        const char* entry;
        double engine_target;
    } programs[] = {
        {"idle main loop", "idle", 0},
        {"loop with a call per pass", "calling", 20.0},
        {"PIT interrupts at 6.6 HZ", "irq_load", 0},
    };
    for (const auto& p : programs)
        print(p.what, measure(BENCH_PROGRAMS, p.entry, SECONDS), measure(BENCH_PROGRAMS, p.entry, SECONDS, false),
            TARGET, p.engine_target);
    const std::string firmware = std::string(DRAVELIN_FIRMWARE_DIR) + "/melvorn.bin";
    if (std::ifstream(firmware).good())
        print("melvorn, configured, idle", measure(firmware.c_str(), nullptr, SECONDS),
            measure(firmware.c_str(), nullptr, SECONDS, false), TARGET, 0);
    else
        std::printf("  melvorn: %s not built, not measured\n", firmware.c_str());
    double load[1] = {0};
    if (getloadavg(load, 1) == 1)
        std::printf(
            "  (machine load average %.1f while measured: the figures scale with the CPU time this process gets)\n",
            load[0]);
    return 0;
}
