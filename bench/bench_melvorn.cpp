// The real firmware (melvorn.bin) at full rate in the simulator, with a host that always
// reads, measured in one run:
//  - the rate run's simulated seconds per wall-clock second (target 8), data frames per
//    simulated second (target: the simulated board's 6,586.47, its 18.432 MHz crystal giving
//    MCK 48,054,857 Hz) and frames lost over 60 simulated seconds (target 0), with the bulk
//    IN share of full-speed bandwidth;
//  - ISR_SSC from its buffer's ENDRX to its end of interrupt, with the USB interrupt
//    preempting it (control requests, command bytes and test pieces during acquisition),
//    worst case against the budget of one buffer time, 7,296 master-clock cycles, and where
//    the worst case's cycles went, per function (the same run again with the profile on
//    for exactly that window: the simulator is deterministic), and the worst case when the
//    load's pauses fall otherwise against the buffers;
//  - the high-water marks of CSTACK and IRQ_STACK against their 4,096 and 96 bytes;
//  - a longer fuzz run of random SETUP packets, after which the device must enumerate.
// Usage: bench_melvorn [simulated seconds of the rate run, default 60]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "board_rate.h"
#include "chip/ssc.h"
#include "chip/udp.h"
#include "profile.h"
#include "simulator.h"
#include "usb/usb_board.h"
#include "usb/usb_host.h"
#include "usb_fuzz.h"

namespace {

constexpr double TARGET_REAL_TIME = 8.0;  // the rate run, simulated seconds per wall second
constexpr double TARGET_FRAMES_PER_SECOND = support::SIMULATED_FRAMES_PER_SECOND;  // 6,586.47
constexpr double BUDGET_CYCLES = 1824.0 * 4;  // one buffer time at CMR = 2
constexpr double FULL_SPEED_BYTES_PER_SECOND = 12e6 / 8;
constexpr std::uint32_t STACK_FILL = 0xA5C3E1F0;
constexpr std::uint32_t AIC_IVR = 0xFFFFF100, AIC_EOICR = 0xFFFFF130, UDP_FDR2 = 0xFFFB0058;

[[noreturn]] void fail(const std::string& why)
{
    std::fprintf(stderr, "bench_melvorn: %s\n", why.c_str());
    std::exit(1);
}

struct Board {
    std::unique_ptr<sim::Simulator> sim;
    sim::UsbHost* host = nullptr;
    std::uint64_t frames = 0, lost = 0, bad = 0, pieces = 0, mistagged = 0;
    int last_set = -1;

    explicit Board(bool trace)
    {
        sim::Config cfg;
        cfg.record_trace = trace;
        cfg.settings["signal"] = "sine";
        sim = std::make_unique<sim::Simulator>(cfg);
        sim->load_image(std::string(DRAVELIN_FIRMWARE_DIR) + "/melvorn.elf");
        host = sim::board_usb_host(sim->chip());
        if (!host) fail("the simulated board has no USB host");
        host->set_in_sink([] { return true; }, [this](const std::vector<std::uint8_t>& p) { take(p); });
        fill_stack("__cstack_bottom", "__cstack_top");
        fill_stack("__irq_stack_bottom", "__irq_stack_top");
    }

    std::uint32_t sym(const char* name)
    {
        auto v = sim->symbol(name);
        if (!v) fail(std::string("no symbol ") + name + " in the image");
        return *v;
    }

    void fill_stack(const char* bottom, const char* top)
    {
        for (std::uint32_t a = sym(bottom); a < sym(top); a += 4) sim->write32(a, STACK_FILL);
    }

    // Bytes of the stack ever written, from its top down to the deepest word touched.
    std::uint32_t high_water(const char* bottom, const char* top)
    {
        std::uint32_t a = sym(bottom);
        while (a < sym(top) && sim->read32(a) == STACK_FILL) a += 4;
        return sym(top) - a;
    }

    void take(const std::vector<std::uint8_t>& p)
    {
        if (p.size() == 2) {
            ++pieces;
            return;
        }
        if (p.size() != 64) {
            ++bad;
            return;
        }
        ++frames;
        const int c = p[3] - 1;  // the counter of the first half: 10, 30, ..., 210
        bool tags_ok = c >= 10 && c <= 210 && c % 20 == 10;
        for (int w = 0; w < 16 && tags_ok; ++w) {
            tags_ok = p[static_cast<std::size_t>(4 * w + 3)] == c + (w < 8 ? 1 + w : 3 + w);
        }
        if (!tags_ok) {
            ++mistagged;  // a frame the DMA overwrote before it was copied out
            return;
        }
        const int set = p[3] / 10;  // first half: 1, 3, ..., 21
        if (last_set >= 0) {
            const int step = (set - last_set + 22) % 22;
            lost += static_cast<std::uint64_t>((step == 0 ? 22 : step) / 2 - 1);
        }
        last_set = set;
    }

    bool run_until(const std::function<bool()>& pred, double seconds)
    {
        const sim::Picos deadline = sim->now() + static_cast<sim::Picos>(seconds * 1e12);
        while (!pred() && sim->now() < deadline) {
            const auto why = sim->run_until(
                [&] { return pred() || sim->now() >= deadline; }, static_cast<sim::Cycle>(seconds * 48e6) + 1);
            if (why != sim::StopReason::Condition && why != sim::StopReason::CyclesDone)
                fail(std::string("the run stopped: ") + sim::to_string(why));
        }
        return pred();
    }
    // A time bound, not a condition: the run goes as melvorn-sim's does (the idle
    // fast-forward on, no check after every jump).
    void run_for(double seconds)
    {
        const auto why = sim->run_for_seconds(seconds);
        if (why != sim::StopReason::CyclesDone) fail(std::string("the run stopped: ") + sim::to_string(why));
    }

    bool open()
    {
        return run_until([&] { return host->enumeration().configured && host->out_queue() == 0; }, 3.0);
    }
    sim::Outcome send(const std::string& s)
    {
        std::optional<sim::Outcome> r;
        host->bulk_out(0x01, std::vector<std::uint8_t>(s.begin(), s.end()), [&](sim::Outcome o) { r = o; });
        run_until([&] { return r.has_value(); }, 1.0);
        return r.value_or(sim::Outcome::Timeout);
    }
    sim::ControlResult control(const sim::SetupPacket& s, std::vector<std::uint8_t> out = {})
    {
        std::optional<sim::ControlResult> r;
        host->control(s, std::move(out), [&](const sim::ControlResult& c) { r = c; });
        run_until([&] { return r.has_value(); }, 6.0);
        return r.value_or(sim::ControlResult{});
    }
};

void rate_run(double seconds)
{
    Board b(false);
    if (!b.open()) fail("the device was not configured");
    if (b.send("D") != sim::Outcome::Ack) fail("the start command was not taken");
    b.run_for(0.01);  // past the first frames
    const std::uint64_t f0 = b.frames, l0 = b.lost, bytes0 = b.host->in_bytes();
    const auto wall0 = std::chrono::steady_clock::now();
    b.run_for(seconds);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const double frames = static_cast<double>(b.frames - f0);
    const double bytes = static_cast<double>(b.host->in_bytes() - bytes0);

    std::printf("rate run: %.1f simulated seconds in %.1f s wall\n", seconds, wall);
    std::printf("  x real time                        %10.2f   target >= %.1f\n", seconds / wall, TARGET_REAL_TIME);
    const double mck = static_cast<double>(b.sim->mck_hz());
    std::printf("  data frames per simulated second   %10.1f   target %.2f (the simulated board's crystal)\n",
        frames / seconds, TARGET_FRAMES_PER_SECOND);
    std::printf(
        "    at this board's MCK of %.4f MHz; scaled to 48 MHz: %.1f\n", mck / 1e6, frames / seconds * 48e6 / mck);
    std::printf(
        "  frames lost over the run           %10llu   target 0\n", static_cast<unsigned long long>(b.lost - l0));
    std::printf("  blocks of another size             %10llu   target 0\n", static_cast<unsigned long long>(b.bad));
    std::printf(
        "  frames with wrong tags             %10llu   target 0\n", static_cast<unsigned long long>(b.mistagged));
    std::printf("  bulk IN bytes per second           %10.0f   of %.0f full speed: %.1f %%\n", bytes / seconds,
        FULL_SPEED_BYTES_PER_SECOND, 100.0 * bytes / seconds / FULL_SPEED_BYTES_PER_SECOND);
    std::printf("  most bulk IN packets in one frame  %10llu   of 19 a frame can carry\n",
        static_cast<unsigned long long>(b.host->max_packets_per_frame()));
    std::printf(
        "  CSTACK high-water mark             %10u   of 4096 bytes\n", b.high_water("__cstack_bottom", "__cstack_top"));
    std::printf("  IRQ_STACK high-water mark          %10u   of 96 bytes\n",
        b.high_water("__irq_stack_bottom", "__irq_stack_top"));
}

// ISR_SSC's spans from the register trace: the AIC_IVR read that hands out ISR_SSC opens
// one, the matching AIC_EOICR write closes it (nested entries pair up in between). The
// buffers complete every 7,296 cycles exactly, so each ENDRX lies on that grid; the grid's
// phase is taken from the entry that came soonest after it.
enum class Load { FramesOnly, Requests, Heavy };

struct Window {
    sim::Cycle from = 0, to = 0;  // ENDRX to the end of ISR_SSC's interrupt
    sim::Picos from_time = 0, to_time = 0;
};

// How the load's pauses fall against the buffers: the printed run, and others for the
// spread of the worst case.
constexpr std::uint32_t LOAD_SEED = 7;
constexpr std::uint32_t OTHER_SEEDS[] = {1, 2, 3, 4, 5, 6, 8, 9};

enum class Report { Full, Quiet };

void print_window_profile(const sim::Simulator& s, const Window& w)
{
    const auto p = sim::profile_of(s);
    std::printf("  where the worst case's %llu cycles went (cycles, instructions, function):\n",
        static_cast<unsigned long long>(w.to - w.from));
    int shown = 0;
    for (const auto& r : p.rows()) {
        if (++shown > 12) break;
        std::printf("    %8llu %7llu  %s\n", static_cast<unsigned long long>(r.cycles),
            static_cast<unsigned long long>(r.instructions), r.function.c_str());
    }
}

// With `profile`, the run is the same but the core's profile is on for that window only.
Window preemption_run(
    Load load, const Window* profile = nullptr, std::uint32_t seed = LOAD_SEED, Report report = Report::Full)
{
    Board b(true);
    if (profile) {
        auto& chip = b.sim->chip();
        chip.scheduler().at(profile->from_time, [&chip] { chip.enable_profile(true); });
        chip.scheduler().at(profile->to_time, [&chip] { chip.enable_profile(false); });
    }
    if (!b.open()) fail("the device was not configured");
    const std::uint32_t isr_ssc = b.sym("ISR_SSC") & ~1u;
    if (b.send("D") != sim::Outcome::Ack) fail("the start command was not taken");
    b.run_for(0.01);
    const std::size_t from = b.sim->trace().size();

    // USB work during acquisition besides the frames' own completions: command bytes
    // (ignored ones, and test replies whose pieces share the bulk IN endpoint), and the
    // one-packet class requests a serial driver sends; heavy adds the 67-byte
    // configuration read, nine control packets back to back.
    const bool heavy = load == Load::Heavy;
    std::mt19937 rng(seed);
    for (int i = 0; i < (load == Load::FramesOnly ? 0 : 400); ++i) {
        switch (i % 4) {
        case 0: b.control({0xA1, 0x21, 0, 0, 7}); break;
        case 1:
            if (heavy) {
                b.control({0x80, 0x06, 0x0200, 0, 67});
            } else {
                b.control({0x21, 0x22, 0x0003, 0, 0});
            }
            break;
        case 2: b.send(i % 40 == 2 ? "F" : "x"); break;
        default: b.run_for(0.0001 * static_cast<double>(rng() % 20)); break;
        }
    }
    b.run_for(load == Load::FramesOnly ? 0.2 : 0.05);

    struct Span {
        sim::Cycle entry, end, copied;
    };
    std::vector<Span> spans;
    std::vector<std::pair<bool, sim::Cycle>> open;  // (is ISR_SSC, entry) per nesting level
    sim::Cycle last_frame_byte = 0;
    const auto& t = b.sim->trace();
    for (std::size_t i = from; i < t.size(); ++i) {
        const auto& e = t[i];
        if (!e.write && e.address == AIC_IVR) {
            open.push_back({(e.value & ~1u) == isr_ssc, e.cycle});
        } else if (e.write && e.address == AIC_EOICR && !open.empty()) {
            if (open.back().first) spans.push_back({open.back().second, e.cycle, last_frame_byte});
            open.pop_back();
        } else if (e.write && e.address == UDP_FDR2 && !open.empty() && open.back().first) {
            last_frame_byte = e.cycle;  // ISR_SSC's own copy into the bulk IN FIFO
        }
    }
    if (spans.size() < 100) fail("too few ISR_SSC calls in the trace");
    // Each ENDRX lies on a grid of one buffer time. Its phase: the entries' offsets on the
    // grid cluster just after it (dispatch alone), so it sits where the largest empty arc
    // of offsets ends.
    const double p = BUDGET_CYCLES;
    std::vector<double> offsets;
    for (const auto& sp : spans) offsets.push_back(std::fmod(static_cast<double>(sp.entry - spans[0].entry), p));
    std::sort(offsets.begin(), offsets.end());
    double phase = offsets.front(), gap = offsets.front() + p - offsets.back();
    for (std::size_t i = 1; i < offsets.size(); ++i) {
        if (offsets[i] - offsets[i - 1] > gap) {
            gap = offsets[i] - offsets[i - 1];
            phase = offsets[i];
        }
    }
    double worst = 0, worst_latency = 0, sum = 0, worst_span = 0, worst_copy = 0;
    Window window;
    for (const auto& sp : spans) {
        const double rel = static_cast<double>(sp.entry - spans[0].entry) - phase;
        const double latency = rel - std::floor(rel / p) * p;
        worst_latency = std::max(worst_latency, latency);
        if (latency + static_cast<double>(sp.end - sp.entry) > worst) {
            worst = latency + static_cast<double>(sp.end - sp.entry);
            window = {sp.entry - static_cast<sim::Cycle>(std::llround(latency)), sp.end};
        }
        if (sp.copied >= sp.entry) {
            worst_copy = std::max(worst_copy, latency + static_cast<double>(sp.copied - sp.entry));
        }
        worst_span = std::max(worst_span, static_cast<double>(sp.end - sp.entry));
        sum += static_cast<double>(sp.end - sp.entry);
    }
    // The master clock has been at its PLL rate since long before the window.
    window.from_time = b.sim->chip().scheduler().picos_at(window.from);
    window.to_time = b.sim->chip().scheduler().picos_at(window.to);
    if (profile) {
        print_window_profile(*b.sim, *profile);
        return window;
    }
    if (report == Report::Quiet) return window;
    const auto* ssc = dynamic_cast<const sim::Ssc*>(b.sim->chip().peripheral("SSC"));
    const unsigned long long words_lost = ssc ? ssc->words_lost() : 0;
    static const char* const what[] = {"the frames' own USB interrupts only",
        "with command bytes, test replies and one-packet class requests", "as before, with 67-byte descriptor reads"};
    std::printf("preemption run, %s: %zu ISR_SSC calls, %zu test pieces\n", what[static_cast<int>(load)], spans.size(),
        static_cast<std::size_t>(b.pieces));
    std::printf("  ISR_SSC mean, entry to end         %10.0f   cycles\n", sum / static_cast<double>(spans.size()));
    std::printf("  ISR_SSC worst, entry to end        %10.0f   cycles\n", worst_span);
    std::printf("  ISR_SSC worst, ENDRX to frame out  %10.0f   budget %.0f cycles (%.1f %%)\n", worst_copy,
        BUDGET_CYCLES, 100.0 * worst_copy / BUDGET_CYCLES);
    std::printf("  ISR_SSC worst, ENDRX to its end    %10.0f   cycles (%.1f %% of the budget)\n", worst,
        100.0 * worst / BUDGET_CYCLES);
    std::printf("  worst entry latency after ENDRX    %10.0f   cycles (the USB interrupt runs first)\n", worst_latency);
    std::printf("  words the DMA could not take       %10llu   target 0\n", words_lost);
    std::printf(
        "  frames with wrong tags             %10llu   target 0\n", static_cast<unsigned long long>(b.mistagged));
    std::printf("  frames lost during the run         %10llu   (test pieces hold the endpoint meanwhile)\n",
        static_cast<unsigned long long>(b.lost));
    std::printf(
        "  CSTACK high-water mark             %10u   of 4096 bytes\n", b.high_water("__cstack_bottom", "__cstack_top"));
    std::printf("  IRQ_STACK high-water mark          %10u   of 96 bytes\n",
        b.high_water("__irq_stack_bottom", "__irq_stack_top"));
    return window;
}

void fuzz_run(int requests)
{
    Board b(false);
    if (!b.open()) fail("the device was not configured");
    usbfw::SetupFuzzer fuzz(424242);
    std::map<sim::Outcome, int> seen;
    for (int i = 0; i < requests; ++i) {
        std::vector<std::uint8_t> out;
        const sim::SetupPacket s = fuzz.next(out);
        const auto res = b.control(s, out);
        ++seen[res.outcome];
    }
    b.host->bus_reset();
    const bool again = b.open();
    std::printf("fuzz run: %d random SETUP packets: %d answered with data, %d acknowledged, %d stalled, %d timed out\n",
        requests, seen[sim::Outcome::Data], seen[sim::Outcome::Ack], seen[sim::Outcome::Stall],
        seen[sim::Outcome::Timeout]);
    std::printf("  enumerated again after a bus reset %10s   target yes\n", again ? "yes" : "no");
    std::printf("  CPU aborts                         %10zu   target 0\n", b.sim->aborts().size());
}

}  // namespace

int main(int argc, char** argv)
{
    double seconds = 60;
    if (argc > 1) {
        char* end = nullptr;
        seconds = std::strtod(argv[1], &end);
        if (!end || *end || !(seconds > 0)) {
            std::fprintf(stderr, "bench_melvorn: the argument must be a number of seconds, not '%s'\n", argv[1]);
            return 2;
        }
    }
    try {
        rate_run(seconds);
        for (Load load : {Load::FramesOnly, Load::Requests, Load::Heavy}) {
            const Window worst = preemption_run(load);
            if (load == Load::FramesOnly) continue;
            const Window again = preemption_run(load, &worst);
            if (again.from != worst.from || again.to != worst.to) fail("the profiled run was not the same run");
            double most = 0;
            std::uint32_t at_seed = 0;
            for (std::uint32_t seed : OTHER_SEEDS) {
                const Window w = preemption_run(load, nullptr, seed, Report::Quiet);
                if (static_cast<double>(w.to - w.from) > most) {
                    most = static_cast<double>(w.to - w.from);
                    at_seed = seed;
                }
            }
            std::printf("  worst over %zu other load phases  %10.0f   cycles (%.1f %% of the budget, seed %u)\n",
                std::size(OTHER_SEEDS), most, 100.0 * most / BUDGET_CYCLES, at_seed);
        }
        fuzz_run(5000);
    } catch (const std::exception& e) {
        fail(e.what());
    }
    return 0;
}
