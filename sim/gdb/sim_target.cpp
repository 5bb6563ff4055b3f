#include "sim_target.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace sim::gdb {

namespace {
Mode chip_mode(CpuMode m)
{
    return static_cast<Mode>(static_cast<std::uint32_t>(m));
}
bool in_peripherals(std::uint32_t a)
{
    return a >= PERIPHERAL_BASE;
}
}  // namespace

std::uint32_t SimTarget::core_register(unsigned index)
{
    return s_.reg(static_cast<Reg>(index));
}
void SimTarget::set_core_register(unsigned index, std::uint32_t value)
{
    s_.set_reg(static_cast<Reg>(index), value);
}
std::uint32_t SimTarget::cpsr()
{
    return s_.reg(Reg::CPSR);
}
void SimTarget::set_cpsr(std::uint32_t value)
{
    s_.set_reg(Reg::CPSR, value);
}
std::uint32_t SimTarget::banked(CpuMode mode, int which)
{
    return s_.banked(chip_mode(mode), which);
}
void SimTarget::set_banked(CpuMode mode, int which, std::uint32_t value)
{
    s_.set_banked(chip_mode(mode), which, value);
}

bool SimTarget::read_memory(std::uint32_t address, std::uint8_t* out, std::size_t n)
{
    if (n == 0) return true;
    if (!in_peripherals(address)) return s_.chip().read_mem(address, out, n);
    // The register windows are read a word at a time; peek() has no side effects, so
    // the whole words around a narrower read are read as well.
    if (n > 0x100000000ull - address) return false;
    const std::uint32_t first = address & ~3u;
    const std::uint64_t end = (static_cast<std::uint64_t>(address) + n + 3) & ~std::uint64_t{3};
    std::vector<std::uint8_t> words(static_cast<std::size_t>(end - first));
    if (!s_.chip().read_mem(first, words.data(), words.size())) return false;
    std::memcpy(out, words.data() + (address - first), n);
    return true;
}

bool SimTarget::write_memory(std::uint32_t address, const std::uint8_t* in, std::size_t n)
{
    if (n == 0) return true;
    // A register write has its effect as on the chip; narrower writes would have to
    // merge with a read, which the registers do not offer.
    if (in_peripherals(address) && ((address & 3) != 0 || (n & 3) != 0)) return false;
    return s_.chip().write_mem(address, in, n);
}

namespace {
WatchKind kind_of(WatchType t)
{
    switch (t) {
    case WatchType::Write: return WatchKind::Write;
    case WatchType::Read: return WatchKind::Read;
    case WatchType::Access: break;
    }
    return WatchKind::Access;
}
}  // namespace

bool SimTarget::add_breakpoint(std::uint32_t address)
{
    s_.add_breakpoint(address);
    return true;
}
void SimTarget::remove_breakpoint(std::uint32_t address)
{
    s_.remove_breakpoint(address);
}
bool SimTarget::add_watchpoint(std::uint32_t address, std::uint32_t length, WatchType type)
{
    s_.add_watchpoint(address, length, kind_of(type));
    return true;
}
void SimTarget::remove_watchpoint(std::uint32_t address, std::uint32_t length, WatchType type)
{
    s_.remove_watchpoint(address, length, kind_of(type));
}
void SimTarget::clear_breakpoints_and_watchpoints()
{
    s_.clear_breakpoints();
    s_.clear_watchpoints();
}
WatchAccess SimTarget::last_watch_access()
{
    const WatchHit& h = s_.last_watch_hit();
    return {h.address, h.write};
}
StopReason SimTarget::step()
{
    return s_.step();
}

std::optional<Halt> halt_for(StopReason why)
{
    switch (why) {
    case StopReason::Breakpoint: return Halt::Breakpoint;
    case StopReason::Watchpoint: return Halt::Watchpoint;
    case StopReason::Stepped: return Halt::Stepped;
    case StopReason::CpuError: return Halt::Fault;
    default: return std::nullopt;
    }
}

void SimTarget::power_on_reset()
{
    s_.reset();
}

double SimTarget::seconds()
{
    return static_cast<double>(s_.now()) * 1e-12;
}

std::string SimTarget::status()
{
    char b[160];
    std::snprintf(b, sizeof b, "%.6f s simulated, %llu cycles, MCK %llu Hz, %zu unsupported use(s) of the chip",
        static_cast<double>(s_.now()) * 1e-12, static_cast<unsigned long long>(s_.cycles()),
        static_cast<unsigned long long>(s_.mck_hz()), s_.faults().size());
    return b;
}

}  // namespace sim::gdb
