// The core alone on a plain memory map (one page of RAM at 0, no chip around it): what
// the ARM7TDMI does where the architecture leaves the choice open or where its pipeline
// shows. Each row is a few hand-encoded instructions at CODE ending with an SWI the host
// serves (the run stops there); the rows run through the fast run loop and the debug path.
#include "cpu/arm7tdmi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using sim::cpu::Arm7tdmi;
using sim::cpu::Mode;

constexpr std::uint32_t CODE = 0x100;
constexpr std::uint32_t ARM_SWI = 0xEF000000, THUMB_SWI = 0xDF00;

struct PlainHost final : sim::cpu::Host {
    std::vector<std::string> problems;
    bool read(std::uint32_t, unsigned, std::uint32_t&) override { return false; }
    bool write(std::uint32_t, unsigned, std::uint32_t) override { return false; }
    bool fetch(std::uint32_t, unsigned, std::uint32_t&) override { return false; }
    bool swi(std::uint32_t, bool) override { return true; }  // the end of a row
    void undefined(std::uint32_t pc, std::uint32_t, bool) override
    {
        problems.push_back("undefined at " + std::to_string(pc));
    }
    void unpredictable(const char*, std::uint32_t) override { }
    void watch_hit(std::uint32_t, unsigned, bool) override { }
};

struct PlainCore {
    PlainHost host;
    std::vector<std::uint8_t> ram = std::vector<std::uint8_t>(1u << sim::cpu::PAGE_BITS);
    Arm7tdmi core{host};
    PlainCore() { core.map(0, static_cast<std::uint32_t>(ram.size()), ram.data(), ram.data(), 0); }
    std::uint32_t word(std::uint32_t a) const
    {
        std::uint32_t v;
        std::memcpy(&v, ram.data() + a, 4);
        return v;
    }
    void put(std::uint32_t a, std::uint32_t v, unsigned size) { std::memcpy(ram.data() + a, &v, size); }
};

struct Row {
    const char* what;
    bool thumb;
    std::vector<std::uint32_t> code;  // words, or halfwords in Thumb state, from CODE on
    std::uint32_t cpsr;
    std::uint32_t spsr;
    std::vector<std::pair<unsigned, std::uint32_t>> regs;  // in the row's mode
    std::vector<std::pair<unsigned, std::uint32_t>> expect_regs;  // after the run, in the mode it ends in
    std::vector<std::pair<std::uint32_t, std::uint32_t>> expect_words;
    std::uint32_t expect_mode;
};

// ARM encodings used below.
constexpr std::uint32_t MOV_R2_7 = 0xE3A02007, MOV_R2_1 = 0xE3A02001;
constexpr std::uint32_t MOV_R3_9 = 0xE3A03009, MOV_R3_1 = 0xE3A03001;
constexpr std::uint32_t MOV_R4_3 = 0xE3A04003, MOV_R4_5 = 0xE3A04005;
// Thumb: MOVS Rd, #imm.
constexpr std::uint32_t T_MOVS_R2_7 = 0x2207, T_MOVS_R2_1 = 0x2201, T_MOVS_R3_9 = 0x2309, T_MOVS_R3_1 = 0x2301;
constexpr std::uint32_t T_MOVS_R4_3 = 0x2403, T_MOVS_R4_5 = 0x2405;

const Row ROWS[] = {
    // Multiple transfers with an empty list store R15: + 12 in ARM state, + 6 in Thumb.
    {"ARM STMIA r0!, {}", false, {0xE8A00000, ARM_SWI}, 0xD3, 0, {{0, 0x1000}}, {{0, 0x1040}}, {{0x1000, CODE + 12}},
        0x13},
    {"Thumb STMIA r0!, {}", true, {0xC000, THUMB_SWI}, 0xF3, 0, {{0, 0x1000}}, {{0, 0x1040}}, {{0x1000, CODE + 6}},
        0x13},
    {"Thumb PUSH {}", true, {0xB400, THUMB_SWI}, 0xF3, 0, {{13, 0x2000}}, {{13, 0x1FC0}}, {{0x1FC0, CODE + 6}}, 0x13},
    // A compare with Rd = 15 copies the SPSR into the CPSR (no refill: the next
    // instruction runs), here from FIQ into System mode with the User bank's r8.
    {"CMP pc, r0 (Rd 15) in FIQ mode", false, {0xE15FF000, ARM_SWI}, 0xD1, 0x1F, {{8, 0x88}}, {{8, 0x08}}, {}, 0x1F},
    {"TST pc, r0 (Rd 15)", false, {0xE11FF000, ARM_SWI}, 0xD1, 0x1F, {{8, 0x88}}, {{8, 0x08}}, {}, 0x1F},
    {"TEQ pc, r0 (Rd 15)", false, {0xE13FF000, ARM_SWI}, 0xD1, 0x1F, {{8, 0x88}}, {{8, 0x08}}, {}, 0x1F},
    {"CMN pc, r0 (Rd 15)", false, {0xE17FF000, ARM_SWI}, 0xD1, 0x1F, {{8, 0x88}}, {{8, 0x08}}, {}, 0x1F},
    // The words at PC + 4 and PC + 8 are in the pipeline: a store into them changes the
    // memory but not what runs; the word after them runs as stored.
    {"STR into PC + 4", false, {0xE5801000 /* str r1, [r0] */, MOV_R2_7, MOV_R3_9, MOV_R4_3, ARM_SWI}, 0xD3, 0,
        {{0, CODE + 4}, {1, MOV_R2_1}}, {{2, 7}, {3, 9}, {4, 3}}, {{CODE + 4, MOV_R2_1}}, 0x13},
    {"STMIA into PC + 4 and PC + 8", false,
        {0xE8800006 /* stmia r0, {r1, r2} */, MOV_R2_7, MOV_R3_9, MOV_R4_3, ARM_SWI}, 0xD3, 0,
        {{0, CODE + 4}, {1, MOV_R2_1}, {2, MOV_R3_1}}, {{2, 7}, {3, 9}, {4, 3}},
        {{CODE + 4, MOV_R2_1}, {CODE + 8, MOV_R3_1}}, 0x13},
    {"STR into PC + 12", false, {0xE5801000, MOV_R2_7, MOV_R3_9, MOV_R4_3, ARM_SWI}, 0xD3, 0,
        {{0, CODE + 12}, {1, MOV_R4_5}}, {{2, 7}, {3, 9}, {4, 5}}, {{CODE + 12, MOV_R4_5}}, 0x13},
    // A branch refills the pipeline: the stored word runs (B to the next instruction).
    {"STR into PC + 8, then B to it", false, {0xE5801000, 0xEAFFFFFF /* b CODE + 8 */, MOV_R3_9, ARM_SWI}, 0xD3, 0,
        {{0, CODE + 8}, {1, MOV_R3_1}}, {{3, 1}}, {{CODE + 8, MOV_R3_1}}, 0x13},
    // The next instruction stores into its own pipeline in turn: PC + 8 of the first
    // store is PC + 4 of the second.
    {"two STRs into the words ahead", false,
        {0xE5801000 /* str r1, [r0] */, 0xE5805004 /* str r5, [r0, #4] */, MOV_R2_7, MOV_R3_9, ARM_SWI}, 0xD3, 0,
        {{0, CODE + 8}, {1, MOV_R2_1}, {5, MOV_R3_1}}, {{2, 7}, {3, 9}}, {{CODE + 8, MOV_R2_1}, {CODE + 12, MOV_R3_1}},
        0x13},
    {"Thumb STRH into PC + 2", true, {0x8001 /* strh r1, [r0] */, T_MOVS_R2_7, T_MOVS_R3_9, T_MOVS_R4_3, THUMB_SWI},
        0xF3, 0, {{0, CODE + 2}, {1, T_MOVS_R2_1}}, {{2, 7}, {3, 9}, {4, 3}}, {}, 0x13},
    {"Thumb STR over PC + 4 and PC + 6", true,
        {0x6001 /* str r1, [r0] */, T_MOVS_R2_7, T_MOVS_R3_9, T_MOVS_R4_3, THUMB_SWI}, 0xF3, 0,
        {{0, CODE + 4}, {1, T_MOVS_R3_1 | (T_MOVS_R4_5 << 16)}}, {{2, 7}, {3, 9}, {4, 5}}, {}, 0x13},
};

TEST(CpuCore, Arm7tdmiBehaviourOnAPlainMap)
{
    for (bool debug : {false, true}) {
        for (const Row& row : ROWS) {
            SCOPED_TRACE(std::string(row.what) + (debug ? " (debug path)" : " (fast path)"));
            PlainCore p;
            std::uint32_t a = CODE;
            for (std::uint32_t w : row.code) {
                p.put(a, w, row.thumb ? 2 : 4);
                a += row.thumb ? 2 : 4;
            }
            p.core.set_cpsr(row.cpsr);
            p.core.set_spsr(row.spsr);
            p.core.set_banked(Mode::Usr, 8, 0x08);
            for (auto [n, v] : row.regs) p.core.set_r(n, v);
            p.core.set_r(15, CODE);
            p.core.enable_profile(debug);
            p.core.run(10'000, false);
            EXPECT_TRUE(p.host.problems.empty()) << p.host.problems.front();
            EXPECT_EQ(p.core.cpsr() & 0x1F, row.expect_mode);
            for (auto [n, v] : row.expect_regs) EXPECT_EQ(p.core.r(n), v) << "r" << n;
            for (auto [addr, v] : row.expect_words) EXPECT_EQ(p.word(addr), v) << "word at " << addr;
            EXPECT_EQ(p.core.r(15), a) << "stopped after the SWI at the end";
        }
    }
}

}  // namespace
