// The core against Unicorn, instruction by instruction: random valid ARMv4T streams in
// ARM and Thumb state (every condition, random registers and flags, loads and stores in a
// scratch window of the SRAM, no exceptions, no misaligned accesses, no encodings the
// architecture leaves unpredictable), every register, the flags, the SPSR and the scratch
// memory compared after each instruction. Used by the test (a fixed seed) and by the
// benchmark (a long run).
#pragma once

#include "cpu/arm7tdmi.h"

#include <unicorn/unicorn.h>

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace cpu_diff {

// A large code area: Unicorn reuses a translation when execution starts again at an
// address, whatever was written there since, so every instruction gets an address of
// its own until the area is used up.
constexpr std::uint32_t CODE = 0x00100000, CODE_SIZE = 0x00100000;
constexpr std::uint32_t SCRATCH = 0x00200000, SCRATCH_SIZE = 0x10000;
// Accesses stay inside [WINDOW_LO, WINDOW_HI) of the scratch page.
constexpr std::uint32_t WINDOW_LO = SCRATCH + 0x1000, WINDOW_HI = SCRATCH + SCRATCH_SIZE - 0x1000;
constexpr unsigned STREAM_LENGTH = 48;

inline std::string hex8(std::uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "%08" PRIX32, v);
    return b;
}

// The core's side: memory straight from the page table, anything else a failure.
struct CoreHost final : sim::cpu::Host {
    std::vector<std::string> problems;
    bool read(std::uint32_t a, unsigned, std::uint32_t&) override
    {
        problems.push_back("core: read outside memory at " + hex8(a));
        return false;
    }
    bool write(std::uint32_t a, unsigned, std::uint32_t) override
    {
        problems.push_back("core: write outside memory at " + hex8(a));
        return false;
    }
    bool fetch(std::uint32_t a, unsigned, std::uint32_t&) override
    {
        problems.push_back("core: fetch outside memory at " + hex8(a));
        return false;
    }
    bool swi(std::uint32_t, bool) override
    {
        problems.push_back("core: SWI");
        return false;
    }
    void undefined(std::uint32_t pc, std::uint32_t insn, bool) override
    {
        problems.push_back("core: undefined " + hex8(insn) + " at " + hex8(pc));
    }
    void unpredictable(const char* what, std::uint32_t pc) override
    {
        problems.push_back(std::string("core: unpredictable: ") + what + " at " + hex8(pc));
    }
    void watch_hit(std::uint32_t, unsigned, bool) override { }
};

constexpr int UC_REGS[16] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R4, UC_ARM_REG_R5,
    UC_ARM_REG_R6, UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12,
    UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC};

struct Difference {
    std::string what;
};

// How the core runs each instruction: one step on its own (the debugger's path), or
// through the run loop with a limit one cycle on (ARM code as decoded blocks).
enum class Path { Step, Blocks };

class Runner {
public:
    explicit Runner(std::uint64_t seed, Path path = Path::Step) : rng_(seed), path_(path), core_(host_)
    {
        code_.assign(CODE_SIZE, 0);
        mem_core_.assign(SCRATCH_SIZE, 0);
        mem_uc_.assign(SCRATCH_SIZE, 0);
        core_.map(CODE, CODE_SIZE, code_.data(), nullptr, 0);
        core_.map(SCRATCH, SCRATCH_SIZE, mem_core_.data(), mem_core_.data(), 0);
        if (uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc_) != UC_ERR_OK) throw std::runtime_error("uc_open");
        uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_TI925T);
        uc_mem_map_ptr(uc_, CODE, CODE_SIZE, UC_PROT_READ | UC_PROT_EXEC, code_.data());
        uc_mem_map_ptr(uc_, SCRATCH, SCRATCH_SIZE, UC_PROT_READ | UC_PROT_WRITE, mem_uc_.data());
    }
    ~Runner() { uc_close(uc_); }
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // Runs `n` instructions; returns the differences (each ends its stream).
    std::vector<Difference> run(std::uint64_t n)
    {
        std::vector<Difference> out;
        while (executed_ < n) {
            new_stream();
            for (unsigned k = 0; k < STREAM_LENGTH && executed_ < n; ++k) {
                if (!one(out)) break;
            }
        }
        return out;
    }
    std::uint64_t executed() const { return executed_; }
    std::uint64_t thumb_executed() const { return thumb_executed_; }

    // One given ARM instruction from the given r0..r14 and CPSR, in both: the difference,
    // or nothing when they agree. The core's state after it stays for the caller to look at.
    std::optional<std::string> check_arm(
        std::uint32_t bits, const std::array<std::uint32_t, 15>& regs, std::uint32_t cpsr)
    {
        set_cpsr(cpsr & ~sim::cpu::FLAG_T);
        for (unsigned r = 0; r < 15; ++r) set_reg(r, regs[r]);
        set_reg(15, fresh_address());
        thumb_at_start_ = false;
        Insn in;
        in.bits = bits;
        std::vector<Difference> out;
        if (execute(in, out)) return std::nullopt;
        return out.empty() ? std::string("no result") : out.front().what;
    }
    const sim::cpu::Arm7tdmi& core() const { return core_; }
    sim::cpu::Arm7tdmi& core() { return core_; }

private:
    std::uint32_t rnd(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_); }
    std::uint32_t bits32() { return static_cast<std::uint32_t>(rng_()); }
    bool chance(unsigned percent) { return rnd(100) < percent; }

    // --- state ---------------------------------------------------------------------
    void set_reg(unsigned r, std::uint32_t v)
    {
        core_.set_r(r, v);
        uc_reg_write(uc_, UC_REGS[r], &v);
    }
    std::uint32_t reg(unsigned r) const { return core_.r(r); }
    bool thumb() const { return core_.thumb(); }
    std::uint32_t pc() const { return core_.r(15); }

    void set_cpsr(std::uint32_t v)
    {
        core_.set_cpsr(v);
        uc_reg_write(uc_, UC_ARM_REG_CPSR, &v);
    }

    std::uint32_t random_value()
    {
        switch (rnd(4)) {
        case 0: return rnd(256);
        case 1: return window_address(4);
        case 2: return 0xFFFFFFFFu - rnd(256);
        default: return bits32();
        }
    }
    std::uint32_t window_address(unsigned align) { return (WINDOW_LO + rnd(WINDOW_HI - WINDOW_LO)) & ~(align - 1); }
    // An address no instruction has started at (the area is renewed when used up).
    std::uint32_t fresh_address()
    {
        for (;;) {
            fresh_ += 4 + 4 * rnd(8);
            if (fresh_ > CODE + CODE_SIZE - 0x200) {
                uc_ctl_flush_tlb(uc_);
                std::fill(used_.begin(), used_.end(), false);
                fresh_ = CODE + 0x100;
            }
            if (!used_[(fresh_ - CODE) / 2] && !used_[(fresh_ - CODE) / 2 + 1]) return fresh_;
        }
    }
    std::uint32_t code_address(bool thumb_target)
    {
        const std::uint32_t a = CODE + 0x100 + rnd(CODE_SIZE - 0x200);
        return thumb_target ? (a & ~1u) : (a & ~3u);
    }

    void new_stream()
    {
        static constexpr std::uint32_t modes[] = {0x10, 0x11, 0x12, 0x13, 0x17, 0x1B, 0x1F};
        const bool t = chance(40);
        for (unsigned i = 0; i < SCRATCH_SIZE; i += 4) {
            const std::uint32_t v = bits32();
            std::memcpy(&mem_core_[i], &v, 4);
        }
        mem_uc_ = mem_core_;
        // Every mode's banks get random values, then the stream's mode.
        for (std::uint32_t m : modes) {
            set_cpsr(m | 0xC0);
            for (unsigned r = 8; r < 15; ++r) set_reg(r, random_value());
            if (m != 0x10 && m != 0x1F) {
                const std::uint32_t spsr = (bits32() & 0xF0000000u) | 0xC0 | modes[rnd(7)];
                core_.set_spsr(spsr);
                uc_reg_write(uc_, UC_ARM_REG_SPSR, &spsr);
            }
        }
        set_cpsr((bits32() & 0xF0000000u) | 0xC0 | modes[rnd(7)] | (t ? sim::cpu::FLAG_T : 0));
        for (unsigned r = 0; r < 15; ++r) set_reg(r, random_value());
        set_reg(15, fresh_address());
    }

    // --- one instruction -------------------------------------------------------------
    struct Insn {
        std::uint32_t bits = 0;
        bool wide = false;  // a Thumb BL pair: two halfwords
        std::vector<std::pair<unsigned, std::uint32_t>> presets;
    };

    bool one(std::vector<Difference>& out)
    {
        // Sequential code must not run off the code area, nor start where code ran before.
        if (pc() > CODE + CODE_SIZE - 0x100 || pc() < CODE + 0x100 || used_[(pc() - CODE) / 2])
            set_reg(15, fresh_address());
        Insn in;
        for (int tries = 0;; ++tries) {
            in = thumb() ? gen_thumb() : gen_arm();
            if (in.bits != REJECT) break;
            if (tries > 1000) throw std::runtime_error("the generator keeps rejecting");
        }
        for (auto& [r, v] : in.presets) set_reg(r, v);
        return execute(in, out);
    }

    // Runs `in` at the PC in both and compares them.
    bool execute(const Insn& in, std::vector<Difference>& out)
    {
        for (unsigned r = 0; r < 16; ++r) before_[r] = core_.r(r);
        before_[16] = core_.cpsr();
        const std::uint32_t at = pc();
        const unsigned halves = thumb() ? (in.wide ? 2 : 1) : 0;
        if (thumb()) {
            std::memcpy(&code_[at - CODE], &in.bits, halves * 2);
        } else {
            std::memcpy(&code_[at - CODE], &in.bits, 4);
        }
        uc_ctl_remove_cache(uc_, at, at + 4);  // translations that cover the new bytes
        used_[(at - CODE) / 2] = true;
        if (in.wide) used_[(at - CODE) / 2 + 1] = true;
        const bool was_thumb = thumb();
        // The core runs a Thumb BL pair as its two halves; Unicorn may take it as one.
        for (unsigned k = 0; k < (in.wide ? 2u : 1u); ++k) {
            if (path_ == Path::Blocks)
                core_.run(core_.cycles + 1, false, true, false);
            else
                core_.run(~std::uint64_t{0}, false, true, true);
            ++executed_;
            if (was_thumb) ++thumb_executed_;
        }
        // Unicorn's count sometimes runs on to the end of its translated block: it is also
        // told where the core went.
        const std::uint32_t until = core_.r(15) == at ? 0xFFFFFFFF : core_.r(15);  // a branch to itself
        for (unsigned k = 0; k < (in.wide ? 2u : 1u); ++k) {
            const std::uint32_t upc = reg_uc(15);
            if (k == 1 && upc != at + 2) break;
            const uc_err err = uc_emu_start(uc_, was_thumb ? (upc | 1) : upc, until, 0, 1);
            if (err != UC_ERR_OK) {
                out.push_back({describe(in, at) + ": Unicorn stopped: " + uc_strerror(err)});
                return false;
            }
        }
        if (!host_.problems.empty()) {
            out.push_back({describe(in, at) + ": " + host_.problems.front()});
            host_.problems.clear();
            return false;
        }
        if (auto d = compare()) {
            out.push_back({describe(in, at) + ": " + *d});
            return false;
        }
        return true;
    }

    std::uint32_t reg_uc(unsigned r)
    {
        std::uint32_t v = 0;
        uc_reg_read(uc_, UC_REGS[r], &v);
        return v;
    }

    std::optional<std::string> compare()
    {
        std::string d;
        for (unsigned r = 0; r < 16; ++r) {
            const std::uint32_t a = core_.r(r), b = reg_uc(r);
            if (a != b) d += " r" + std::to_string(r) + " core " + hex8(a) + " unicorn " + hex8(b);
        }
        std::uint32_t cpsr = 0;
        uc_reg_read(uc_, UC_ARM_REG_CPSR, &cpsr);
        if (cpsr != core_.cpsr()) d += " cpsr core " + hex8(core_.cpsr()) + " unicorn " + hex8(cpsr);
        const std::uint32_t m = core_.cpsr() & 0x1F;
        if (m != 0x10 && m != 0x1F) {
            std::uint32_t spsr = 0;
            uc_reg_read(uc_, UC_ARM_REG_SPSR, &spsr);
            if (spsr != core_.spsr()) d += " spsr core " + hex8(core_.spsr()) + " unicorn " + hex8(spsr);
        }
        if (mem_core_ != mem_uc_) {
            for (unsigned i = 0; i < SCRATCH_SIZE; ++i)
                if (mem_core_[i] != mem_uc_[i]) {
                    d += " memory at " + hex8(SCRATCH + i);
                    break;
                }
        }
        if (d.empty()) return std::nullopt;
        return d;
    }

    std::string describe(const Insn& in, std::uint32_t at) const
    {
        std::string s = std::string(thumb_at_start_ ? "thumb " : "arm ") + hex8(in.bits) + " at " + hex8(at) + " from";
        for (unsigned r = 0; r < 17; ++r) s += (r == 16 ? " cpsr " : " ") + hex8(before_[r]);
        return s;
    }

    static constexpr std::uint32_t REJECT = 0xFFFFFFFF;
    static Insn reject()
    {
        Insn in;
        in.bits = REJECT;
        return in;
    }

    // Aligned address `a` (in the window) wanted for an access: the base that reaches it.
    static bool in_code(std::uint32_t a, std::uint32_t size)
    {
        return a >= CODE && std::uint64_t{a} + size <= CODE + CODE_SIZE;
    }

    std::uint32_t shifted(std::uint32_t v, unsigned type, unsigned amount) const
    {
        const std::uint32_t c = (core_.cpsr() >> 29) & 1;
        switch (type) {
        case 0: return v << amount;
        case 1: return amount ? v >> amount : 0;
        case 2: return static_cast<std::uint32_t>(static_cast<std::int32_t>(v) >> (amount ? amount : 31));
        default: return amount ? (v >> amount) | (v << (32 - amount)) : (c << 31) | (v >> 1);
        }
    }

    std::uint32_t cond() { return chance(30) ? 0xE : rnd(15); }
    unsigned low_reg() { return rnd(15); }  // r0..r14

    Insn gen_arm();
    Insn gen_thumb();

    std::mt19937_64 rng_;
    Path path_;
    CoreHost host_;
    sim::cpu::Arm7tdmi core_;
    uc_engine* uc_ = nullptr;
    std::vector<std::uint8_t> code_, mem_core_, mem_uc_;
    std::uint64_t executed_ = 0, thumb_executed_ = 0;
    bool thumb_at_start_ = false;
    std::array<std::uint32_t, 17> before_{};
    std::vector<bool> used_ = std::vector<bool>(CODE_SIZE / 2 + 4);
    std::uint32_t fresh_ = CODE + 0x100;
};

inline Runner::Insn Runner::gen_arm()
{
    Insn in;
    thumb_at_start_ = false;
    const std::uint32_t c = cond() << 28;
    const std::uint32_t here = pc();
    const unsigned kind = rnd(100);
    const std::uint32_t mode = core_.cpsr() & 0x1F;
    const bool has_spsr = mode != 0x10 && mode != 0x1F;
    if (kind < 22) {  // data processing, immediate
        const unsigned op = rnd(16);
        const bool cmp = op >= 8 && op <= 11;
        const bool s = cmp || chance(50);
        const unsigned rn = (op == 13 || op == 15) ? 0 : rnd(16);
        const unsigned rd = cmp ? 0 : low_reg();
        in.bits =
            c | (1u << 25) | (op << 21) | (s ? 1u << 20 : 0) | (rn << 16) | (rd << 12) | (rnd(16) << 8) | rnd(256);
    } else if (kind < 40) {  // data processing, register shifted by an immediate
        const unsigned op = rnd(16);
        const bool cmp = op >= 8 && op <= 11;
        const bool s = cmp || chance(50);
        const unsigned rn = (op == 13 || op == 15) ? 0 : rnd(16);
        const unsigned rd = cmp ? 0 : low_reg();
        in.bits =
            c | (op << 21) | (s ? 1u << 20 : 0) | (rn << 16) | (rd << 12) | (rnd(32) << 7) | (rnd(4) << 5) | rnd(16);
    } else if (kind < 48) {  // data processing, register shifted by a register
        const unsigned op = rnd(16);
        const bool cmp = op >= 8 && op <= 11;
        const bool s = cmp || chance(50);
        const unsigned rn = (op == 13 || op == 15) ? 0 : low_reg();
        const unsigned rd = cmp ? 0 : low_reg();
        const unsigned rs = low_reg();
        if (chance(50)) in.presets.push_back({rs, chance(70) ? rnd(40) : bits32()});
        in.bits = c | (op << 21) | (s ? 1u << 20 : 0) | (rn << 16) | (rd << 12) | (rs << 8) | (rnd(4) << 5) | 0x10 |
            low_reg();
    } else if (kind < 52) {  // MUL, MLA
        const bool acc = chance(50);
        const unsigned rd = low_reg(), rm = low_reg(), rs = low_reg(), rn = acc ? low_reg() : 0;  // SBZ in MUL
        if (rd == rm) return reject();
        if (chance(50)) in.presets.push_back({rs, chance(50) ? rnd(1u << (8 * (1 + rnd(3)))) : bits32()});
        in.bits = c | (acc ? 1u << 21 : 0) | (rnd(2) << 20) | (rd << 16) | (rn << 12) | (rs << 8) | 0x90 | rm;
    } else if (kind < 56) {  // long multiplies
        const unsigned hi = low_reg(), lo = low_reg(), rm = low_reg(), rs = low_reg();
        if (hi == lo || hi == rm || lo == rm) return reject();
        if (chance(50)) in.presets.push_back({rs, chance(50) ? rnd(1u << (8 * (1 + rnd(3)))) : bits32()});
        in.bits = c | 0x00800090 | (rnd(2) << 22) | (rnd(2) << 21) | (rnd(2) << 20) | (hi << 16) | (lo << 12) |
            (rs << 8) | rm;
    } else if (kind < 70) {  // LDR/STR/LDRB/STRB
        const bool l = chance(50), b = chance(30), p = chance(70), u = chance(50), w = chance(30), reg = chance(35);
        const bool wb = !p || w;
        unsigned rn = low_reg();
        if (l && !wb && chance(8)) rn = 15;
        const unsigned rd = low_reg();
        if (wb && rd == rn) return reject();
        std::uint32_t off;
        unsigned rm = 0, type = 0, amount = 0;
        if (reg) {
            rm = low_reg();
            if (rm == rn) return reject();
            type = rnd(4);
            amount = type == 0 ? rnd(4) : rnd(32);
            std::uint32_t v = type == 0 ? rnd(256) : (type == 3 ? rnd(256) << 8 : bits32());
            if (type == 3 && amount != 0) amount = 8;  // ROR by 8 of a value shifted up by 8
            if (type == 1 || type == 2) amount = amount < 20 ? 20 + rnd(12) : amount;
            in.presets.push_back({rm, v});
            off = shifted(v, type, amount);
            if (off > 0x2000 && ~off + 1 > 0x2000) {
                in.presets.back().second = rnd(64);
                v = in.presets.back().second;
                type = 0;
                amount = rnd(3);
                off = v << amount;
            }
        } else {
            off = rnd(chance(80) ? 64 : 4096);
        }
        const unsigned size = b ? 1 : 4;
        std::uint32_t addr;
        if (rn == 15) {
            addr = here + 8 + (u ? off : 0u - off);
            if (!in_code(addr, size) || (addr & (size - 1))) return reject();
        } else {
            addr = window_address(size);
            const std::uint32_t base = p ? (u ? addr - off : addr + off) : addr;
            in.presets.push_back({rn, base});
        }
        const std::uint32_t enc_off = reg ? ((amount << 7) | (type << 5) | rm) : off;
        in.bits = c | 0x04000000 | (reg ? 1u << 25 : 0) | (p ? 1u << 24 : 0) | (u ? 1u << 23 : 0) | (b ? 1u << 22 : 0) |
            (w ? 1u << 21 : 0) | (l ? 1u << 20 : 0) | (rn << 16) | (rd << 12) | enc_off;
    } else if (kind < 77) {  // halfword and signed transfers
        const bool l = chance(60), p = chance(70), u = chance(50), imm = chance(60);
        const bool w = p && chance(30);
        const unsigned sh = l ? 1 + rnd(3) : 1;
        const unsigned rn = low_reg(), rd = low_reg();
        if ((!p || w) && rd == rn) return reject();
        const unsigned size = sh == 2 ? 1 : 2;
        std::uint32_t off;
        unsigned rm = 0;
        if (imm) {
            off = rnd(256);
        } else {
            rm = low_reg();
            if (rm == rn) return reject();
            off = rnd(256);
            in.presets.push_back({rm, off});
        }
        const std::uint32_t addr = window_address(size);
        in.presets.push_back({rn, p ? (u ? addr - off : addr + off) : addr});
        const std::uint32_t enc = imm ? (1u << 22) | ((off & 0xF0) << 4) | (off & 0xF) : rm;
        in.bits = c | (p ? 1u << 24 : 0) | (u ? 1u << 23 : 0) | (w ? 1u << 21 : 0) | (l ? 1u << 20 : 0) | (rn << 16) |
            (rd << 12) | 0x90 | (sh << 5) | enc;
    } else if (kind < 86) {  // LDM/STM
        const bool l = chance(50), p = chance(50), u = chance(50), w = chance(50);
        const bool s = has_spsr && !w && !l && chance(15);
        const unsigned rn = low_reg();
        std::uint32_t list = bits32() & 0x7FFF;
        if (chance(50)) list &= bits32();
        if (list == 0) return reject();
        const bool in_list = (list >> rn) & 1;
        if (w && in_list && (l || (list & ((1u << rn) - 1)))) return reject();
        const auto n = static_cast<std::uint32_t>(__builtin_popcount(list));
        const std::uint32_t lowest = (window_address(4) & ~0xFFu) + 0x80;
        std::uint32_t base = u ? (p ? lowest - 4 : lowest) : (p ? lowest + 4 * n : lowest + 4 * n - 4);
        in.presets.push_back({rn, base});
        in.bits = c | 0x08000000 | (p ? 1u << 24 : 0) | (u ? 1u << 23 : 0) | (s ? 1u << 22 : 0) | (w ? 1u << 21 : 0) |
            (l ? 1u << 20 : 0) | (rn << 16) | list;
    } else if (kind < 88) {  // SWP
        const unsigned rn = low_reg(), rd = low_reg(), rm = low_reg();
        if (rn == rd || rn == rm) return reject();
        const bool b = chance(40);
        in.presets.push_back({rn, window_address(b ? 1 : 4)});
        in.bits = c | 0x01000090 | (b ? 1u << 22 : 0) | (rn << 16) | (rd << 12) | rm;
    } else if (kind < 93) {  // B, BL
        const std::uint32_t target = code_address(false);
        const std::uint32_t off = (target - (here + 8)) >> 2;  // within +-16 MiB: fits 24 bits
        in.bits = c | 0x0A000000 | (chance(40) ? 1u << 24 : 0) | (off & 0x00FFFFFF);
    } else if (kind < 95) {  // BX
        const unsigned rm = low_reg();
        const bool to_thumb = chance(50);
        in.presets.push_back({rm, code_address(to_thumb) | (to_thumb ? 1u : 0u)});
        in.bits = c | 0x012FFF10 | rm;
    } else if (kind < 97) {  // MRS
        const bool r = has_spsr && chance(50);
        in.bits = c | 0x010F0000 | (r ? 1u << 22 : 0) | (low_reg() << 12);
    } else {  // MSR
        static constexpr std::uint32_t modes[] = {0x10, 0x11, 0x12, 0x13, 0x17, 0x1B, 0x1F};
        const bool r = has_spsr && chance(40);
        const bool flags = chance(60);
        const bool ctrl = !flags || chance(30);
        std::uint32_t mask = (flags ? 8u : 0u) | (ctrl ? 1u : 0u);
        const std::uint32_t value = (bits32() & 0xF0000000u) | (rnd(4) << 6) | modes[rnd(7)];
        if (chance(50) && !ctrl) {  // immediate form: flags only
            const unsigned rot = 4;  // imm8 ror 8: bits 31..24
            in.bits = c | 0x0320F000 | (r ? 1u << 22 : 0) | (mask << 16) | (rot << 8) | (value >> 24);
        } else {
            const unsigned rm = low_reg();
            in.presets.push_back({rm, value});
            in.bits = c | 0x0120F000 | (r ? 1u << 22 : 0) | (mask << 16) | rm;
        }
    }
    return in;
}

inline Runner::Insn Runner::gen_thumb()
{
    Insn in;
    thumb_at_start_ = true;
    const std::uint32_t here = pc();
    auto lo = [&] { return rnd(8); };
    const unsigned kind = rnd(100);
    if (kind < 8) {  // shift by immediate
        in.bits = (rnd(3) << 11) | (rnd(32) << 6) | (lo() << 3) | lo();
    } else if (kind < 14) {  // add/subtract
        in.bits = 0x1800 | (rnd(4) << 9) | (lo() << 6) | (lo() << 3) | lo();
    } else if (kind < 24) {  // move/compare/add/subtract immediate
        in.bits = 0x2000 | (rnd(4) << 11) | (lo() << 8) | rnd(256);
    } else if (kind < 38) {  // ALU operations
        const unsigned rs = lo();
        if (chance(40)) in.presets.push_back({rs, chance(70) ? rnd(40) : bits32()});
        in.bits = 0x4000 | (rnd(16) << 6) | (rs << 3) | lo();
    } else if (kind < 44) {  // hi-register ADD/CMP/MOV, never writing PC
        const unsigned op = rnd(3);
        unsigned rd = rnd(16), rs = rnd(16);
        if (rd < 8 && rs < 8) rd += 8;
        if (rd == 15 && op != 1) return reject();
        in.bits = 0x4400 | (op << 8) | ((rd & 8) << 4) | ((rs & 8) << 3) | ((rs & 7) << 3) | (rd & 7);
    } else if (kind < 47) {  // BX
        const unsigned rm = rnd(15);
        const bool to_thumb = chance(50);
        in.presets.push_back({rm, code_address(to_thumb) | (to_thumb ? 1u : 0u)});
        in.bits = 0x4700 | (rm << 3);
    } else if (kind < 50) {  // PC-relative load
        const std::uint32_t imm = rnd(256);
        if (!in_code(((here + 4) & ~3u) + imm * 4, 4)) return reject();
        in.bits = 0x4800 | (lo() << 8) | imm;
    } else if (kind < 58) {  // register offset
        const unsigned op = rnd(8), rb = lo(), ro = lo();
        if (rb == ro) return reject();
        static constexpr unsigned sizes[8] = {4, 2, 1, 1, 4, 2, 1, 2};
        const std::uint32_t off = rnd(128) & ~(sizes[op] - 1);
        const std::uint32_t addr = window_address(sizes[op]);
        in.presets.push_back({ro, off});
        in.presets.push_back({rb, addr - off});
        in.bits = 0x5000 | (op << 9) | (ro << 6) | (rb << 3) | lo();
    } else if (kind < 68) {  // immediate offset, word/byte/halfword
        const unsigned form = rnd(3), rb = lo();
        const unsigned size = form == 0 ? 4 : form == 1 ? 1 : 2;
        const std::uint32_t imm = rnd(32);
        in.presets.push_back({rb, window_address(size) - imm * size});
        const std::uint32_t l = rnd(2);
        in.bits = (form == 2 ? 0x8000 : form == 1 ? 0x7000 : 0x6000) | (l << 11) | (imm << 6) | (rb << 3) | lo();
    } else if (kind < 72) {  // SP-relative
        const std::uint32_t imm = rnd(256);
        in.presets.push_back({13, window_address(4) - imm * 4});
        in.bits = 0x9000 | (rnd(2) << 11) | (lo() << 8) | imm;
    } else if (kind < 75) {  // load address
        in.bits = 0xA000 | (rnd(2) << 11) | (lo() << 8) | rnd(256);
    } else if (kind < 77) {  // add offset to SP
        in.bits = 0xB000 | (rnd(2) << 7) | rnd(128);
    } else if (kind < 83) {  // PUSH/POP (no PC)
        const bool pop = chance(50);
        const std::uint32_t list = rnd(256);
        const bool r = !pop && chance(50);
        if (list == 0 && !r) return reject();
        in.presets.push_back({13, (window_address(4) & ~0xFFu) + 0x80});
        in.bits = 0xB400 | (pop ? 0x0800 : 0) | (r ? 0x100 : 0) | list;
    } else if (kind < 89) {  // LDMIA/STMIA
        const bool l = chance(50);
        const unsigned rb = lo();
        const std::uint32_t list = rnd(256);
        if (list == 0) return reject();
        if ((list >> rb) & 1) {
            if (l || (list & ((1u << rb) - 1))) return reject();
        }
        in.presets.push_back({rb, (window_address(4) & ~0xFFu) + 0x80});
        in.bits = 0xC000 | (l ? 0x0800 : 0) | (rb << 8) | list;
    } else if (kind < 94) {  // conditional branch
        const std::int32_t off = static_cast<std::int32_t>(rnd(256)) - 128;
        const std::uint32_t target = here + 4 + static_cast<std::uint32_t>(off * 2);
        if (!in_code(target, 0x100) || target < CODE + 0x100) return reject();
        in.bits = 0xD000 | (rnd(14) << 8) | (static_cast<std::uint32_t>(off) & 0xFF);
    } else if (kind < 97) {  // unconditional branch
        const std::int32_t off = static_cast<std::int32_t>(rnd(2048)) - 1024;
        const std::uint32_t target = here + 4 + static_cast<std::uint32_t>(off * 2);
        if (!in_code(target, 0x100) || target < CODE + 0x100) return reject();
        in.bits = 0xE000 | (static_cast<std::uint32_t>(off) & 0x7FF);
    } else {  // BL pair
        std::uint32_t target = here + 4 + ((rnd(1u << 22) - (1u << 21)) & ~1u);  // within +-4 MiB
        if (!in_code(target, 0x100) || target < CODE + 0x100) return reject();
        const std::uint32_t off = (target - (here + 4)) >> 1;
        const std::uint32_t hi = 0xF000 | ((off >> 11) & 0x7FF), lo_half = 0xF800 | (off & 0x7FF);
        in.bits = hi | (lo_half << 16);
        in.wide = true;
    }
    return in;
}

}  // namespace cpu_diff
