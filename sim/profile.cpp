#include "profile.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <memory>

namespace sim {

namespace {

std::string demangle(const std::string& name)
{
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
    return status == 0 && d ? std::string(d.get()) : name;
}

}  // namespace

FunctionProfile::FunctionProfile(const std::vector<Symbol>& symbols, std::uint32_t alias_base) : alias_base_(alias_base)
{
    for (const auto& s : symbols) {
        if (s.size == 0) continue;  // section bounds and labels: they hold no code
        const std::uint32_t start = s.value & ~1u;  // Thumb bit
        const std::uint64_t end = static_cast<std::uint64_t>(start) + s.size;
        rows_.push_back(ProfileRow{demangle(s.name), start, 0, 0});
        ranges_.push_back(
            Range{start, static_cast<std::uint32_t>(std::min<std::uint64_t>(end, 0xFFFFFFFFu)), rows_.size() - 1});
    }
    std::sort(ranges_.begin(), ranges_.end(),
        [](const Range& a, const Range& b) { return a.start != b.start ? a.start < b.start : a.end > b.end; });
}

// The innermost symbol that holds the PC: a label with a size inside a bigger one
// (the dispatcher inside the vector block) takes its own share.
std::size_t FunctionProfile::row_at(std::uint32_t pc)
{
    if (pc < FLASH_BASE) pc += alias_base_;
    const Range* best = nullptr;
    auto it = std::upper_bound(
        ranges_.begin(), ranges_.end(), pc, [](std::uint32_t a, const Range& r) { return a < r.start; });
    while (it != ranges_.begin()) {
        --it;
        if (pc < it->end && (!best || it->end - it->start < best->end - best->start)) best = &*it;
    }
    if (best) return best->row;
    if (no_symbol_row_ == ~std::size_t{0}) {
        rows_.push_back(ProfileRow{NO_SYMBOL, 0, 0, 0});
        no_symbol_row_ = rows_.size() - 1;
    }
    return no_symbol_row_;
}

void FunctionProfile::add(std::uint32_t pc, std::uint64_t cycles, std::uint64_t instructions)
{
    ProfileRow& r = rows_[row_at(pc)];
    r.cycles += cycles;
    r.instructions += instructions;
    total_cycles_ += cycles;
    total_instructions_ += instructions;
}

std::vector<ProfileRow> FunctionProfile::rows() const
{
    std::vector<ProfileRow> out;
    for (const auto& r : rows_) {
        if (r.cycles != 0 || r.instructions != 0) out.push_back(r);
    }
    std::sort(out.begin(), out.end(), [](const ProfileRow& a, const ProfileRow& b) {
        return a.cycles != b.cycles ? a.cycles > b.cycles : a.address < b.address;
    });
    return out;
}

std::string format_profile(const FunctionProfile& profile)
{
    char line[160];
    std::snprintf(line, sizeof line,
        "# melvorn-sim profile: %" PRIu64 " master-clock cycles, %" PRIu64 " instructions\n", profile.total_cycles(),
        profile.total_instructions());
    std::string out = line;
    out += "# cycles %cycles instructions address function\n";
    const double total = static_cast<double>(profile.total_cycles());
    for (const auto& r : profile.rows()) {
        const double share = total > 0 ? 100.0 * static_cast<double>(r.cycles) / total : 0.0;
        std::snprintf(line, sizeof line, "%12" PRIu64 " %6.2f %12" PRIu64 " 0x%08" PRIx32 " ", r.cycles, share,
            r.instructions, r.address);
        out += line;
        out += r.function;
        out += '\n';
    }
    return out;
}

FunctionProfile collect_profile(
    const ProfileSource& source, const std::vector<Symbol>& symbols, std::uint32_t alias_base)
{
    FunctionProfile p(symbols, alias_base);
    source(
        [&](std::uint32_t pc, std::uint64_t cycles, std::uint64_t instructions) { p.add(pc, cycles, instructions); });
    return p;
}

FunctionProfile profile_of(const Simulator& sim)
{
    return collect_profile([&](const auto& fn) { sim.chip().for_each_profile_entry(fn); }, sim.symbols(),
        sim.chip().sram_at_zero() ? SRAM_BASE : FLASH_BASE);
}

}  // namespace sim
