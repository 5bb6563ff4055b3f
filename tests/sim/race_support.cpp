#include "race_support.h"

#include "chip/aic.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <memory>

namespace race {

namespace {

// Register addresses as the chip manual gives them.
constexpr std::uint32_t AIC_IPR = 0xFFFFF10C;
constexpr std::uint32_t SSC_SR = 0xFFFD4040, SSC_PTSR = 0xFFFD4124;
constexpr std::uint32_t SSC_SR_ENDRX = 1u << 6, SSC_SR_RXEN = 1u << 17, PDC_PTSR_RXTEN = 1u << 0;
constexpr std::uint32_t UDP_ISR = 0xFFFB001C, UDP_CSR0 = 0xFFFB0030;
constexpr std::uint32_t UDP_ENDBUSRES = 1u << 12, UDP_RXSETUP = 1u << 2;
constexpr unsigned ID_PIOA = 2;

constexpr std::uint32_t CPSR_IRQ_FIQ_MASKED = 0xC0, CPSR_THUMB = 0x20;
constexpr std::uint32_t ARM_BRANCH_TO_SELF = 0xEAFFFFFE, THUMB_BRANCHES_TO_SELF = 0xE7FEE7FE;

// "name" as the source spells it, from a symbol: demangled, without the anonymous
// namespace and without the parameter list.
std::string plain_name(const std::string& symbol)
{
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status), std::free);
    std::string n = status == 0 && d ? std::string(d.get()) : symbol;
    const std::string anon = "(anonymous namespace)::";
    if (n.rfind(anon, 0) == 0) n.erase(0, anon.size());
    if (auto paren = n.find('('); paren != std::string::npos) n.resize(paren);
    return n;
}

const sim::Symbol* find_symbol(const sim::Simulator& s, const std::string& name)
{
    for (const auto& sym : s.symbols()) {
        if (sym.name == name) return &sym;
    }
    for (const auto& sym : s.symbols()) {
        if (sym.size != 0 && plain_name(sym.name) == name) return &sym;
    }
    return nullptr;
}

// LDR Rd, [PC, #+/-imm12]: the word it reads is data, not an instruction.
bool pc_relative_load(std::uint32_t insn, std::uint32_t at, std::uint32_t& target)
{
    if ((insn & 0x0F7F0000u) != 0x051F0000u || (insn >> 28) == 0xF) return false;
    const std::uint32_t imm = insn & 0xFFFu;
    target = (insn & (1u << 23)) ? at + 8 + imm : at + 8 - imm;
    return true;
}

}  // namespace

Where at(const std::string& symbol, std::uint32_t offset)
{
    Where w;
    w.symbol = symbol;
    w.offset = offset;
    char buf[32];
    std::snprintf(buf, sizeof buf, "+0x%x", offset);
    w.name = symbol + buf;
    return w;
}

Where at_address(std::uint32_t address)
{
    Where w;
    w.offset = address;
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%08x", address);
    w.name = buf;
    return w;
}

Where after_read(const std::string& variable, const std::string& function)
{
    Where w;
    w.symbol = function;
    w.access_of = variable;
    w.name = "after the read of " + variable + " in " + function;
    return w;
}

Where after_write(const std::string& variable, const std::string& function)
{
    Where w = after_read(variable, function);
    w.write = true;
    w.name = "after the write of " + variable + " in " + function;
    return w;
}

Where after_write_to(std::uint32_t address, std::uint32_t length, const std::string& function)
{
    Where w;
    w.symbol = function;
    w.access_at = address;
    w.access_length = length;
    w.write = true;
    char buf[64];
    std::snprintf(buf, sizeof buf, "after the write to 0x%08x in ", address);
    w.name = buf + function;
    return w;
}

Where in_main(Where w)
{
    return when(
        std::move(w), [](Melvorn& b) { return b.sim().chip().aic().current_level() < 0; }, "in the main loop");
}

Where when(Where w, std::function<bool(Melvorn&)> cond, const std::string& what)
{
    auto before = w.when;
    w.when = [before, cond](Melvorn& b) { return (!before || before(b)) && cond(b); };
    w.name += ", " + what;
    return w;
}

What vbus(bool on)
{
    return {on ? "bus power on" : "bus power off", [on](Melvorn& b) { b.host().set_vbus(on); },
        [](Melvorn& b) { return aic_pending(b, ID_PIOA); }, 0.001};
}

What command(char c)
{
    auto done = std::make_shared<bool>(false);
    return {std::string("command ") + c,
        [c, done](Melvorn& b) {
            *done = false;
            b.host().bulk_out(usbfw::BULK_OUT, {static_cast<std::uint8_t>(c)}, [done](sim::Outcome) { *done = true; });
        },
        [done](Melvorn&) { return *done; }, 0.01};
}

What bus_reset()
{
    return {"bus reset", [](Melvorn& b) { b.host().bus_reset(); },
        [](Melvorn& b) { return (b.sim().read32(UDP_ISR) & UDP_ENDBUSRES) != 0; }, 0.05};
}

What setup(const sim::SetupPacket& s)
{
    return {"SETUP", [s](Melvorn& b) { b.host().control(s, {}, [](const sim::ControlResult&) {}); },
        [](Melvorn& b) { return (b.sim().read32(UDP_CSR0) & UDP_RXSETUP) != 0; }, 0.01};
}

What endrx()
{
    // A buffer takes 152 us at a 12 MHz receive clock.
    return {"ENDRX", [](Melvorn&) {}, [](Melvorn& b) { return (b.sim().read32(SSC_SR) & SSC_SR_ENDRX) != 0; }, 0.0005};
}

What call(const std::string& name, std::function<void(Melvorn&)> fn)
{
    return {name, std::move(fn), {}, 0};
}

bool aic_pending(Melvorn& board, unsigned source)
{
    return (board.sim().read32(AIC_IPR) & (1u << source)) != 0;
}

bool ssc_receiving(Melvorn& board)
{
    return (board.sim().read32(SSC_SR) & SSC_SR_RXEN) != 0 && (board.sim().read32(SSC_PTSR) & PDC_PTSR_RXTEN) != 0;
}

Facility::Facility(Melvorn& board) : board_(board), sim_(board.sim()) { }

std::uint32_t Facility::address(const std::string& symbol) const
{
    const sim::Symbol* s = find_symbol(sim_, symbol);
    if (!s) {
        ADD_FAILURE() << "no symbol " << symbol << " in the image";
        return 0;
    }
    return s->value;  // ARM code: a function's address is even; a byte variable's need not be
}

std::uint32_t Facility::size(const std::string& symbol) const
{
    const sim::Symbol* s = find_symbol(sim_, symbol);
    return s ? s->size : 0;
}

std::vector<std::uint32_t> Facility::instructions(const std::string& function)
{
    const std::uint32_t start = address(function), n = size(function);
    std::vector<std::uint32_t> words, literals;
    for (std::uint32_t a = start; a + 4 <= start + n; a += 4) {
        std::uint32_t target = 0;
        if (pc_relative_load(sim_.read32(a), a, target)) literals.push_back(target);
        words.push_back(a);
    }
    std::vector<std::uint32_t> out;
    for (auto a : words) {
        if (std::find(literals.begin(), literals.end(), a) == literals.end()) out.push_back(a);
    }
    return out;
}

bool Facility::in_interrupt() const
{
    return sim_.chip().aic().current_level() >= 0;
}

std::uint32_t Facility::return_address() const
{
    return sim_.reg(sim::Reg::LR) & ~1u;
}

bool Facility::run_stopping(const std::function<bool()>& stop_here, double seconds)
{
    const sim::Picos deadline = sim_.now() + static_cast<sim::Picos>(std::llround(seconds * 1e12));
    while (sim_.now() < deadline) {
        const double left = static_cast<double>(deadline - sim_.now()) * 1e-12;
        const auto n = static_cast<sim::Cycle>(std::ceil(left * static_cast<double>(sim_.mck_hz()))) + 1;
        const sim::StopReason why = sim_.run_cycles(n);
        if (why == sim::StopReason::Breakpoint || why == sim::StopReason::Watchpoint) {
            if (stop_here()) return true;
            continue;
        }
        if (why != sim::StopReason::CyclesDone) {
            ADD_FAILURE() << "the run stopped: " << sim::to_string(why);
            return false;
        }
    }
    return false;
}

bool Facility::run_to(const Where& w, double seconds)
{
    auto wanted = [&] { return !w.when || w.when(board_); };
    bool reached = false;
    if (w.access_of.empty() && w.access_length == 0) {
        const std::uint32_t a = w.symbol.empty() ? w.offset : address(w.symbol) + w.offset;
        if ((sim_.reg(sim::Reg::PC) & ~1u) == a && wanted()) return true;
        sim_.add_breakpoint(a);
        reached = run_stopping([&] { return (sim_.reg(sim::Reg::PC) & ~1u) == a && wanted(); }, seconds);
        sim_.remove_breakpoint(a);
    } else {
        const bool raw = w.access_of.empty();
        const std::uint32_t var = raw ? w.access_at : address(w.access_of);
        const std::uint32_t len = raw ? w.access_length : std::max<std::uint32_t>(size(w.access_of), 1);
        const std::uint32_t fn = address(w.symbol), fn_end = fn + size(w.symbol);
        const auto kind = w.write ? sim::WatchKind::Write : sim::WatchKind::Read;
        sim_.add_watchpoint(var, len, kind);
        reached = run_stopping(
            [&] {
                const auto& hit = sim_.last_watch_hit();
                return hit.write == w.write && hit.pc >= fn && hit.pc < fn_end && wanted();
            },
            seconds);
        sim_.remove_watchpoint(var, len, kind);
    }
    return reached;
}

std::uint32_t Facility::park_address() const
{
    // The top of the SRAM: above the variables, the stacks lie at its bottom.
    const sim::Symbol* end = find_symbol(sim_, "__ram_end");
    return (end ? end->value : sim::SRAM_BASE + sim::SRAM_SIZE) - 16;
}

bool Facility::act(const What& what)
{
    if (what.start) what.start(board_);
    if (!what.arrived || what.arrived(board_)) return true;

    const std::uint32_t pc = sim_.reg(sim::Reg::PC), cpsr = sim_.reg(sim::Reg::CPSR);
    const std::uint32_t park = park_address();
    const std::uint32_t kept = sim_.read32(park);
    sim_.write32(park, (cpsr & CPSR_THUMB) ? THUMB_BRANCHES_TO_SELF : ARM_BRANCH_TO_SELF);
    sim_.set_reg(sim::Reg::CPSR, cpsr | CPSR_IRQ_FIQ_MASKED);
    sim_.set_reg(sim::Reg::PC, park);
    const sim::Picos deadline = sim_.now() + static_cast<sim::Picos>(std::llround(what.bound * 1e12));
    bool arrived = false;
    while (!(arrived = what.arrived(board_)) && sim_.now() < deadline) {
        const double left = static_cast<double>(deadline - sim_.now()) * 1e-12;
        const auto n = static_cast<sim::Cycle>(std::ceil(left * static_cast<double>(sim_.mck_hz()))) + 1;
        const auto why = sim_.run_until([&] { return what.arrived(board_); }, n);
        if (why != sim::StopReason::Condition && why != sim::StopReason::CyclesDone) {
            ADD_FAILURE() << "holding the CPU for " << what.name << ": " << sim::to_string(why);
            break;
        }
    }
    sim_.set_reg(sim::Reg::PC, pc);
    sim_.set_reg(sim::Reg::CPSR, cpsr);
    sim_.write32(park, kept);
    return arrived;
}

bool Facility::at(const Where& w, const What& what, double seconds)
{
    if (!run_to(w, seconds)) {
        ADD_FAILURE() << "never reached " << w.name;
        return false;
    }
    return act(what);
}

}  // namespace race
