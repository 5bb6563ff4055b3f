// ISR_SSC per call in the simulator: instructions executed and the simulator's estimate
// of master-clock cycles from its entry to its return, typical (median) and worst over
// 10,000 capture buffers, beside the budget of one buffer time: 1,824 receive-clock
// periods = 7,296 master-clock cycles at CMR = 2. Target: worst case at most 10 % of it.
// The image is the capture test image, whose CDCDSerialDriver_Write stand-in copies the
// 64 bytes out as the USB driver does into the endpoint's FIFO.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "chip/ssc.h"
#include "simulator.h"

namespace {

constexpr int BUFFERS = 10'000;
constexpr double BUDGET_CYCLES = 1824.0 * 4;
constexpr double TARGET_SHARE = 0.10;

// Follows the CPU instruction by instruction from the handler's entry to its return:
// instructions in the handler's own code and in what it calls, and the cycle count at
// each change between them (the cycles of the instructions before it).
struct Tracker {
    sim::Simulator* sim = nullptr;
    std::uint32_t entry = 0, entry_end = 0;  // ISR_SSC's own code
    std::uint32_t exit = 0;  // its return address, read at entry
    bool inside = false, in_own = false;
    sim::Cycle start = 0, mark = 0;
    std::uint64_t own_instructions = 0, callee_instructions = 0;
    sim::Cycle own_cycles = 0, callee_cycles = 0;
    std::vector<std::uint64_t> total_instr, own_instr, total_cyc, own_cyc;

    void switch_to(bool own, sim::Cycle now)
    {
        (in_own ? own_cycles : callee_cycles) += now - mark;
        mark = now;
        in_own = own;
    }
};

void on_code(Tracker* t, std::uint32_t address)
{
    const bool own = address >= t->entry && address < t->entry_end;
    if (!t->inside) {
        if (address != t->entry) return;
        const std::uint32_t lr = t->sim->reg(sim::Reg::LR);
        t->inside = true;
        t->in_own = true;
        t->exit = lr;
        t->start = t->mark = t->sim->cycles();
        t->own_instructions = t->callee_instructions = 0;
        t->own_cycles = t->callee_cycles = 0;
    } else if (address == t->exit) {
        const sim::Cycle now = t->sim->cycles();
        t->switch_to(false, now);
        t->inside = false;
        t->total_instr.push_back(t->own_instructions + t->callee_instructions);
        t->own_instr.push_back(t->own_instructions);
        t->total_cyc.push_back(now - t->start);
        t->own_cyc.push_back(t->own_cycles);
        return;
    } else if (own != t->in_own) {
        t->switch_to(own, t->sim->cycles());
    }
    ++(own ? t->own_instructions : t->callee_instructions);
}

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "bench_isr_ssc: %s\n", what.c_str());
    std::exit(1);
}

template <class T> T median(std::vector<T> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main()
{
    sim::Config config;
    config.settings["signal"] = "sine";
    sim::Simulator s(config);
    try {
        s.load_image(std::string(DRAVELIN_FIRMWARE_DIR) + "/tests/capture_app.bin");
    } catch (const std::exception& e) {
        fail(e.what());
    }
    auto symbol = [&](const char* name) {
        const auto a = s.symbol(name);
        if (!a) fail(std::string("no symbol ") + name);
        return *a;
    };
    const std::uint32_t isr = symbol("ISR_SSC");
    const std::uint32_t ready = symbol("test_ready"), command = symbol("test_command");
    const std::uint32_t frames = symbol("test_frame_count");

    if (s.run_until([&] { return s.read32(ready) == 1; }, 20'000'000) != sim::StopReason::Condition)
        fail("the capture image did not finish its set-up");
    s.write32(command, 'D');

    std::uint32_t isr_size = 0;
    for (const auto& sym : s.symbols())
        if (sym.name == "ISR_SSC") isr_size = sym.size;
    if (isr_size == 0) fail("ISR_SSC has no size in the symbol table");
    Tracker tracker;
    tracker.sim = &s;
    tracker.entry = isr;
    tracker.entry_end = isr + isr_size;
    s.chip().set_instruction_hook([&tracker](std::uint32_t pc) { on_code(&tracker, pc); });
    const sim::Cycle bound = static_cast<sim::Cycle>((BUFFERS + 4) * BUDGET_CYCLES);
    if (s.run_until([&] { return tracker.total_cyc.size() >= BUFFERS; }, bound) != sim::StopReason::Condition)
        fail("fewer than " + std::to_string(BUFFERS) + " buffers completed (" +
            std::to_string(tracker.total_cyc.size()) + " seen)");
    s.chip().set_instruction_hook({});

    const auto* ssc = dynamic_cast<sim::Ssc*>(s.chip().peripheral("SSC"));
    const std::uint32_t handed_over = s.read32(frames);
    auto worst = [](const std::vector<std::uint64_t>& v) { return *std::max_element(v.begin(), v.end()); };
    auto row = [&](const char* what, const std::vector<std::uint64_t>& v) {
        std::printf("  %-44s typical %6llu   worst %6llu\n", what, static_cast<unsigned long long>(median(v)),
            static_cast<unsigned long long>(worst(v)));
    };
    const double own_share = static_cast<double>(worst(tracker.own_cyc)) / BUDGET_CYCLES;
    const double total_share = static_cast<double>(worst(tracker.total_cyc)) / BUDGET_CYCLES;

    std::printf("ISR_SSC per call, %d capture buffers (MCK %.3f MHz, CMR = 2)\n", BUFFERS,
        static_cast<double>(s.mck_hz()) / 1e6);
    row("instructions, the handler's own code", tracker.own_instr);
    row("instructions, with the USB calls (stand-ins)", tracker.total_instr);
    row("estimated cycles, the handler's own code", tracker.own_cyc);
    row("estimated cycles, with the USB calls", tracker.total_cyc);
    std::printf("  budget: one buffer time                      %6.0f cycles; target: worst <= %.0f %% (%.1f cycles)\n",
        BUDGET_CYCLES, 100.0 * TARGET_SHARE, TARGET_SHARE * BUDGET_CYCLES);
    std::printf("  worst, own code          %5.1f %% of the budget   %s\n", 100.0 * own_share,
        own_share <= TARGET_SHARE ? "target met" : "target NOT met");
    std::printf("  worst, with USB calls    %5.1f %% of the budget   (no target: the stand-in write copies 64 bytes;\n"
                "                                                  the real USB driver's figure is in bench_melvorn)\n",
        100.0 * total_share);
    std::printf("  words lost by the SSC    %5llu   target 0 (data frames handed over: %u)\n",
        static_cast<unsigned long long>(ssc ? ssc->words_lost() : 0), handed_over);
    return 0;
}
