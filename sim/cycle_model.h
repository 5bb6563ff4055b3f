// The estimate of master-clock cycles for a translated block (see cycle_model.cpp).
#pragma once

#include <cstdint>

namespace sim {

// Cycles of one pass through the block's instructions, fetches from a region with
// `fetch_ws` wait states, without the refill after a taken branch.
std::uint32_t block_cycles(const std::uint8_t* code, std::uint32_t size, bool thumb, unsigned fetch_ws);
// True when the block has an instruction that can change the processor mode or a
// banked register behind the engine's back (MSR, LDM with ^, a data-processing
// instruction with S writing PC, SWI): the idle fast-forward leaves such loops alone.
bool block_changes_mode(const std::uint8_t* code, std::uint32_t size, bool thumb);
// Extra cycles when execution does not continue sequentially (taken branch, exception).
constexpr std::uint32_t refill_cycles(unsigned fetch_ws) { return 2 * (1 + fetch_ws); }

}  // namespace sim
