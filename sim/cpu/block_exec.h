// The decoded form of ARM code that blocks.cpp runs and the JIT compiles: an Op per
// instruction with its handler and operand fields, a Block of them, and the handlers.
#pragma once

#include "alu.h"
#include "arm7tdmi.h"
#include "timing.h"

#include <cstdint>
#include <cstring>

namespace sim::cpu {

struct Op;
// A handler takes the cycle count and gives it back with the instruction's own cycles
// added: the count stays in a register of the run loop, not in the core's memory. A
// handler that goes to the core's slow paths hands them the count in `cycles` first.
using OpFn = std::uint64_t (*)(Arm7tdmi&, const Op&, std::uint64_t cyc);
// Set in the count a handler gives back when the run loop must look at the core: a jump,
// a slow path (the host, an abort, the pipeline), an ARM handler.
constexpr std::uint64_t LOOK = std::uint64_t{1} << 63;

struct Op {
    OpFn fn;
    Handler arm;  // the ARM handler, for the forms without one of their own
    std::uint32_t raw;
    std::uint32_t addr;  // the instruction's address
    std::uint32_t imm;  // immediate operand, signed offset or branch target
    std::uint8_t cond, rd, rn, rm;
    std::uint8_t shift, amount;  // shift type and amount of a register operand
    std::uint8_t imm_carry;  // immediate operand: 0, 1 = the shifter's carry, 2 = C kept
    std::uint8_t form;  // which of the handlers below fn is (Form), for the JIT
};

enum Form : std::uint8_t {
    OTHER,
    DP_IMM_FORM,
    DP_REG_FORM,
    SINGLE_FORM,
    LITERAL_FORM,
    MULTIPLE_FORM,
    BRANCH_FORM,
    BX_FORM,
    MRS_FORM,
    MSR_FORM  // MSR CPSR: run by the ARM handler, inline in native code
};

constexpr unsigned MAX_OPS = 32;

struct Block {
    unsigned n = 0;
    std::uint64_t stamp = 0;  // the core's read_only_stamp_ when it last held its words (read-only page)
    // The block that last ran after this one, and its address: a chain that skips the
    // page's block table (a word's block, once made, stays that word's block).
    Block* next = nullptr;
    std::uint32_t next_address = 0;
    // The block's native code (null: none yet, or dropped when the block was decoded
    // anew or the code arena was flushed) and where each instruction's code begins
    // (before the words and Ops: the fields the run loop reads come first).
    const std::uint8_t* code = nullptr;
    std::uint32_t entry[MAX_OPS];
    std::uint32_t raw[MAX_OPS];
    Op ops[MAX_OPS];
    // The memory still holds the words the block was decoded from (a short block: a
    // loop of its own, cheaper than a call to memcmp).
    bool holds(const std::uint8_t* mem) const
    {
        std::uint32_t diff = 0;
        for (unsigned k = 0; k < n; ++k) {
            std::uint32_t w;
            std::memcpy(&w, mem + 4 * k, 4);
            diff |= w ^ raw[k];
        }
        return diff == 0;
    }
};

struct BlockExec {
    // The run loop keeps the instruction's address in its Op: the core learns it only
    // where something may look (the ARM handlers, the host, the pipeline, exceptions).
    static void at(Arm7tdmi& c, const Op& o)
    {
        c.cur_pc_ = o.addr;
        c.pc_ = o.addr + 4;
    }

    // Any other form: the ARM handler on the raw word, with the count in the core.
    static std::uint64_t arm(Arm7tdmi& c, const Op& o, std::uint64_t cyc)
    {
        at(c, o);
        c.cycles = cyc;
        o.arm(c, o.raw);
        return c.cycles | LOOK;
    }

    // The NV condition: not executed, reported.
    [[gnu::cold]] static std::uint64_t nv(Arm7tdmi& c, const Op& o, std::uint64_t cyc)
    {
        at(c, o);
        c.cycles = cyc;
        c.host_.unpredictable("the NV condition (not executed)", c.cur_pc_);
        return c.cycles | LOOK;
    }

    // After a jump while the run stops at jumps: the core as the run loop leaves it, then
    // the jump hook. 0: the run stops; 1: back to the run loop; 2: the next block may run.
    static unsigned jump_hook(Arm7tdmi& c, std::uint64_t cyc)
    {
        c.cycles = cyc;
        c.block_lo_ = c.block_hi_ = 0;
        c.block_reach_ = 12;
        if (!c.jump_hook || c.jump_hook(c.jump_user)) return 0;
        if (c.cycles >= c.limit_ || c.attention_ || !c.pt_[c.pc_ >> PAGE_BITS].read) return 1;
        return 2;
    }

    // Native code for the block (jit.cpp): false where the host has no JIT.
    static bool compile(Arm7tdmi& c, Block& b);

    // The slow paths out of the handlers' way (a handler then needs no frame of its own).
    struct Loaded {
        std::uint64_t cyc;
        std::uint32_t v;
        bool ok;
    };
    [[gnu::noinline, gnu::cold]] static Loaded load_cold(
        Arm7tdmi& c, const Op& o, std::uint32_t a, unsigned size, std::uint64_t cyc)
    {
        at(c, o);
        c.cycles = cyc;
        bool ok = true;
        const std::uint32_t v = c.load_slow(a, size, ok);
        return {c.cycles | LOOK, v, ok};
    }
    [[gnu::noinline, gnu::cold]] static std::uint64_t store_cold(
        Arm7tdmi& c, const Op& o, std::uint32_t a, unsigned size, std::uint32_t v, std::uint64_t cyc)
    {
        at(c, o);
        c.cycles = cyc;
        c.store_slow(a, size, v);
        return c.cycles | LOOK;
    }
    [[gnu::noinline, gnu::cold]] static void pipeline_cold(Arm7tdmi& c, const Op& o, std::uint32_t a, unsigned size)
    {
        at(c, o);
        c.pipeline_store(a, size);
    }

    // load() and store() of the core with the count in `cyc` (no debugging in a block).
    template <unsigned Size>
    static std::uint32_t load(Arm7tdmi& c, const Op& o, std::uint32_t a, std::uint64_t& cyc, bool& ok)
    {
        const Page& p = c.pt_[a >> PAGE_BITS];
        cyc += 1u + p.wait;
        if (p.read && (a & (Size - 1)) == 0) [[likely]] {
            const std::uint8_t* b = p.read + (a & PAGE_MASK);
            if constexpr (Size == 4) {
                std::uint32_t v;
                std::memcpy(&v, b, 4);
                return v;
            } else {
                return *b;
            }
        }
        const Loaded r = load_cold(c, o, a, Size, cyc);
        cyc = r.cyc;
        ok = r.ok;
        return r.v;
    }
    template <unsigned Size>
    static void store(Arm7tdmi& c, const Op& o, std::uint32_t a, std::uint32_t v, std::uint64_t& cyc)
    {
        if (a - c.block_lo_ < c.block_reach_) [[unlikely]] {  // into the block or just past it
            pipeline_cold(c, o, a, Size);
            cyc |= LOOK;
        }
        const Page& p = c.pt_[a >> PAGE_BITS];
        cyc += 1u + p.wait;
        if (p.write && (a & (Size - 1)) == 0) [[likely]] {
            std::uint8_t* b = p.write + (a & PAGE_MASK);
            if constexpr (Size == 4)
                std::memcpy(b, &v, 4);
            else
                *b = static_cast<std::uint8_t>(v);
            return;
        }
        cyc = store_cold(c, o, a, Size, v, cyc);
    }

    template <unsigned OpCode, bool S> static void finish_dp(Arm7tdmi& c, const Op& o, std::uint32_t a, Shifted op2)
    {
        const std::uint32_t b = op2.value, cflag = (c.cpsr_ >> 29) & 1;
        std::uint32_t carry = op2.carry, ov = (c.cpsr_ >> 28) & 1;
        constexpr bool write = OpCode < 8 || OpCode > 11;
        const std::uint32_t res = data_processing_result<OpCode>(a, b, cflag, carry, ov);
        if constexpr (write) c.r_[o.rd] = res;
        if constexpr (S) c.cpsr_ = (c.cpsr_ & 0x0FFFFFFFu) | nz(res) | (carry << 29) | (ov << 28);
    }

    // Data processing with an immediate operand; Rd and Rn are not R15.
    template <unsigned OpCode, bool S> static std::uint64_t dp_imm(Arm7tdmi& c, const Op& o, std::uint64_t cyc)
    {
        const std::uint32_t carry = o.imm_carry == 2 ? (c.cpsr_ >> 29) & 1 : o.imm_carry;
        finish_dp<OpCode, S>(c, o, c.r_[o.rn], {o.imm, carry});
        return cyc;
    }

    // Data processing with a register shifted by an immediate; Rd, Rn, Rm are not R15.
    template <unsigned OpCode, bool S, bool Plain>
    static std::uint64_t dp_reg(Arm7tdmi& c, const Op& o, std::uint64_t cyc)
    {
        const std::uint32_t cflag = (c.cpsr_ >> 29) & 1;
        const Shifted op2 = Plain ? Shifted{c.r_[o.rm], cflag} : shift_imm(c.r_[o.rm], o.shift, o.amount, cflag);
        finish_dp<OpCode, S>(c, o, c.r_[o.rn], op2);
        return cyc;
    }

    // LDR/STR (B) with an immediate or a shifted-register offset; Rn is not R15, nor Rd
    // of a load, nor Rm; a load with write-back does not load its base.
    template <bool Reg, bool P, bool B, bool W, bool L>
    static std::uint64_t single(Arm7tdmi& c, const Op& o, std::uint64_t cyc)
    {
        std::uint32_t off = o.imm;
        if constexpr (Reg) {
            off = shift_imm(c.r_[o.rm], o.shift, o.amount, (c.cpsr_ >> 29) & 1).value;
            if (o.imm_carry) off = 0u - off;  // U clear
        }
        const std::uint32_t base = c.r_[o.rn];
        const std::uint32_t moved = base + off;
        const std::uint32_t addr = P ? moved : base;
        constexpr bool wb = !P || W;
        if constexpr (L) {
            bool ok = true;
            constexpr unsigned size = B ? 1 : 4;
            std::uint32_t v = load<size>(c, o, addr, cyc, ok);
            if constexpr (!B) v = ror(v, (addr & 3) * 8);
            cyc += 1;
            if constexpr (wb) c.r_[o.rn] = moved;
            if (ok) c.r_[o.rd] = v;
        } else {
            const std::uint32_t v = o.rd == 15 ? o.addr + 12 : c.r_[o.rd];
            store<B ? 1 : 4>(c, o, addr, B ? (v & 0xFF) : v, cyc);
            if constexpr (wb) c.r_[o.rn] = moved;
        }
        return cyc;
    }

    // LDR/LDRB of a literal: [PC, #offset] without write-back, Rd not R15 (the address
    // is known when the block is decoded).
    template <bool B> static std::uint64_t literal(Arm7tdmi& c, const Op& o, std::uint64_t cyc)
    {
        bool ok = true;
        constexpr unsigned size = B ? 1 : 4;
        std::uint32_t v = load<size>(c, o, o.imm, cyc, ok);
        if constexpr (!B) v = ror(v, (o.imm & 3) * 8);
        cyc += 1;
        if (ok) c.r_[o.rd] = v;
        return cyc;
    }

    // LDM/STM of a list without R15 (LDM: with it too) whose words lie in one page of
    // host memory (a stack frame, mostly); Rn is not R15. Anything else: the ARM handler.
    template <bool P, bool U, bool W, bool L> static std::uint64_t multiple(Arm7tdmi& c, const Op& o, std::uint64_t cyc)
    {
        const std::uint32_t list = o.imm, span = o.amount * 4u;
        const std::uint32_t base = c.r_[o.rn];
        const std::uint32_t addr = U ? (P ? base + 4 : base) : (P ? base - span : base - span + 4);
        const std::uint32_t wb_value = U ? base + span : base - span;
        const Page& pg = c.pt_[addr >> PAGE_BITS];
        std::uint8_t* const mem = L ? pg.read : pg.write;
        if (!mem || (addr & 3) != 0 || (addr & PAGE_MASK) + span > PAGE_MASK + 1 ||
            (!L && addr < c.block_lo_ + c.block_reach_ && addr + span > c.block_lo_)) [[unlikely]]
            return arm(c, o, cyc);
        std::uint8_t* b = mem + (addr & PAGE_MASK);
        cyc += o.amount * (1u + pg.wait);
        if constexpr (L) {
            if constexpr (W) c.r_[o.rn] = wb_value;  // the loaded value wins for a base in the list
            std::uint32_t v = 0;
            for (std::uint32_t bits = list & 0x7FFF; bits; bits &= bits - 1) {
                std::memcpy(&v, b, 4);
                b += 4;
                c.r_[static_cast<unsigned>(__builtin_ctz(bits))] = v;
            }
            cyc += 1;
            if (list & 0x8000) {
                std::memcpy(&v, b, 4);
                c.pc_ = v & ~3u;
                c.jumped = true;
                const Page& t = c.pt_[c.pc_ >> PAGE_BITS];
                cyc = (cyc + 2u * (1u + t.wait)) | LOOK;
            }
        } else {
            const unsigned lowest = static_cast<unsigned>(__builtin_ctz(list));
            for (std::uint32_t bits = list; bits; bits &= bits - 1) {
                const auto r = static_cast<unsigned>(__builtin_ctz(bits));
                // Write-back happens after the first store: a base stored later is the new one.
                const std::uint32_t v = (W && r == o.rn && r != lowest) ? wb_value : c.r_[r];
                std::memcpy(b, &v, 4);
                b += 4;
            }
            if constexpr (W) c.r_[o.rn] = wb_value;
        }
        return cyc;
    }

    template <bool Link> static std::uint64_t branch(Arm7tdmi& c, const Op& o, std::uint64_t cyc)
    {
        if constexpr (Link) c.r_[14] = o.addr + 4;
        c.pc_ = o.imm;
        c.jumped = true;
        return (cyc + 2u * (1u + c.pt_[o.imm >> PAGE_BITS].wait)) | LOOK;  // the refill, N + S
    }

    // BX Rm, Rm not R15. Into Thumb code the core's own path switches state.
    static std::uint64_t bx(Arm7tdmi& c, const Op& o, std::uint64_t cyc)
    {
        const std::uint32_t v = c.r_[o.rm];
        if (v & 1) [[unlikely]]
            return arm(c, o, cyc);
        c.pc_ = v & ~3u;
        c.jumped = true;
        c.update_attention();
        return (cyc + 2u * (1u + c.pt_[c.pc_ >> PAGE_BITS].wait)) | LOOK;  // the refill, N + S
    }

    // MRS Rd, CPSR; Rd is not R15.
    static std::uint64_t mrs_cpsr(Arm7tdmi& c, const Op& o, std::uint64_t cyc)
    {
        c.r_[o.rd] = c.cpsr_;
        return cyc;
    }

    static Op decode(std::uint32_t i, std::uint32_t address);
};

}  // namespace sim::cpu
