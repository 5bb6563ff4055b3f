// Arithmetic shared by the ARM and Thumb instruction sets.
#pragma once

#include <array>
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

// The result of a data-processing opcode on a and the shifter operand b (TST, TEQ, CMP
// and CMN compute what AND, EOR, SUB and ADD do); `carry` comes in as the shifter's carry
// and `ov` as V, and the arithmetic forms set both.
template <unsigned Op>
inline std::uint32_t data_processing_result(
    std::uint32_t a, std::uint32_t b, std::uint32_t cflag, std::uint32_t& carry, std::uint32_t& ov)
{
    constexpr unsigned alu = Op == 0x8 ? 0x0 : Op == 0x9 ? 0x1 : Op == 0xA ? 0x2 : Op == 0xB ? 0x4 : Op;
    switch (alu) {
    case 0x0: return a & b;
    case 0x1: return a ^ b;
    case 0x2: return add_with_carry(a, ~b, 1, carry, ov);
    case 0x3: return add_with_carry(b, ~a, 1, carry, ov);
    case 0x4: return add_with_carry(a, b, 0, carry, ov);
    case 0x5: return add_with_carry(a, b, cflag, carry, ov);
    case 0x6: return add_with_carry(a, ~b, cflag, carry, ov);
    case 0x7: return add_with_carry(b, ~a, cflag, carry, ov);
    case 0xC: return a | b;
    case 0xD: return b;
    case 0xE: return a & ~b;
    default: return ~b;
    }
}

// The N and Z flags of a result.
inline std::uint32_t nz(std::uint32_t r)
{
    return (r & (1u << 31)) | (r == 0 ? (1u << 30) : 0);
}

// Bit c of COND[cond] tells whether the condition passes for flags NZCV = c.
constexpr std::array<std::uint16_t, 16> make_cond_table()
{
    std::array<std::uint16_t, 16> t{};
    for (unsigned cond = 0; cond < 16; ++cond) {
        std::uint16_t bits = 0;
        for (unsigned f = 0; f < 16; ++f) {
            const bool n = f & 8, z = f & 4, c = f & 2, v = f & 1;
            bool ok = false;
            switch (cond) {
            case 0x0: ok = z; break;
            case 0x1: ok = !z; break;
            case 0x2: ok = c; break;
            case 0x3: ok = !c; break;
            case 0x4: ok = n; break;
            case 0x5: ok = !n; break;
            case 0x6: ok = v; break;
            case 0x7: ok = !v; break;
            case 0x8: ok = c && !z; break;
            case 0x9: ok = !c || z; break;
            case 0xA: ok = n == v; break;
            case 0xB: ok = n != v; break;
            case 0xC: ok = !z && n == v; break;
            case 0xD: ok = z || n != v; break;
            case 0xE: ok = true; break;
            default: ok = false; break;  // NV
            }
            if (ok) bits |= static_cast<std::uint16_t>(1u << f);
        }
        t[cond] = bits;
    }
    return t;
}
inline constexpr auto COND = make_cond_table();

inline std::uint32_t ror(std::uint32_t v, unsigned n)
{
    n &= 31;
    return n ? (v >> n) | (v << (32 - n)) : v;
}

struct Shifted {
    std::uint32_t value;
    std::uint32_t carry;  // 0 or 1
};

// Shift by an immediate amount (0 has the special meanings of LSR/ASR #32 and RRX).
inline Shifted shift_imm(std::uint32_t v, unsigned type, unsigned amount, std::uint32_t c)
{
    switch (type) {
    case 0:
        if (amount == 0) return {v, c};
        return {v << amount, (v >> (32 - amount)) & 1};
    case 1:
        if (amount == 0) return {0, v >> 31};
        return {v >> amount, (v >> (amount - 1)) & 1};
    case 2:
        if (amount == 0) return {static_cast<std::uint32_t>(static_cast<std::int32_t>(v) >> 31), v >> 31};
        return {static_cast<std::uint32_t>(static_cast<std::int32_t>(v) >> amount), (v >> (amount - 1)) & 1};
    default:
        if (amount == 0) return {(c << 31) | (v >> 1), v & 1};
        return {ror(v, amount), (v >> (amount - 1)) & 1};
    }
}

// Shift by a register's bottom byte.
inline Shifted shift_reg(std::uint32_t v, unsigned type, unsigned amount, std::uint32_t c)
{
    if (amount == 0) return {v, c};
    switch (type) {
    case 0:
        if (amount < 32) return {v << amount, (v >> (32 - amount)) & 1};
        return {0, amount == 32 ? (v & 1) : 0};
    case 1:
        if (amount < 32) return {v >> amount, (v >> (amount - 1)) & 1};
        return {0, amount == 32 ? (v >> 31) : 0};
    case 2:
        if (amount < 32)
            return {static_cast<std::uint32_t>(static_cast<std::int32_t>(v) >> amount), (v >> (amount - 1)) & 1};
        return {static_cast<std::uint32_t>(static_cast<std::int32_t>(v) >> 31), v >> 31};
    default: {
        const unsigned n = amount & 31;
        if (n == 0) return {v, v >> 31};
        return {ror(v, n), (v >> (n - 1)) & 1};
    }
    }
}

}  // namespace sim::cpu
