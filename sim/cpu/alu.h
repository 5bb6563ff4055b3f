// Arithmetic shared by the ARM and Thumb instruction sets.
#pragma once

#include <cstdint>

namespace sim::cpu {

// a + b + carry-in with the carry out and the signed overflow (0 or 1 each).
inline std::uint32_t add_with_carry(
    std::uint32_t a, std::uint32_t b, std::uint32_t cin, std::uint32_t& c, std::uint32_t& v)
{
    const std::uint64_t wide = std::uint64_t{a} + b + cin;
    const auto r = static_cast<std::uint32_t>(wide);
    c = static_cast<std::uint32_t>(wide >> 32);
    v = (~(a ^ b) & (a ^ r)) >> 31;
    return r;
}

// The N and Z flags of a result.
inline std::uint32_t nz(std::uint32_t r)
{
    return (r & (1u << 31)) | (r == 0 ? (1u << 30) : 0);
}

}  // namespace sim::cpu
