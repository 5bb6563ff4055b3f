// The chip's debugger access: memory and registers from outside the run (the
// register windows word by word, each through its model), breakpoints and watchpoints
// (kept by the core), one instruction boundary at a time, and the per-PC profile.
#include "chip/chip.h"

#include <algorithm>
#include <cstring>

namespace sim {

// ---------------------------------------------------------------------------- memory

namespace {
// The debugger's path to the registers: word by word, each through its window. False
// when a word has no window (the words before it are done).
template <class F> bool for_each_register_word(const MemoryMap& map, std::uint32_t address, std::size_t n, F f)
{
    if (address < PERIPHERAL_BASE || (address & 3) != 0 || (n & 3) != 0) return false;
    for (std::size_t i = 0; i < n; i += 4) {
        const std::uint32_t a = address + static_cast<std::uint32_t>(i);
        Peripheral* p = map.window(a);
        if (!p) return false;
        f(*p, a - p->base(), i);
    }
    return true;
}
}  // namespace

bool Chip::read_mem(std::uint32_t address, void* out, std::size_t n)
{
    bool is_flash;
    if (auto* p = map_.memory(address, n, is_flash)) {
        std::memcpy(out, p, n);
        return true;
    }
    auto* o = static_cast<std::uint8_t*>(out);
    return for_each_register_word(map_, address, n, [&](Peripheral& p, std::uint32_t offset, std::size_t i) {
        const std::uint32_t v = p.peek(offset);
        std::memcpy(o + i, &v, 4);
    });
}

bool Chip::write_mem(std::uint32_t address, const void* in, std::size_t n)
{
    ++activity_;
    bool is_flash;
    if (auto* p = map_.memory(address, n, is_flash)) {
        std::memcpy(p, in, n);
        core_.code_written(address, static_cast<std::uint32_t>(n));  // decoded code compares itself again
        return true;
    }
    const auto* b = static_cast<const std::uint8_t*>(in);
    return for_each_register_word(map_, address, n, [&](Peripheral& p, std::uint32_t offset, std::size_t i) {
        std::uint32_t v;
        std::memcpy(&v, b + i, 4);
        p.write(offset, v);
    });
}

// ---------------------------------------------------------------------------- registers

void Chip::set_reg(unsigned n, std::uint32_t v)
{
    ++activity_;
    core_.set_r(n, v);
}
void Chip::set_cpsr(std::uint32_t v)
{
    ++activity_;
    core_.set_cpsr(v);
}
void Chip::set_spsr(std::uint32_t v)
{
    ++activity_;
    core_.set_spsr(v);
}
void Chip::set_banked(Mode m, int which, std::uint32_t v)
{
    ++activity_;
    core_.set_banked(m, which, v);
}
void Chip::set_instruction_hook(std::function<void(std::uint32_t pc)> fn)
{
    instruction_hook_ = std::move(fn);
    if (instruction_hook_) {
        core_.trace_user = this;
        core_.trace_hook = [](void* user, std::uint32_t pc) { static_cast<Chip*>(user)->instruction_hook_(pc); };
    } else {
        core_.trace_hook = nullptr;
    }
}

// ---------------------------------------------------------------------------- debugging

void Chip::add_breakpoint(std::uint32_t address)
{
    address &= ~1u;
    if (std::find(breakpoints_.begin(), breakpoints_.end(), address) == breakpoints_.end())
        breakpoints_.push_back(address);
    core_.set_breakpoints(breakpoints_);
}

void Chip::remove_breakpoint(std::uint32_t address)
{
    std::erase(breakpoints_, address & ~1u);
    core_.set_breakpoints(breakpoints_);
}

void Chip::clear_breakpoints()
{
    breakpoints_.clear();
    core_.set_breakpoints(breakpoints_);
}

void Chip::push_watchpoints()
{
    std::vector<cpu::Arm7tdmi::Watch> w;
    for (const auto& p : watchpoints_)
        w.push_back({p.address, p.length, p.kind != WatchKind::Write, p.kind != WatchKind::Read});
    core_.set_watchpoints(std::move(w));
}

void Chip::add_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind)
{
    watchpoints_.push_back({address, length, kind});
    push_watchpoints();
}

void Chip::remove_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind)
{
    std::erase_if(watchpoints_,
        [&](const Watchpoint& w) { return w.address == address && w.length == length && w.kind == kind; });
    push_watchpoints();
}

void Chip::clear_watchpoints()
{
    watchpoints_.clear();
    push_watchpoints();
}

void Chip::watch_hit(std::uint32_t address, unsigned, bool write)
{
    watch_hit_ = WatchHit{address, write, core_.current_pc()};
}

void Chip::enable_profile(bool on)
{
    core_.enable_profile(on);
}

void Chip::for_each_profile_entry(const std::function<void(std::uint32_t, std::uint64_t, std::uint64_t)>& fn) const
{
    std::vector<std::pair<std::uint32_t, cpu::Arm7tdmi::ProfileEntry>> v(
        core_.profile().begin(), core_.profile().end());
    std::sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.first < b.first; });
    for (const auto& [pc, e] : v) fn(pc, e.cycles, e.instructions);
}

// ---------------------------------------------------------------------------- stepping

StopReason Chip::step()
{
    StopReason why = StopReason::Stepped;
    if (host_signals_.load()) dispatch_host_signals();
    if (cycles_ >= sched_.deadline()) sched_.run_due();
    if (reset_pending_) {  // the boundary is the reset: PC at the vector, nothing executed
        do_reset();
    } else if (exited_) {
        why = StopReason::ProgramExited;
    } else {
        stopped_at_breakpoint_ = false;
        core_.run(~Cycle{0}, false, true, true);
        if (cycles_ >= sched_.deadline()) sched_.run_due();
        if (exited_)
            why = StopReason::ProgramExited;
        else if (core_.watch_hit())
            why = StopReason::Watchpoint;
    }
    last_stop_ = why;
    return why;
}

}  // namespace sim
