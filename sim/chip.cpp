// The chip: CPU glue (Unicorn), memory map with the remap alias, scheduler, log,
// register-access trace, and the list of peripheral models.
//
// How the CPU runs: uc_emu_start runs translated blocks; the block hook adds the
// previous block's cost (cycle_model.cpp), runs the events that have fallen due and
// stops the engine before the block when something must happen outside it: an
// exception to take (IRQ/FIQ with the mask bit clear), a reset, the end of the run.
// A stop in the block hook leaves the block unexecuted with PC at its start, so an
// IRQ is taken exactly at that block boundary. Aborts come back as engine errors
// (unmapped access: PC at the faulting instruction) or from a peripheral page with
// no register window behind the address; both are taken through the vector table.
//
// What Unicorn 2.0.1 does, as found by trying it (the CPU tests pin it down):
// - writing UC_ARM_REG_CPSR switches the register banks with the mode, from any
//   mode (User included), so exceptions are entered by writing CPSR, LR, SPSR, PC;
// - SWI reaches the interrupt hook with PC after the instruction and no mode change;
//   an undefined instruction ends the run with UC_ERR_INSN_INVALID, PC at it;
// - a stop requested from an MMIO callback makes the engine restart the access
//   (PC at that instruction): right for an abort, wrong for a remap, which is
//   therefore done inside the callback (mapping changes take effect at once);
// - a store to write-protected memory is reported with PC at the start of the
//   translated block, the instructions before it done (see step_over_flash_write).
#include "chip.h"

#include "aic.h"
#include "board.h"
#include "cycle_model.h"
#include "dbgu.h"
#include "mc.h"
#include "pit.h"
#include "pmc.h"
#include "rstc.h"
#include "rtt.h"
#include "unmodelled.h"
#include "usb_board.h"
#include "wdt.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cstring>
#include <stdexcept>

namespace sim {

namespace {
constexpr std::uint32_t kCpsrT = 1u << 5, kCpsrF = 1u << 6, kCpsrI = 1u << 7;
constexpr std::uint32_t kUntilNever = 0xFFFFFFFF;  // odd: never the start of a block
constexpr std::size_t kCostSlots = 1u << 16;
constexpr std::uint32_t kPage = 0x1000;

__extension__ typedef unsigned __int128 u128;
constexpr std::uint64_t kPicosPerSecond = 1'000'000'000'000ull;

std::string hex8(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%08" PRIX32, v);
    return b;
}
}  // namespace

const char* to_string(StopReason r) {
    switch (r) {
    case StopReason::None: return "not run";
    case StopReason::CyclesDone: return "time limit reached";
    case StopReason::Condition: return "condition met";
    case StopReason::ProgramExited: return "program exited";
    case StopReason::Requested: return "stopped on request";
    case StopReason::CpuError: return "CPU engine error";
    }
    return "?";
}

std::string format_trace(const TraceEntry& e) {
    char b[64];
    std::snprintf(b, sizeof b, "%" PRIu64 " %c %08" PRIX32 " %08" PRIX32, e.cycle, e.write ? 'W' : 'R', e.address,
                  e.value);
    return b;
}

// Until the PIO model takes over: every line an input with its pull-up on (the
// reset state), nothing routed to a peripheral; board parts may drive lines.
struct Chip::StubLines final : Lines {
    std::array<int, 32> ext{};
    std::vector<std::function<void(unsigned, bool)>> watchers;
    StubLines() { ext.fill(kReleased); }
    bool level(unsigned line) const override { return line < 32 && ext[line] != kReleased ? ext[line] != 0 : true; }
    bool peripheral_owns(unsigned, char) const override { return false; }
    void drive_external(unsigned line, int lvl) override {
        if (line >= 32) return;
        const bool before = level(line);
        ext[line] = lvl;
        const bool after = level(line);
        if (before != after)
            for (auto& w : watchers) w(line, after);
    }
    void peripheral_output(unsigned, char, bool) override {}
    void watch(std::function<void(unsigned, bool)> fn) override { watchers.push_back(std::move(fn)); }
};

// Services hold a Lines&; this forwards to whichever model owns the lines now.
struct Chip::LinesRouter final : Lines {
    Chip& chip;
    explicit LinesRouter(Chip& c) : chip(c) {}
    bool level(unsigned line) const override { return chip.lines_->level(line); }
    bool peripheral_owns(unsigned line, char p) const override { return chip.lines_->peripheral_owns(line, p); }
    void drive_external(unsigned line, int lvl) override { chip.lines_->drive_external(line, lvl); }
    void peripheral_output(unsigned line, char p, bool lvl) override { chip.lines_->peripheral_output(line, p, lvl); }
    void watch(std::function<void(unsigned, bool)> fn) override { chip.lines_->watch(std::move(fn)); }
};

struct Chip::Page {
    Chip* chip;
    std::uint32_t base;
    std::vector<Peripheral*> windows;
};

// ---------------------------------------------------------------------------- hooks

static void hook_block(uc_engine*, std::uint64_t address, std::uint32_t size, void* user) {
    static_cast<Chip*>(user)->on_block(address, size);
}
static void hook_intr(uc_engine*, std::uint32_t intno, void* user) { static_cast<Chip*>(user)->on_swi(intno); }
static bool hook_invalid(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t value,
                         void* user) {
    return static_cast<Chip*>(user)->on_invalid(static_cast<int>(type), address, size, value);
}
static std::uint64_t hook_mmio_read(uc_engine*, std::uint64_t offset, unsigned size, void* user) {
    auto* page = static_cast<Chip::Page*>(user);
    return page->chip->on_page_read(*page, offset, size);
}
static void hook_mmio_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* user) {
    auto* page = static_cast<Chip::Page*>(user);
    page->chip->on_page_write(*page, offset, size, value);
}

// ---------------------------------------------------------------------------- set-up

Chip::Chip(Config cfg)
    : cfg_(std::move(cfg)),
      flash_(new std::uint8_t[kFlashSize]),
      sram_(new std::uint8_t[kSramSize]),
      stub_lines_(std::make_unique<StubLines>()),
      router_(std::make_unique<LinesRouter>(*this)),
      lines_(stub_lines_.get()),
      services_{*this, *this, *this, *router_, *this, *this} {
    std::memset(flash_.get(), 0xFF, kFlashSize);  // erased flash
    std::memset(sram_.get(), 0, kSramSize);
    flash_image_.assign(flash_.get(), flash_.get() + kFlashSize);
    cost_cache_.resize(kCostSlots);

    if (!cfg_.trace_path.empty()) {
        trace_file_ = std::fopen(cfg_.trace_path.c_str(), "w");
        if (!trace_file_) throw std::runtime_error("cannot write the trace file " + cfg_.trace_path);
    }

    uc_engine* uc = nullptr;
    if (uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc) != UC_ERR_OK) throw std::runtime_error("cannot start the CPU engine");
    uc_ = uc;
    if (uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_TI925T) != UC_ERR_OK)
        throw std::runtime_error("the CPU engine has no ARMv4T model");
    map_memory();

    uc_hook h;
    uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(hook_block), this, 1, 0);
    uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(hook_intr), this, 1, 0);
    uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(hook_invalid), this, 1, 0);

    build_models();
    power_on_reset();
}

Chip::~Chip() {
    finish();
    if (uc_) uc_close(uc_);
}

void Chip::build_models() {
    auto aic = std::make_unique<Aic>(
        services_, [this](bool v) { nirq_ = v; }, [this](bool v) { nfiq_ = v; });
    aic_ = aic.get();
    add(std::move(aic));
    auto pmc = std::make_unique<Pmc>(
        services_, cfg_.crystal_hz, [this](std::uint64_t hz) { set_mck(hz); },
        [this](bool v) { set_system_irq(kSysPmc, v); });
    pmc_ = pmc.get();
    add(std::move(pmc));
    auto mc = std::make_unique<Mc>(
        services_, [this] { request_remap_toggle(); },
        [this](unsigned ws) {
            if (ws != fws_) {
                fws_ = ws;
                std::fill(cost_cache_.begin(), cost_cache_.end(), CostSlot{});
            }
        });
    mc_ = mc.get();
    add(std::move(mc));
    auto wdt = std::make_unique<Wdt>(
        services_, [this] { watchdog_reset(); }, [this](bool v) { set_system_irq(kSysWdt, v); });
    wdt_ = wdt.get();
    add(std::move(wdt));
    add(std::make_unique<Rtt>(services_, [this](bool v) { set_system_irq(kSysRtt, v); }));
    add(std::make_unique<Pit>(services_, [this](bool v) { set_system_irq(kSysPit, v); }));
    auto dbgu = std::make_unique<Dbgu>(
        services_, [this](char c, bool on_pin) { add_console_char(c, on_pin); },
        [this](bool v) { set_system_irq(kSysDbgu, v); });
    dbgu_ = dbgu.get();
    add(std::move(dbgu));
    install_board(*this);  // PIO (the lines), board wiring, converter, SSC
    install_usb(*this);    // UDP, the USB host on the cable, the pty bridge
    // The board's other models register here, one line each.
    auto rstc = std::make_unique<Rstc>(services_, [this] { reset_pending_ = true; });
    rstc_ = rstc.get();
    add(std::move(rstc));
    // Last: the chip's other windows, wherever no model has taken them.
    for (std::size_t i = 0; i < kUnmodelledWindowCount; ++i) {
        const Window& w = kUnmodelledWindows[i];
        bool taken = false;
        for (auto& p : peripherals_) taken |= p->base() < w.base + w.size && w.base < p->base() + p->size();
        if (!taken) add(std::make_unique<Unmodelled>(services_, w.name, w.base, w.size));
    }
}

void Chip::map_memory() {
    if (uc_mem_map_ptr(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.get()) != UC_ERR_OK ||
        uc_mem_map_ptr(uc_, kSramBase, kSramSize, UC_PROT_ALL, sram_.get()) != UC_ERR_OK)
        throw std::runtime_error("cannot map the chip's memories");
    sram_at_zero_ = false;
    map_alias();
}

// Address 0 shows the same host buffer as the flash or the SRAM, so a write at
// 0x00200000 is seen at 0 at once (the remap test relies on it).
void Chip::map_alias() {
    if (sram_at_zero_)
        uc_mem_map_ptr(uc_, 0, kSramSize, UC_PROT_ALL, sram_.get());
    else
        uc_mem_map_ptr(uc_, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.get());
}

void Chip::request_remap_toggle() {
    // Done at once, inside the store's MMIO callback: the engine then sees the new
    // mapping from the next instruction on. (Stopping the engine here instead
    // would make it restart the store, and toggle twice.)
    uc_mem_unmap(uc_, 0, sram_at_zero_ ? kSramSize : kFlashSize);
    sram_at_zero_ = !sram_at_zero_;
    map_alias();
    uc_ctl_remove_cache(uc_, 0, kFlashSize);
    std::fill(cost_cache_.begin(), cost_cache_.end(), CostSlot{});
    info(std::string("remap: ") + (sram_at_zero_ ? "SRAM" : "flash") + " at address 0");
}

Peripheral& Chip::add(std::unique_ptr<Peripheral> p) {
    Peripheral& ref = *p;
    peripherals_.push_back(std::move(p));
    map_peripheral(ref);
    return ref;
}

BoardPart& Chip::add_part(std::unique_ptr<BoardPart> p) {
    BoardPart& ref = *p;
    parts_.push_back(std::move(p));
    return ref;
}

void Chip::map_peripheral(Peripheral& p) {
    const std::uint32_t first = p.base() & ~(kPage - 1);
    const std::uint32_t last = (p.base() + p.size() - 1) & ~(kPage - 1);
    for (std::uint64_t pg = first; pg <= last; pg += kPage) {
        auto it = std::find_if(pages_.begin(), pages_.end(), [&](auto& q) { return q->base == pg; });
        Page* page;
        if (it == pages_.end()) {
            pages_.push_back(std::make_unique<Page>(Page{this, static_cast<std::uint32_t>(pg), {}}));
            page = pages_.back().get();
            if (uc_mmio_map(uc_, pg, kPage, hook_mmio_read, page, hook_mmio_write, page) != UC_ERR_OK)
                throw std::runtime_error("cannot map the register window of " + p.name());
        } else {
            page = it->get();
        }
        page->windows.push_back(&p);
    }
}

void Chip::set_lines(Lines* l) { lines_ = l ? l : stub_lines_.get(); }

Peripheral* Chip::peripheral(const std::string& name) const {
    for (auto& p : peripherals_)
        if (p->name() == name) return p.get();
    return nullptr;
}

// ---------------------------------------------------------------------------- image and memory

bool Chip::load_flash(const std::vector<std::uint8_t>& image, std::string& error) {
    if (image.size() > kFlashSize) {
        error = "image of " + std::to_string(image.size()) + " bytes does not fit the " +
                std::to_string(kFlashSize) + "-byte flash";
        return false;
    }
    std::memset(flash_.get(), 0xFF, kFlashSize);
    std::memcpy(flash_.get(), image.data(), image.size());
    flash_image_.assign(flash_.get(), flash_.get() + kFlashSize);
    uc_ctl_remove_cache(uc_, 0, kFlashSize);
    uc_ctl_remove_cache(uc_, kFlashBase, kFlashBase + kFlashSize);
    std::fill(cost_cache_.begin(), cost_cache_.end(), CostSlot{});
    return true;
}

static std::uint8_t* region(Chip& c, std::uint32_t a, std::size_t n, bool& is_flash) {
    auto in = [&](std::uint32_t base, std::uint32_t size) {
        return a >= base && a - base <= size && n <= size - (a - base);
    };
    is_flash = false;
    if (in(kSramBase, kSramSize)) return c.sram() + (a - kSramBase);
    if (in(kFlashBase, kFlashSize)) {
        is_flash = true;
        return c.flash() + (a - kFlashBase);
    }
    if (c.sram_at_zero() && in(0, kSramSize)) return c.sram() + a;
    if (!c.sram_at_zero() && in(0, kFlashSize)) {
        is_flash = true;
        return c.flash() + a;
    }
    return nullptr;
}

bool Chip::read_mem(std::uint32_t address, void* out, std::size_t n) {
    bool is_flash;
    if (auto* p = region(*this, address, n, is_flash)) {
        std::memcpy(out, p, n);
        return true;
    }
    if (address >= kPeripheralBase && (address & 3) == 0 && (n & 3) == 0) {
        auto* o = static_cast<std::uint8_t*>(out);
        for (std::size_t i = 0; i < n; i += 4) {
            const std::uint32_t a = address + static_cast<std::uint32_t>(i);
            Peripheral* hit = nullptr;
            for (auto& q : peripherals_)
                if (a >= q->base() && a - q->base() < q->size()) hit = q.get();
            if (!hit) return false;
            const std::uint32_t v = hit->peek(a - hit->base());
            std::memcpy(o + i, &v, 4);
        }
        return true;
    }
    return false;
}

bool Chip::write_mem(std::uint32_t address, const void* in, std::size_t n) {
    ++activity_;
    bool is_flash;
    if (auto* p = region(*this, address, n, is_flash)) {
        std::memcpy(p, in, n);
        if (is_flash) flash_image_.assign(flash_.get(), flash_.get() + kFlashSize);
        const std::uint32_t off = sram_at_zero_ && !is_flash ? static_cast<std::uint32_t>(p - sram_.get())
                                                             : static_cast<std::uint32_t>(p - flash_.get());
        // Both addresses that show these bytes may hold translated code.
        uc_ctl_remove_cache(uc_, off, off + n);
        uc_ctl_remove_cache(uc_, (is_flash ? kFlashBase : kSramBase) + off, (is_flash ? kFlashBase : kSramBase) + off + n);
        std::fill(cost_cache_.begin(), cost_cache_.end(), CostSlot{});
        return true;
    }
    if (address >= kPeripheralBase && (address & 3) == 0 && (n & 3) == 0) {
        const auto* b = static_cast<const std::uint8_t*>(in);
        for (std::size_t i = 0; i < n; i += 4) {
            const std::uint32_t a = address + static_cast<std::uint32_t>(i);
            Peripheral* hit = nullptr;
            for (auto& q : peripherals_)
                if (a >= q->base() && a - q->base() < q->size()) hit = q.get();
            if (!hit) return false;
            std::uint32_t v;
            std::memcpy(&v, b + i, 4);
            hit->write(a - hit->base(), v);
        }
        return true;
    }
    return false;
}

bool Chip::dma_write32(std::uint32_t address, std::uint32_t value) {
    bool is_flash;
    auto* p = region(*this, address, 4, is_flash);
    if (!p || is_flash) return false;  // the PDC cannot write the flash
    std::memcpy(p, &value, 4);
    ++activity_;
    return true;
}

bool Chip::dma_read32(std::uint32_t address, std::uint32_t& value) {
    bool is_flash;
    auto* p = region(*this, address, 4, is_flash);
    if (!p) return false;
    std::memcpy(&value, p, 4);
    return true;
}

// ---------------------------------------------------------------------------- registers

std::uint32_t Chip::reg(int r) {
    std::uint32_t v = 0;
    uc_reg_read(uc_, r, &v);
    return v;
}
void Chip::set_reg(int r, std::uint32_t v) {
    ++activity_;
    uc_reg_write(uc_, r, &v);
}
std::uint32_t Chip::cpsr() { return reg(UC_ARM_REG_CPSR); }
void Chip::set_cpsr(std::uint32_t v) { set_reg(UC_ARM_REG_CPSR, v); }

std::uint32_t Chip::banked(Mode m, int which) {
    const std::uint32_t old = cpsr();
    const auto target = static_cast<std::uint32_t>(m == Mode::Usr ? Mode::Sys : m);
    set_cpsr((old & ~0x1Fu) | target);
    std::uint32_t v = 0;
    if (which == 13) v = reg(UC_ARM_REG_SP);
    else if (which == 14) v = reg(UC_ARM_REG_LR);
    else if (m != Mode::Usr && m != Mode::Sys) v = reg(UC_ARM_REG_SPSR);
    set_cpsr(old);
    return v;
}

void Chip::set_banked(Mode m, int which, std::uint32_t v) {
    const std::uint32_t old = cpsr();
    const auto target = static_cast<std::uint32_t>(m == Mode::Usr ? Mode::Sys : m);
    set_cpsr((old & ~0x1Fu) | target);
    if (which == 13) set_reg(UC_ARM_REG_SP, v);
    else if (which == 14) set_reg(UC_ARM_REG_LR, v);
    else if (m != Mode::Usr && m != Mode::Sys) set_reg(UC_ARM_REG_SPSR, v);
    set_cpsr(old);
}

void Chip::take_exception(Exception e, std::uint32_t return_address) {
    struct Entry { Mode mode; std::uint32_t vector; bool mask_fiq; };
    static constexpr Entry table[] = {
        {Mode::Svc, 0x00, true},   // Reset
        {Mode::Und, 0x04, false},  // Undefined
        {Mode::Svc, 0x08, false},  // Swi
        {Mode::Abt, 0x0C, false},  // PrefetchAbort
        {Mode::Abt, 0x10, false},  // DataAbort
        {Mode::Irq, 0x18, false},  // Irq
        {Mode::Fiq, 0x1C, true},   // Fiq
    };
    const Entry& en = table[static_cast<int>(e)];
    const std::uint32_t old = cpsr();
    std::uint32_t now_cpsr = (old & ~0x3Fu) | static_cast<std::uint32_t>(en.mode) | kCpsrI;  // ARM state
    if (en.mask_fiq) now_cpsr |= kCpsrF;
    set_cpsr(now_cpsr);
    if (e != Exception::Reset) {
        set_reg(UC_ARM_REG_LR, return_address);
        set_reg(UC_ARM_REG_SPSR, old);
    }
    set_reg(UC_ARM_REG_PC, en.vector);
}

// ---------------------------------------------------------------------------- time

Picos Chip::picos_at(Cycle c) const {
    if (c <= base_cycle_) return base_picos_;
    return base_picos_ + static_cast<Picos>(static_cast<u128>(c - base_cycle_) * kPicosPerSecond / mck_hz_);
}

Cycle Chip::first_cycle_at_or_after(Picos t) const {
    if (t <= base_picos_) return base_cycle_;
    const u128 num = static_cast<u128>(t - base_picos_) * mck_hz_;
    return base_cycle_ + static_cast<Cycle>((num + kPicosPerSecond - 1) / kPicosPerSecond);
}

Picos Chip::now() const { return picos_at(cycles_); }
Picos Chip::cycles_to_picos(Cycle n) const { return picos_at(cycles_ + n) - picos_at(cycles_); }

void Chip::set_mck(std::uint64_t hz) {
    if (hz == 0 || hz == mck_hz_) return;
    base_picos_ = picos_at(cycles_);
    base_cycle_ = cycles_;
    mck_hz_ = hz;
    recompute_deadline();
}

static bool later(const auto& a, const auto& b) { return a.when != b.when ? a.when > b.when : a.seq > b.seq; }

Scheduler::Id Chip::at(Picos when, std::function<void()> fn) {
    const Picos t = std::max(when, now());
    const Id id = next_id_++;
    events_.push_back(Event{t, event_seq_++, id, std::move(fn)});
    std::push_heap(events_.begin(), events_.end(), [](auto& a, auto& b) { return later(a, b); });
    live_.insert(id);
    recompute_deadline();
    return id;
}

void Chip::cancel(Id id) {
    live_.erase(id);
    recompute_deadline();
}

void Chip::recompute_deadline() {
    auto cmp = [](auto& a, auto& b) { return later(a, b); };
    while (!events_.empty() && !live_.count(events_.front().id)) {
        std::pop_heap(events_.begin(), events_.end(), cmp);
        events_.pop_back();
    }
    next_deadline_ = events_.empty() ? ~Cycle{0} : first_cycle_at_or_after(events_.front().when);
}

void Chip::run_due_events() {
    auto cmp = [](auto& a, auto& b) { return later(a, b); };
    const Picos t = now();
    while (!events_.empty() && events_.front().when <= t) {
        std::pop_heap(events_.begin(), events_.end(), cmp);
        Event ev = std::move(events_.back());
        events_.pop_back();
        if (live_.erase(ev.id)) ev.fn();
    }
    recompute_deadline();
}

// ---------------------------------------------------------------------------- interrupts

void Chip::set_irq_line(unsigned source, bool level) { aic_->set_irq_line(source, level); }

void Chip::set_system_irq(SysPart part, bool level) {
    const std::uint32_t bit = 1u << part;
    const std::uint32_t before = sys_irq_bits_;
    sys_irq_bits_ = level ? (sys_irq_bits_ | bit) : (sys_irq_bits_ & ~bit);
    if ((before != 0) != (sys_irq_bits_ != 0)) aic_->set_irq_line(pid::SYSC, sys_irq_bits_ != 0);
}

bool Chip::peripheral_clock(unsigned p) const { return pmc_->peripheral_clock(p); }
bool Chip::system_clock(std::uint32_t mask) const { return pmc_->system_clock(mask); }
std::uint64_t Chip::usb_clock_hz() const { return pmc_->usb_clock_hz(); }

// ---------------------------------------------------------------------------- log

std::string Chip::stamp() const {
    char b[32];
    const Picos t = now();
    std::snprintf(b, sizeof b, "[%" PRIu64 ".%06" PRIu64 " s] ", t / kPicosPerSecond, (t % kPicosPerSecond) / 1'000'000);
    return b;
}

void Chip::info(const std::string& line) {
    log_lines_.push_back(stamp() + line);
    if (log_sink_) std::fprintf(log_sink_, "%s\n", log_lines_.back().c_str());
    if (log_lines_.size() > kLogLinesKept) log_lines_.pop_front();
}

void Chip::unsupported(const std::string& what) {
    // A model reports each distinct misuse once: a polling loop must not flood the log.
    if (!fault_seen_.insert(what).second) return;
    faults_.push_back(what);
    info("unsupported: " + what);
}

void Chip::add_console_char(char c, bool on_pin) { console_.push_back(ConsoleChar{c, on_pin, cycles_}); }

// ---------------------------------------------------------------------------- CPU glue

const Chip::CostSlot& Chip::block_cost(std::uint32_t address, std::uint32_t size) {
    const std::uint64_t key = (static_cast<std::uint64_t>(address) << 32) | size;
    CostSlot& slot = cost_cache_[((address >> 2) ^ (size << 7)) & (kCostSlots - 1)];
    if (slot.key == key) return slot;
    std::uint8_t code[1024];
    const std::uint32_t n = std::min<std::uint32_t>(size, sizeof code);
    bool is_flash = false;
    const std::uint8_t* p = region(*this, address, n, is_flash);
    const bool thumb = (cpsr() & kCpsrT) != 0;
    slot.key = key;
    slot.cost = 1;
    slot.mode = true;
    if (p) {
        std::memcpy(code, p, n);
        slot.cost = block_cycles(code, n, thumb, is_flash ? fws_ : 0);
        slot.mode = block_changes_mode(code, n, thumb);
    }
    return slot;
}

void Chip::on_block(std::uint64_t address, std::uint32_t size) {
    cycles_ += pending_cost_;
    pending_cost_ = 0;
    ++blocks_;
    if (address != prev_end_) {
        const bool flash_fetch = (address >= kFlashBase && address < kFlashBase + kFlashSize) ||
                                 (!sram_at_zero_ && address < kFlashSize);
        cycles_ += refill_cycles(flash_fetch ? fws_ : 0);
    }
    if (cycles_ >= next_deadline_) run_due_events();
    const bool irq_wanted = (nirq_ || nfiq_) && [&] {
        const std::uint32_t c = cpsr();
        return (nfiq_ && !(c & kCpsrF)) || (nirq_ && !(c & kCpsrI));
    }();
    if (irq_wanted || cycles_ >= run_bound_ || reset_pending_ || exited_ ||
        stop_requested_.load(std::memory_order_relaxed) || host_signals_.load(std::memory_order_relaxed) ||
        (pred_ && *pred_ && (*pred_)())) {
        prev_end_ = address;  // resuming here is sequential
        uc_emu_stop(uc_);
        return;
    }
    const CostSlot& slot = block_cost(static_cast<std::uint32_t>(address), size);
    pending_cost_ = slot.cost;
    prev_end_ = address + size;
    if (cfg_.fast_forward_idle) {
        // After an instruction that may change the mode (it ends its block), a mode
        // other than the watched loop's counts as activity: banked registers may differ.
        if (check_mode_) {
            check_mode_ = false;
            if (((cpsr() ^ idle_.regs[16]) & 0x1Fu) != 0) ++activity_;
        }
        // Not under a run-until condition: it may read state that moves with time alone
        // (a counter register), which a skip would jump over.
        if (!pred_ && blocks_ >= idle_.resume_at) idle_check(address);
        check_mode_ = slot.mode;
    }
}

// Idle fast-forward. A polling loop that makes no register access is a fixed point
// once one pass brings back the same registers and the same SRAM: from then on
// every pass is the same, with the same cost P, until an event changes something.
// The watch notes the state at a block (the loop head), checks at its next passes
// that the registers are back, then copies the SRAM and checks one more pass
// against the copy. Then whole passes are skipped, up to but not onto the next
// event or the end of the run, so that the event and the end still fall on the
// block boundaries they would have fallen on. Anything that happens in between
// (a register access, an event, an exception, an instruction that can change the
// mode into another one) starts the watch again. A loop that keeps missing
// sends the watch to rest, longer each time.
void Chip::idle_arm(std::uint64_t address) {
    idle_.phase = IdleWatch::Armed;
    idle_.block = address;
    idle_.cycles = cycles_;
    idle_.activity = activity_;
    static constexpr int ids[17] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2, UC_ARM_REG_R3,  UC_ARM_REG_R4,
                                    UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7, UC_ARM_REG_R8,  UC_ARM_REG_R9,
                                    UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,
                                    UC_ARM_REG_PC,  UC_ARM_REG_CPSR};
    void* out[17];
    for (int i = 0; i < 17; ++i) out[i] = &idle_.regs[i];
    uc_reg_read_batch(uc_, const_cast<int*>(ids), out, 17);
    idle_.regs[15] = static_cast<std::uint32_t>(address);  // PC is not kept current inside a block hook
}

void Chip::idle_back_off() {
    idle_.phase = IdleWatch::Off;
    idle_.resume_at = blocks_ + idle_.rest;
    idle_.rest = std::min<std::uint64_t>(idle_.rest * 2, 1u << 20);
}

void Chip::idle_check(std::uint64_t address) {
    constexpr Cycle kLongestPass = 50'000;
    if (idle_.phase == IdleWatch::Off || idle_.activity != activity_) {
        idle_arm(address);
        return;
    }
    if (address != idle_.block) {
        if (idle_.phase != IdleWatch::Verified && cycles_ - idle_.cycles > kLongestPass) idle_back_off();
        return;
    }
    if (idle_.phase != IdleWatch::Verified) {
        const auto before = idle_.regs;
        const IdleWatch::Phase phase = idle_.phase;
        const Cycle start = idle_.cycles;
        idle_arm(address);  // the state now, for this pass and the next
        if (idle_.regs != before) {
            if (++idle_.misses > 16) {
                idle_.misses = 0;
                idle_back_off();
            }
            return;
        }
        if (phase == IdleWatch::Armed) {
            idle_.sram.assign(sram_.get(), sram_.get() + kSramSize);
            idle_.phase = IdleWatch::Copied;
            return;
        }
        if (std::memcmp(idle_.sram.data(), sram_.get(), kSramSize) != 0) {
            idle_back_off();
            return;
        }
        // A fixed point: from the same state every pass is the same. Events that
        // neither write the SRAM nor interrupt (the loop reads no register) keep it.
        idle_.phase = IdleWatch::Verified;
        idle_.pass = cycles_ - start;
        idle_.misses = 0;
        idle_.rest = 1024;
    }
    const Cycle target = std::min(next_deadline_, run_bound_);
    // Nothing ahead at all: the loop spins for ever; leave it to the run's own end.
    if (idle_.pass == 0 || target == ~Cycle{0} || target <= cycles_ + 1) return;
    const Cycle passes = (target - cycles_ - 1) / idle_.pass;
    cycles_ += passes * idle_.pass;
    skipped_cycles_ += passes * idle_.pass;
}

bool Chip::on_swi(std::uint32_t intno) {
    if (intno == 2) {
        swi_pending_ = true;
    } else {
        unsupported("CPU exception " + std::to_string(intno) + " from the engine");
        stop_requested_ = true;
    }
    uc_emu_stop(uc_);
    return true;
}

bool Chip::on_invalid(int, std::uint64_t address, int size, std::int64_t value) {
    // Remember what the access was; the engine then stops with the error, PC at
    // the instruction, and run() takes the abort (or steps over a flash write).
    last_invalid_address_ = static_cast<std::uint32_t>(address);
    last_invalid_size_ = static_cast<unsigned>(size);
    last_invalid_value_ = static_cast<std::uint64_t>(value);
    return false;
}

Peripheral* Chip::find_window(const Page& page, std::uint32_t address) {
    for (Peripheral* p : page.windows)
        if (address >= p->base() && address - p->base() < p->size()) return p;
    return nullptr;
}

std::uint64_t Chip::on_page_read(const Page& page, std::uint64_t offset, unsigned size) {
    const std::uint32_t a = page.base + static_cast<std::uint32_t>(offset);
    Peripheral* p = find_window(page, a);
    if (!p) {
        data_abort_in_page(a, false, size);
        return 0;
    }
    if (size != 4 || (a & 3))
        unsupported(std::to_string(size * 8) + "-bit read of " + p->name() + " at " + hex8(a));
    ++activity_;
    const std::uint32_t word = a & ~3u;
    const std::uint32_t v = p->read(word - p->base());
    record(TraceEntry{cycles_, false, word, v});
    const unsigned shift = (a & 3) * 8;
    return size >= 4 ? v : (v >> shift) & ((1u << (size * 8)) - 1);
}

void Chip::on_page_write(const Page& page, std::uint64_t offset, unsigned size, std::uint64_t value) {
    const std::uint32_t a = page.base + static_cast<std::uint32_t>(offset);
    Peripheral* p = find_window(page, a);
    if (!p) {
        data_abort_in_page(a, true, size);
        return;
    }
    auto v = static_cast<std::uint32_t>(value);
    if (size != 4 || (a & 3)) {
        unsupported(std::to_string(size * 8) + "-bit write of " + p->name() + " at " + hex8(a));
        v <<= (a & 3) * 8;
    }
    ++activity_;
    const std::uint32_t word = a & ~3u;
    record(TraceEntry{cycles_, true, word, v});
    p->write(word - p->base(), v);
}

void Chip::record(const TraceEntry& e) {
    if (cfg_.record_trace) trace_.push_back(e);
    if (trace_file_) std::fprintf(trace_file_, "%s\n", format_trace(e).c_str());
}

void Chip::data_abort_in_page(std::uint32_t address, bool write, unsigned size) {
    // The engine restarts the instruction after a stop from here, with PC at it:
    // exactly what an aborted access needs.
    if (mmio_abort_) return;
    mmio_abort_ = true;
    mmio_abort_rec_ = AbortRecord{AbortKind::Data, address, 0, write, cycles_};
    mmio_abort_size_ = size;
    uc_emu_stop(uc_);
}

void Chip::data_abort(std::uint32_t address, bool write, std::uint32_t pc, unsigned size) {
    aborts_.push_back(AbortRecord{AbortKind::Data, address, pc, write, cycles_});
    mc_->record_abort(address, size, write ? 1 : 0);
    info("data abort: " + std::string(write ? "write to " : "read of ") + hex8(address) + " at pc " + hex8(pc));
    take_exception(Exception::DataAbort, pc + 8);
}

// The flash ignores the CPU's stores. The engine reports such a fault with PC at
// the start of the translated block and the instructions before the store done,
// so the store is found by decoding forward from there: the first store whose
// address is the faulting one. It is then skipped as if it had completed: PC
// moves on and the base register is written back where the instruction says so.
namespace {
constexpr int kArmReg[16] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                             UC_ARM_REG_R4, UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                             UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                             UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC};

struct StoreEffect {
    bool is_store = false;
    std::uint32_t first_address = 0;  // the lowest address written
    int writeback_reg = -1;
    std::uint32_t writeback_value = 0;
};

StoreEffect decode_arm_store(std::uint32_t i, std::uint32_t pc, const std::function<std::uint32_t(unsigned)>& rv) {
    StoreEffect e;
    const unsigned rn = (i >> 16) & 15;
    const std::uint32_t base = rn == 15 ? pc + 8 : rv(rn);
    const bool p = (i >> 24) & 1, u = (i >> 23) & 1, w = (i >> 21) & 1, load = (i >> 20) & 1;
    if ((i >> 28) == 0xF || load) return e;
    std::uint32_t offset = 0;
    if ((i & 0x0C000000) == 0x04000000) {  // STR/STRB
        if (!((i >> 25) & 1)) {
            offset = i & 0xFFF;
        } else {
            if (i & 0x10) return e;  // undefined encoding
            const std::uint32_t rm = rv(i & 15);
            const unsigned amount = (i >> 7) & 31, type = (i >> 5) & 3;
            switch (type) {
            case 0: offset = rm << amount; break;
            case 1: offset = amount ? rm >> amount : 0; break;
            case 2: offset = static_cast<std::uint32_t>(static_cast<std::int32_t>(rm) >> (amount ? amount : 31)); break;
            default: offset = amount ? (rm >> amount) | (rm << (32 - amount)) : rm >> 1; break;
            }
        }
    } else if ((i & 0x0E0000F0) == 0x000000B0) {  // STRH
        offset = ((i >> 22) & 1) ? (((i >> 4) & 0xF0) | (i & 0xF)) : rv(i & 15);
    } else if ((i & 0x0E000000) == 0x08000000) {  // STM
        const std::uint32_t n = static_cast<std::uint32_t>(std::popcount(i & 0xFFFFu));
        e.is_store = true;
        e.first_address = u ? (p ? base + 4 : base) : (p ? base - 4 * n : base - 4 * n + 4);
        if (w) {
            e.writeback_reg = static_cast<int>(rn);
            e.writeback_value = u ? base + 4 * n : base - 4 * n;
        }
        return e;
    } else {
        return e;
    }
    const std::uint32_t moved = u ? base + offset : base - offset;
    e.is_store = true;
    e.first_address = p ? moved : base;
    if (!p || w) {
        e.writeback_reg = static_cast<int>(rn);
        e.writeback_value = moved;
    }
    return e;
}
}  // namespace

void Chip::step_over_flash_write(std::uint32_t block_pc, bool thumb) {
    auto rv = [this](unsigned n) { return reg(kArmReg[n]); };
    if (!thumb) {
        for (std::uint32_t pc = block_pc, k = 0; k < 256; ++k, pc += 4) {
            std::uint32_t i = 0;
            if (!read_mem(pc, &i, 4)) break;
            const StoreEffect e = decode_arm_store(i, pc, rv);
            if (!e.is_store || (e.first_address & ~3u) != (last_invalid_address_ & ~3u)) continue;
            if (e.writeback_reg >= 0 && e.writeback_reg != 15) set_reg(kArmReg[e.writeback_reg], e.writeback_value);
            set_reg(UC_ARM_REG_PC, pc + 4);
            cycles_ += 2;  // a store's cost, as the cycle model counts it
            prev_end_ = ~std::uint64_t{0};
            return;
        }
    }
    // Not found (Thumb code, or a store the decoder does not know): stop rather than guess.
    unsupported("a store to the flash that the model cannot step over (pc " + hex8(block_pc) + ")");
    stop_requested_ = true;
}

void Chip::handle_swi(std::uint32_t pc) {
    const bool thumb = (cpsr() & kCpsrT) != 0;
    std::uint32_t comment = 0;
    if (thumb) {
        std::uint16_t insn = 0;
        read_mem(pc - 2, &insn, 2);
        comment = insn & 0xFFu;
    } else {
        std::uint32_t insn = 0;
        read_mem(pc - 4, &insn, 4);
        comment = insn & 0xFFFFFFu;
    }
    const bool semihosting = thumb ? comment == 0xAB : comment == 0x123456;
    if (semihosting && reg(UC_ARM_REG_R0) == 0x18) {
        const std::uint32_t reason = reg(UC_ARM_REG_R1);
        exited_ = true;
        info(reason == 0x20026 ? std::string("program exited")
                               : "program stopped: ReportException reason " + hex8(reason));
        return;
    }
    if (semihosting) unsupported("semihosting operation " + hex8(reg(UC_ARM_REG_R0)));
    take_exception(Exception::Swi, pc);
}

void Chip::dispatch_host_signals() {
    const std::uint32_t bits = host_signals_.exchange(0);
    for (int s = 0; s < 32; ++s)
        if (bits & (1u << s))
            for (auto& fn : signal_handlers_[s]) fn();
}

void Chip::on_host_signal(int signo, std::function<void()> fn) { signal_handlers_[signo].push_back(std::move(fn)); }
void Chip::post_host_signal(int signo) {
    if (signo > 0 && signo < 32) host_signals_.fetch_or(1u << signo);
}

StopReason Chip::run(Cycle cycle_bound, const std::function<bool()>& pred) {
    run_bound_ = cycle_bound;
    pred_ = pred ? &pred : nullptr;
    StopReason why = StopReason::None;
    for (;;) {
        if (host_signals_.load()) dispatch_host_signals();
        if (stop_requested_.exchange(false)) { why = StopReason::Requested; break; }
        if (reset_pending_) do_reset();
        if (exited_) { why = StopReason::ProgramExited; break; }
        if (cycles_ >= run_bound_) { why = StopReason::CyclesDone; break; }
        if (pred_ && pred()) { why = StopReason::Condition; break; }
        if (cycles_ >= next_deadline_) run_due_events();

        std::uint32_t c = cpsr();
        const std::uint32_t pc = reg(UC_ARM_REG_PC);
        if (nfiq_ && !(c & kCpsrF)) {
            take_exception(Exception::Fiq, pc + 4);
            continue;
        }
        if (nirq_ && !(c & kCpsrI)) {
            take_exception(Exception::Irq, pc + 4);
            continue;
        }
        const bool thumb = (c & kCpsrT) != 0;
        swi_pending_ = false;
        mmio_abort_ = false;
        ++activity_;  // whatever was done between runs (tests write memory and pins)
        const uc_err err = uc_emu_start(uc_, pc | (thumb ? 1u : 0u), kUntilNever, 0, 0);
        const std::uint32_t at = reg(UC_ARM_REG_PC);
        c = cpsr();
        if (mmio_abort_) {
            mmio_abort_ = false;
            data_abort(mmio_abort_rec_.address, mmio_abort_rec_.write, at, mmio_abort_size_);
            continue;
        }
        switch (err) {
        case UC_ERR_OK:
            if (swi_pending_) {
                swi_pending_ = false;
                handle_swi(at);
            }
            break;
        case UC_ERR_READ_UNMAPPED:
        case UC_ERR_WRITE_UNMAPPED: {
            // The engine does not say which address; the MMIO/unmapped hook does.
            data_abort(last_invalid_address_, err == UC_ERR_WRITE_UNMAPPED, at, last_invalid_size_);
            break;
        }
        case UC_ERR_FETCH_UNMAPPED:
        case UC_ERR_FETCH_PROT:
            aborts_.push_back(AbortRecord{AbortKind::Prefetch, at, at, false, cycles_});
            mc_->record_abort(at, 4, 2);
            info("prefetch abort at " + hex8(at));
            take_exception(Exception::PrefetchAbort, at + 4);
            break;
        case UC_ERR_WRITE_PROT:
            flash_writes_.push_back(FlashWrite{last_invalid_address_, static_cast<std::uint32_t>(last_invalid_value_),
                                               last_invalid_size_, cycles_});
            info("write to flash ignored: " + hex8(last_invalid_address_) + " at pc " + hex8(at));
            step_over_flash_write(at, (c & kCpsrT) != 0);
            break;
        case UC_ERR_INSN_INVALID:
            info("undefined instruction at " + hex8(at));
            take_exception(Exception::Undefined, at + ((c & kCpsrT) ? 2 : 4));
            break;
        case UC_ERR_READ_UNALIGNED:
        case UC_ERR_WRITE_UNALIGNED:
        case UC_ERR_FETCH_UNALIGNED:
            unsupported(std::string("unaligned access at pc ") + hex8(at));
            why = StopReason::CpuError;
            break;
        default:
            unsupported(std::string("CPU engine error: ") + uc_strerror(err) + " at pc " + hex8(at));
            why = StopReason::CpuError;
            break;
        }
        if (why != StopReason::None) break;
    }
    pred_ = nullptr;
    run_bound_ = ~Cycle{0};
    last_stop_ = why;
    return why;
}

// ---------------------------------------------------------------------------- reset

void Chip::power_on_reset() {
    if (rstc_) rstc_->set_cause(Rstc::Cause::PowerUp);
    reset_pending_ = true;
    do_reset();
}

void Chip::watchdog_reset() {
    info("watchdog reset");
    if (rstc_) rstc_->set_cause(Rstc::Cause::Watchdog);
    reset_pending_ = true;
}

void Chip::do_reset() {
    reset_pending_ = false;
    exited_ = false;
    events_.clear();
    live_.clear();
    next_deadline_ = ~Cycle{0};
    if (sram_at_zero_) {
        uc_mem_unmap(uc_, 0, kSramSize);
        sram_at_zero_ = false;
        map_alias();
    }
    uc_ctl_remove_cache(uc_, 0, kFlashSize);
    std::fill(cost_cache_.begin(), cost_cache_.end(), CostSlot{});
    fws_ = 0;
    sys_irq_bits_ = 0;
    for (auto& p : peripherals_) p->reset();
    for (auto& p : parts_) p->reset();
    set_cpsr(0xD3);  // Supervisor, ARM, IRQ and FIQ masked
    set_reg(UC_ARM_REG_PC, 0);
    pending_cost_ = 0;
    prev_end_ = ~std::uint64_t{0};
}

void Chip::finish() {
    for (auto& p : parts_) p->finish();
    if (trace_file_) {
        std::fclose(trace_file_);
        trace_file_ = nullptr;
    }
}

}  // namespace sim
