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
