// The core against Unicorn on random valid ARMv4T streams (see cpu_diff.h), and every
// form of the data-processing shifter at the amounts where the rules change.
#include "cpu_diff.h"

#include <gtest/gtest.h>

namespace {

TEST(CpuDifferential, RandomStreamsAgreeWithUnicorn)
{
    constexpr std::uint64_t INSTRUCTIONS = 50'000;
    // Each instruction one step on its own, and through the run loop (decoded blocks, run
    // as native code and through their handlers).
    const struct {
        cpu_diff::Path path;
        bool jit;
        const char* what;
    } ways[] = {
        {cpu_diff::Path::Step, false, "one step"},
        {cpu_diff::Path::Blocks, true, "the run loop, blocks as native code"},
        {cpu_diff::Path::Blocks, false, "the run loop, blocks through their handlers"},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.what);
        const auto path = way.path;
        cpu_diff::Runner runner(20261220, path);
        runner.core().set_jit(way.jit);
        const auto differences = runner.run(INSTRUCTIONS);
        EXPECT_GE(runner.executed(), INSTRUCTIONS);
        EXPECT_GT(runner.thumb_executed(), INSTRUCTIONS / 4) << "Thumb state is covered too";
        for (std::size_t i = 0; i < differences.size() && i < 20; ++i) ADD_FAILURE() << differences[i].what;
        EXPECT_EQ(differences.size(), 0u);
    }
}

enum Shift : unsigned { LSL, LSR, ASR, ROR };
const char* const SHIFT_NAMES[] = {"LSL", "LSR", "ASR", "ROR"};

struct Shifted {
    std::uint32_t value;
    bool carry;
};

std::uint32_t bit(std::uint32_t v, unsigned n)
{
    return (v >> n) & 1;
}

std::uint32_t rotate(std::uint32_t v, unsigned n)
{
    return n == 0 ? v : (v >> n) | (v << (32 - n));
}

std::uint32_t asr(std::uint32_t v, unsigned n)
{
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(v) >> n);
}

// A register shifted by Rs: the amount is Rs[7:0], and 0 leaves value and carry alone.
Shifted by_register(Shift type, std::uint32_t v, unsigned amount, bool c)
{
    if (amount == 0) return {v, c};
    switch (type) {
    case LSL:
        if (amount < 32) return {v << amount, bit(v, 32 - amount) != 0};
        return {0, amount == 32 && bit(v, 0)};
    case LSR:
        if (amount < 32) return {v >> amount, bit(v, amount - 1) != 0};
        return {0, amount == 32 && bit(v, 31)};
    case ASR:
        if (amount < 32) return {asr(v, amount), bit(v, amount - 1) != 0};
        return {asr(v, 31), bit(v, 31) != 0};
    case ROR:
        if ((amount & 31) == 0) return {v, bit(v, 31) != 0};
        return {rotate(v, amount & 31), bit(v, (amount & 31) - 1) != 0};
    }
    return {v, c};
}

// A register shifted by an immediate: LSR #0 and ASR #0 mean 32, ROR #0 is RRX.
Shifted by_immediate(Shift type, std::uint32_t v, unsigned amount, bool c)
{
    if (amount == 0) {
        switch (type) {
        case LSL: return {v, c};
        case LSR: return by_register(LSR, v, 32, c);
        case ASR: return by_register(ASR, v, 32, c);
        case ROR: return {(c ? 1u << 31 : 0u) | (v >> 1), bit(v, 0) != 0};
        }
    }
    return by_register(type, v, amount, c);
}

// MOVS r0, <operand>, from each carry and a few values: r0, N, Z and C as the
// architecture gives them, and as Unicorn gives them.
TEST(CpuShifter, EveryFormAtTheAmountsWhereTheRulesChange)
{
    constexpr std::uint32_t MOVS_R0 = 0xE1B00000, REGISTER_SHIFT = 0x10, IMMEDIATE = 1u << 25;
    constexpr std::uint32_t SYSTEM_MODE = 0xDF;  // IRQ and FIQ masked
    const std::uint32_t values[] = {0x80000001, 0x40000002, 0xFFFFFFFF, 0x00000000, 0x12345678};
    const unsigned register_amounts[] = {0, 1, 31, 32, 33, 64, 255, 256, 0xFFFFFF20};
    const unsigned immediate_amounts[] = {0, 1, 31};

    struct Row {
        std::string what;
        std::uint32_t bits;
        bool carry;  // C before the instruction
        std::uint32_t rm, rs;
        Shifted want;
    };
    std::vector<Row> rows;
    for (bool c : {false, true}) {
        const std::string carry = c ? ", C set" : ", C clear";
        for (std::uint32_t v : values) {
            char value[16];
            std::snprintf(value, sizeof value, "%08X", v);
            for (unsigned t = LSL; t <= ROR; ++t) {
                const auto type = static_cast<Shift>(t);
                for (unsigned a : immediate_amounts) {
                    rows.push_back({std::string(SHIFT_NAMES[t]) + " #" + std::to_string(a) + " of " + value + carry,
                        MOVS_R0 | (a << 7) | (t << 5) | 1u, c, v, 0, by_immediate(type, v, a, c)});
                }
                for (unsigned a : register_amounts) {
                    rows.push_back(
                        {std::string(SHIFT_NAMES[t]) + " by r2 = " + std::to_string(a) + " of " + value + carry,
                            MOVS_R0 | (2u << 8) | (t << 5) | REGISTER_SHIFT | 1u, c, v, a,
                            by_register(type, v, a & 0xFF, c)});
                }
            }
        }
        // The rotated immediate: C is bit 31 of the result, unless the rotation is 0.
        const struct {
            unsigned rotate, imm8;
        } immediates[] = {{0, 0x80}, {0, 0}, {1, 0x03}, {1, 0x01}, {15, 0x01}, {4, 0xFF}};
        for (const auto& i : immediates) {
            const std::uint32_t v = rotate(i.imm8, 2 * i.rotate);
            rows.push_back({"#" + std::to_string(i.imm8) + " ror " + std::to_string(2 * i.rotate) + carry,
                MOVS_R0 | IMMEDIATE | (i.rotate << 8) | i.imm8, c, 0, 0, {v, i.rotate == 0 ? c : bit(v, 31) != 0}});
        }
    }

    cpu_diff::Runner runner(20261231);
    for (const auto& row : rows) {
        std::array<std::uint32_t, 15> regs{};
        regs[0] = 0x5A5A5A5A;
        regs[1] = row.rm;
        regs[2] = row.rs;
        const std::uint32_t cpsr = SYSTEM_MODE | (row.carry ? sim::cpu::FLAG_C : 0) | sim::cpu::FLAG_V;
        const auto differs = runner.check_arm(row.bits, regs, cpsr);
        EXPECT_FALSE(differs.has_value()) << row.what << ": " << differs.value_or("");
        const auto& core = runner.core();
        EXPECT_EQ(cpu_diff::hex8(core.r(0)), cpu_diff::hex8(row.want.value)) << row.what;
        const std::uint32_t flags = (row.want.value & 0x80000000u ? sim::cpu::FLAG_N : 0) |
            (row.want.value == 0 ? sim::cpu::FLAG_Z : 0) | (row.want.carry ? sim::cpu::FLAG_C : 0) | sim::cpu::FLAG_V;
        EXPECT_EQ(cpu_diff::hex8(core.cpsr() & 0xF0000000u), cpu_diff::hex8(flags))
            << row.what << " (NZCV; V is left alone)";
    }
}

}  // namespace
