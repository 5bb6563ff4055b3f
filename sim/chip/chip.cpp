// The chip: the CPU core with the memory map around it (memory_map.*), the scheduler
// (scheduler.*), the idle fast-forward (idle_watch.*), the log, the register-access
// trace, and the list of peripheral models. The run loop is in chip_run.cpp, the
// debugger's access (memory, registers, breakpoints, watchpoints, stepping, the
// profile) in chip_debug.cpp.
//
// Flash and SRAM are reached through the core's page table; everything else comes
// here (cpu::Host), where the memory controller's checks are made as the datasheet
// gives them: an undefined address or a misaligned data access (a word not on a word,
// a halfword not on a halfword boundary) aborts, with MC_ASR and MC_AASR set;
// instruction fetches are not checked for alignment; stores to the flash do nothing and
// are recorded with the storing instruction's PC. The core takes the abort at the end of
// the instruction, as the ARM7TDMI does (base-updated model).
//
// Wait states: the flash and the flash seen at 0 by MC_FMR FWS, the SRAM none, the
// peripherals none (single-cycle accesses through the peripheral bridge).
#include "chip/chip.h"

#include "chip/aic.h"
#include "chip/dbgu.h"
#include "chip/mc.h"
#include "chip/pio.h"
#include "chip/pit.h"
#include "chip/pmc.h"
#include "chip/rstc.h"
#include "chip/rtt.h"
#include "chip/ssc.h"
#include "chip/udp.h"
#include "chip/unmodelled.h"
#include "chip/wdt.h"

#include <cinttypes>
#include <cstring>
#include <stdexcept>

namespace sim {

namespace {
constexpr std::uint64_t PICOS_PER_SECOND = 1'000'000'000'000ull;

std::string hex8(std::uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "%08" PRIX32, v);
    return b;
}
}  // namespace

const char* to_string(StopReason r)
{
    switch (r) {
    case StopReason::None: return "not run";
    case StopReason::CyclesDone: return "time limit reached";
    case StopReason::Condition: return "condition met";
    case StopReason::ProgramExited: return "program exited";
    case StopReason::Requested: return "stopped on request";
    case StopReason::CpuError: return "CPU error";
    case StopReason::Breakpoint: return "breakpoint";
    case StopReason::Watchpoint: return "watchpoint";
    case StopReason::Stepped: return "stepped";
    }
    return "?";
}

std::string format_trace(const TraceEntry& e)
{
    char b[64];
    std::snprintf(
        b, sizeof b, "%" PRIu64 " %c %08" PRIX32 " %08" PRIX32, e.cycle, e.write ? 'W' : 'R', e.address, e.value);
    return b;
}

// Until the PIO model takes over: every line an input with its pull-up on (the
// reset state), nothing routed to a peripheral; board parts may drive lines.
struct Chip::StubLines final : Lines {
    std::array<int, 32> ext{};
    Listeners<unsigned, bool> watchers;
    StubLines() { ext.fill(RELEASED); }
    bool level(unsigned line) const override { return line < 32 && ext[line] != RELEASED ? ext[line] != 0 : true; }
    bool peripheral_owns(unsigned, char) const override { return false; }
    void drive_external(unsigned line, int lvl) override
    {
        if (line >= 32) return;
        const bool before = level(line);
        ext[line] = lvl;
        const bool after = level(line);
        if (before != after) watchers.notify(line, after);
    }
    void peripheral_output(unsigned, char, bool) override { }
    Subscription watch(std::function<void(unsigned, bool)> fn) override { return watchers.add(std::move(fn)); }
};

// Services hold a Lines&; this forwards to whichever model owns the lines now.
struct Chip::LinesRouter final : Lines {
    Chip& chip;
    explicit LinesRouter(Chip& c) : chip(c) { }
    bool level(unsigned line) const override { return chip.lines_->level(line); }
    bool peripheral_owns(unsigned line, char p) const override { return chip.lines_->peripheral_owns(line, p); }
    void drive_external(unsigned line, int lvl) override { chip.lines_->drive_external(line, lvl); }
    void peripheral_output(unsigned line, char p, bool lvl) override { chip.lines_->peripheral_output(line, p, lvl); }
    Subscription watch(std::function<void(unsigned, bool)> fn) override { return chip.lines_->watch(std::move(fn)); }
};

// ---------------------------------------------------------------------------- set-up

Chip::Chip(Config cfg)
    : cfg_(std::move(cfg)),
      core_(*this),
      map_(core_),
      sched_(
          core_.cycles, SLOW_CLOCK_HZ,
          [](void* core, Cycle deadline) {
              // an event scheduled by the instruction now running ends its block in time
              static_cast<cpu::Arm7tdmi*>(core)->lower_limit(deadline);
          },
          &core_),
      idle_(core_, map_.sram(), SRAM_SIZE),
      stub_lines_(std::make_unique<StubLines>()),
      router_(std::make_unique<LinesRouter>(*this)),
      lines_(stub_lines_.get()),
      services_{sched_, *this, *this, *router_, *this, *this}
{
    if (!cfg_.trace_path.empty()) {
        trace_file_ = std::fopen(cfg_.trace_path.c_str(), "w");
        if (!trace_file_) throw std::runtime_error("cannot write the trace file " + cfg_.trace_path);
    }
    build_models();
}

Chip::~Chip()
{
    finish();
}

void Chip::build_models()
{
    auto aic = std::make_unique<Aic>(
        services_, [this](bool v) { core_.set_nirq(v); }, [this](bool v) { core_.set_nfiq(v); });
    aic_ = aic.get();
    add(std::move(aic));
    auto pmc = std::make_unique<Pmc>(
        services_, cfg_.crystal_hz, [this](std::uint64_t hz) { sched_.set_mck(hz); },
        [this](bool v) { set_system_irq(SYS_PMC, v); });
    pmc_ = pmc.get();
    add(std::move(pmc));
    auto mc = std::make_unique<Mc>(
        services_, [this] { request_remap_toggle(); }, [this](unsigned ws) { map_.set_flash_wait(ws); });
    mc_ = mc.get();
    add(std::move(mc));
    add(std::make_unique<Wdt>(
        services_, [this] { watchdog_reset(); }, [this](bool v) { set_system_irq(SYS_WDT, v); }));
    add(std::make_unique<Rtt>(services_, [this](bool v) { set_system_irq(SYS_RTT, v); }));
    add(std::make_unique<Pit>(services_, [this](bool v) { set_system_irq(SYS_PIT, v); }));
    add(std::make_unique<Dbgu>(
        services_, [this](char c, bool on_pin) { add_console_char(c, on_pin); },
        [this](bool v) { set_system_irq(SYS_DBGU, v); }));
    // The PIO first of the rest: the board's parts watch and drive the lines through it.
    auto pio = std::make_unique<Pio>(services_.irq, services_.clocks, services_.log);
    set_lines(pio.get());
    add(std::move(pio));
    ssc_ = &static_cast<Ssc&>(add(std::make_unique<Ssc>(services_)));
    udp_ = &static_cast<Udp&>(add(std::make_unique<Udp>(services_)));
    auto rstc = std::make_unique<Rstc>(services_, [this] {
        reset_pending_ = true;
        core_.stop();
    });
    rstc_ = rstc.get();
    add(std::move(rstc));
    // Last: the chip's other windows, wherever no model has taken them.
    for (std::size_t i = 0; i < UNMODELLED_WINDOW_COUNT; ++i) {
        const Window& w = UNMODELLED_WINDOWS[i];
        bool taken = false;
        for (auto& p : peripherals_) taken |= p->base() < w.base + w.size && w.base < p->base() + p->size();
        if (!taken) add(std::make_unique<Unmodelled>(services_, w.name, w.base, w.size));
    }
}

void Chip::request_remap_toggle()
{
    // At once: the next fetch or access sees the new mapping.
    map_.toggle_remap();
    info(std::string("remap: ") + (map_.sram_at_zero() ? "SRAM" : "flash") + " at address 0");
}

Peripheral& Chip::add(std::unique_ptr<Peripheral> p)
{
    Peripheral& ref = *p;
    peripherals_.push_back(std::move(p));
    map_.add_window(ref);
    return ref;
}

BoardPart& Chip::add_part(std::unique_ptr<BoardPart> p)
{
    BoardPart& ref = *p;
    parts_.push_back(std::move(p));
    return ref;
}

void Chip::set_lines(Lines* l)
{
    lines_ = l ? l : stub_lines_.get();
}

Peripheral* Chip::peripheral(const std::string& name) const
{
    for (auto& p : peripherals_)
        if (p->name() == name) return p.get();
    return nullptr;
}

// ---------------------------------------------------------------------------- image

bool Chip::load_flash(const std::vector<std::uint8_t>& image, std::string& error)
{
    return map_.load_flash(image, error);
}

// ---------------------------------------------------------------------------- DMA

bool Chip::dma_write32(std::uint32_t address, std::uint32_t value)
{
    bool is_flash;
    auto* p = map_.memory(address, 4, is_flash);
    if (!p || is_flash) return false;  // the PDC cannot write the flash
    std::memcpy(p, &value, 4);
    core_.code_written(address, 4);
    ++activity_;
    return true;
}

bool Chip::dma_read32(std::uint32_t address, std::uint32_t& value)
{
    bool is_flash;
    auto* p = map_.memory(address, 4, is_flash);
    if (!p) return false;
    std::memcpy(&value, p, 4);
    return true;
}

// ---------------------------------------------------------------------------- interrupts

void Chip::set_irq_line(unsigned source, bool level)
{
    aic_->set_irq_line(source, level);
}

void Chip::set_system_irq(SysPart part, bool level)
{
    const std::uint32_t bit = 1u << part;
    const std::uint32_t before = sys_irq_bits_;
    sys_irq_bits_ = level ? (sys_irq_bits_ | bit) : (sys_irq_bits_ & ~bit);
    if ((before != 0) != (sys_irq_bits_ != 0)) aic_->set_irq_line(pid::SYSC, sys_irq_bits_ != 0);
}

bool Chip::peripheral_clock(unsigned p) const
{
    return pmc_->peripheral_clock(p);
}
bool Chip::system_clock(std::uint32_t mask) const
{
    return pmc_->system_clock(mask);
}
std::uint64_t Chip::usb_clock_hz() const
{
    return pmc_->usb_clock_hz();
}

// ---------------------------------------------------------------------------- log

std::string Chip::stamp() const
{
    char b[32];
    const Picos t = now();
    std::snprintf(
        b, sizeof b, "[%" PRIu64 ".%06" PRIu64 " s] ", t / PICOS_PER_SECOND, (t % PICOS_PER_SECOND) / 1'000'000);
    return b;
}

void Chip::info(const std::string& line)
{
    log_lines_.push_back(stamp() + line);
    if (log_sink_) std::fprintf(log_sink_, "%s\n", log_lines_.back().c_str());
    if (log_lines_.size() > LOG_LINES_KEPT) log_lines_.pop_front();
}

void Chip::unsupported(const std::string& what)
{
    // A model reports each distinct misuse once: a polling loop must not flood the log.
    if (!fault_seen_.insert(what).second) return;
    faults_.push_back(what);
    info("unsupported: " + what);
}

void Chip::add_console_char(char c, bool on_pin)
{
    console_.push_back(ConsoleChar{c, on_pin, cycles_});
}

// ---------------------------------------------------------------------------- the memory controller

void Chip::data_abort(std::uint32_t address, unsigned size, bool write, bool misaligned)
{
    const std::uint32_t pc = core_.current_pc();
    aborts_.push_back(AbortRecord{AbortKind::Data, address, pc, write, cycles_});
    mc_->record_abort(address, size, write ? 1 : 0, misaligned);
    ++activity_;
    info(std::string("data abort: ") + (misaligned ? "misaligned " : "") + (write ? "write to " : "read of ") +
        hex8(address) + " at pc " + hex8(pc));
}

bool Chip::read(std::uint32_t a, unsigned size, std::uint32_t& value)
{
    if (a & (size - 1)) {
        data_abort(a, size, false, true);
        return false;
    }
    if (Peripheral* p = map_.window(a)) {
        if (size != 4) unsupported(std::to_string(size * 8) + "-bit read of " + p->name() + " at " + hex8(a));
        ++activity_;
        const std::uint32_t word = a & ~3u;
        const std::uint32_t v = p->read(word - p->base());
        record(TraceEntry{cycles_, false, word, v});
        const unsigned shift = (a & 3) * 8;
        value = size >= 4 ? v : (v >> shift) & ((1u << (size * 8)) - 1);
        return true;
    }
    data_abort(a, size, false, false);
    return false;
}

bool Chip::write(std::uint32_t a, unsigned size, std::uint32_t value)
{
    if (a & (size - 1)) {
        data_abort(a, size, true, true);
        return false;
    }
    if (map_.in_flash(a)) {
        // The flash ignores the CPU's stores (programming goes through MC_FCR).
        ++activity_;
        const std::uint32_t mask = size == 4 ? ~0u : (1u << (size * 8)) - 1;
        flash_writes_.push_back(FlashWrite{a, value & mask, size, cycles_});
        info("write to flash ignored: " + hex8(a) + " at pc " + hex8(core_.current_pc()));
        return true;
    }
    if (Peripheral* p = map_.window(a)) {
        std::uint32_t v = value;
        if (size != 4) {
            unsupported(std::to_string(size * 8) + "-bit write of " + p->name() + " at " + hex8(a));
            v = (v & ((1u << (size * 8)) - 1)) << ((a & 3) * 8);
        }
        ++activity_;
        const std::uint32_t word = a & ~3u;
        record(TraceEntry{cycles_, true, word, v});
        p->write(word - p->base(), v);
        return true;
    }
    data_abort(a, size, true, false);
    return false;
}

bool Chip::fetch(std::uint32_t a, unsigned, std::uint32_t&)
{
    aborts_.push_back(AbortRecord{AbortKind::Prefetch, a, a, false, cycles_});
    mc_->record_abort(a, 4, 2, false);
    ++activity_;
    info("prefetch abort at " + hex8(a));
    return false;
}

bool Chip::swi(std::uint32_t comment, bool thumb)
{
    const bool semihosting = thumb ? comment == 0xAB : comment == 0x123456;
    if (semihosting && core_.r(0) == 0x18) {
        const std::uint32_t reason = core_.r(1);
        exited_ = true;
        info(reason == 0x20026 ? std::string("program exited")
                               : "program stopped: ReportException reason " + hex8(reason));
        return true;
    }
    if (semihosting) unsupported("semihosting operation " + hex8(core_.r(0)));
    return false;
}

void Chip::undefined(std::uint32_t pc, std::uint32_t, bool)
{
    info("undefined instruction at " + hex8(pc));
}

void Chip::unpredictable(const char* what, std::uint32_t pc)
{
    unsupported(std::string("CPU: ") + what + " at pc " + hex8(pc));
}

void Chip::record_entry(const TraceEntry& e)
{
    if (cfg_.record_trace) trace_.push_back(e);
    if (trace_file_) std::fprintf(trace_file_, "%s\n", format_trace(e).c_str());
}

// ---------------------------------------------------------------------------- reset

void Chip::power_on_reset()
{
    if (rstc_) rstc_->set_cause(Rstc::Cause::PowerUp);
    reset_pending_ = true;
    do_reset();
}

void Chip::watchdog_reset()
{
    info("watchdog reset");
    if (rstc_) rstc_->set_cause(Rstc::Cause::Watchdog);
    reset_pending_ = true;
}

void Chip::do_reset()
{
    reset_pending_ = false;
    exited_ = false;
    sched_.clear();
    map_.reset();
    sys_irq_bits_ = 0;
    ++activity_;
    for (auto& p : peripherals_) p->reset();
    for (auto& p : parts_) p->reset();
    core_.reset();  // Supervisor, ARM, IRQ and FIQ masked, PC at the reset vector
}

void Chip::finish()
{
    for (auto& p : parts_) p->finish();
    if (trace_file_) {
        std::fclose(trace_file_);
        trace_file_ = nullptr;
    }
}

}  // namespace sim
