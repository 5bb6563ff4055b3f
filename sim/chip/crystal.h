// The simulated board's crystal, the main oscillator's frequency (MAINCK). Kept
// apart from the chip so that tools that state the simulated board's rates take
// it from here: with the firmware's PLL settings MCK = MAINCK x 73 / 28.
#pragma once

#include <cstdint>

namespace sim {

constexpr std::uint64_t DEFAULT_CRYSTAL_HZ = 18'432'000;

}  // namespace sim
