// Register fields as the models' register tables name them: a field is its mask in
// the register, and its position is the mask's lowest set bit. Values of a field are
// the numbers the register description lists for it, not shifted into place.
#pragma once

#include <bit>
#include <cstdint>

namespace sim {

// The field `mask` of the register value `reg`.
constexpr std::uint32_t field_get(std::uint32_t reg, std::uint32_t mask)
{
    return (reg & mask) >> std::countr_zero(mask);
}

// `value` in the place of the field `mask`; what does not fit the field is dropped.
constexpr std::uint32_t field_put(std::uint32_t value, std::uint32_t mask)
{
    return (value << std::countr_zero(mask)) & mask;
}

constexpr std::uint32_t bit(unsigned n)
{
    return std::uint32_t{1} << n;
}

}  // namespace sim
