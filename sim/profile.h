// Cycles per function of a simulated run: the core's per-PC counts attributed to the
// image's ELF symbols, and the text that `melvorn-sim --profile FILE` writes.
#pragma once

#include "simulator.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim {

struct ProfileRow {
    std::string function;  // demangled; NO_SYMBOL for code that no symbol holds
    std::uint32_t address = 0;  // the symbol's start (0 for NO_SYMBOL)
    std::uint64_t cycles = 0;
    std::uint64_t instructions = 0;
};

class FunctionProfile {
public:
    static constexpr const char* NO_SYMBOL = "(no symbol)";

    // `alias_base`: what the addresses below the flash (the remap alias at 0, where the
    // exception vectors are) stand for: SRAM_BASE once the SRAM is mapped there.
    FunctionProfile(const std::vector<Symbol>& symbols, std::uint32_t alias_base);

    // One PC's counts, as the core gives them (for_each_profile_entry).
    void add(std::uint32_t pc, std::uint64_t cycles, std::uint64_t instructions);

    // By cycles, most first; equal cycles by address.
    std::vector<ProfileRow> rows() const;
    std::uint64_t total_cycles() const { return total_cycles_; }
    std::uint64_t total_instructions() const { return total_instructions_; }

private:
    struct Range {
        std::uint32_t start, end;  // [start, end)
        std::size_t row;
    };
    std::size_t row_at(std::uint32_t pc);

    std::uint32_t alias_base_;
    std::vector<Range> ranges_;  // sized symbols, by start; nested ones included
    std::vector<ProfileRow> rows_;
    std::size_t no_symbol_row_ = ~std::size_t{0};
    std::uint64_t total_cycles_ = 0, total_instructions_ = 0;
};

// The profile file: two comment lines, then one line per function that ran:
// `<cycles> <percent of all cycles> <instructions> <address> <function>`, the address as
// 0x and 8 hex digits, the function last (its demangled name may hold spaces).
std::string format_profile(const FunctionProfile& profile);

// The PC source: a function that calls its argument once per PC (the core's
// for_each_profile_entry).
using ProfileSource = std::function<void(const std::function<void(std::uint32_t, std::uint64_t, std::uint64_t)>&)>;
FunctionProfile collect_profile(
    const ProfileSource& source, const std::vector<Symbol>& symbols, std::uint32_t alias_base);
// The profile the simulator's core has gathered so far (enable_profile), by its symbols.
FunctionProfile profile_of(const Simulator& sim);

}  // namespace sim
