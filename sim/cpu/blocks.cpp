// ARM code as decoded blocks: straight-line runs of instructions, each decoded once into
// a handler with its operand fields. A block ends at an instruction that may write PC (or
// is undefined), at the end of its page, or after MAX_OPS. It keeps the words it was
// decoded from and runs only while the memory still holds them (one comparison of the
// block's words per run), so stores into code, remaps, the loader and DMA need no
// invalidation; a store into the running block past the pipeline ends the block there.
//
// Each instruction keeps the timing, the interrupt sampling and the abort behaviour of
// the one-at-a-time path: its fetch charged as it starts, the run's limit and the
// attention flags (interrupt lines, Thumb state, the pipeline) looked at after it, a data
// abort entered at its end. The run loop keeps the cycle count and the instruction's
// address to itself; only a handler that jumped or went to a slow path (the host, an
// abort, the pipeline, an ARM handler) can have changed what the loop must look at, and
// it says so in the count it gives back (LOOK). Blocks follow one another in the loop
// until something needs the run loop of run.cpp.
//
// The common forms (data processing without PC, loads and stores with an immediate or
// shifted-register offset, LDM/STM within a page, B and BL) have handlers of their own;
// the others run the ARM handler (arm_*.cpp) on the raw word.
#include "arm7tdmi.h"

#include "alu.h"
#include "timing.h"

#include <algorithm>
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
};

constexpr unsigned MAX_OPS = 32;

struct Block {
    unsigned n = 0;
    std::uint64_t stamp = 0;  // the core's code_stamp_ when it last held its words (read-only page)
    // The block that last ran after this one, and its address: a chain that skips the
    // page's block table (a word's block, once made, stays that word's block).
    Block* next = nullptr;
    std::uint32_t next_address = 0;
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

namespace {

template <std::size_t... I> constexpr std::array<OpFn, sizeof...(I)> dp_imm_table(std::index_sequence<I...>)
{
    return {&BlockExec::dp_imm<(I >> 1) & 15, (I & 1) != 0>...};
}
constexpr auto DP_IMM = dp_imm_table(std::make_index_sequence<32>{});

template <std::size_t... I> constexpr std::array<OpFn, sizeof...(I)> dp_reg_table(std::index_sequence<I...>)
{
    return {&BlockExec::dp_reg<(I >> 2) & 15, ((I >> 1) & 1) != 0, (I & 1) != 0>...};
}
constexpr auto DP_REG = dp_reg_table(std::make_index_sequence<64>{});

template <std::size_t... I> constexpr std::array<OpFn, sizeof...(I)> single_table(std::index_sequence<I...>)
{
    // Index: Reg, P, B, W, L.
    return {&BlockExec::single<((I >> 4) & 1) != 0, ((I >> 3) & 1) != 0, ((I >> 2) & 1) != 0, ((I >> 1) & 1) != 0,
        (I & 1) != 0>...};
}
constexpr auto SINGLE = single_table(std::make_index_sequence<32>{});

template <std::size_t... I> constexpr std::array<OpFn, sizeof...(I)> multiple_table(std::index_sequence<I...>)
{
    // Index: P, U, W, L.
    return {&BlockExec::multiple<((I >> 3) & 1) != 0, ((I >> 2) & 1) != 0, ((I >> 1) & 1) != 0, (I & 1) != 0>...};
}
constexpr auto MULTIPLE = multiple_table(std::make_index_sequence<16>{});

}  // namespace

Op BlockExec::decode(std::uint32_t i, std::uint32_t address)
{
    Op o{};
    o.raw = i;
    o.addr = address;
    o.cond = static_cast<std::uint8_t>(i >> 28);
    o.arm = arm_handler(i);
    o.fn = &BlockExec::arm;
    o.rd = static_cast<std::uint8_t>((i >> 12) & 15);
    o.rn = static_cast<std::uint8_t>((i >> 16) & 15);
    o.rm = static_cast<std::uint8_t>(i & 15);
    o.shift = static_cast<std::uint8_t>((i >> 5) & 3);
    o.amount = static_cast<std::uint8_t>((i >> 7) & 31);
    const unsigned cls = (i >> 25) & 7;
    const unsigned opcode = (i >> 21) & 15;
    const bool s = (i >> 20) & 1;
    const bool compare = opcode >= 8 && opcode <= 11;
    const bool no_rn = opcode == 0xD || opcode == 0xF;  // MOV, MVN
    // Data processing: not the PSR transfers, BX, multiplies or halfword transfers.
    const bool dp_space = (cls == 1 || (cls == 0 && (i & 0x90) != 0x90)) && !(compare && !s);
    if (dp_space && o.rd != 15 && (no_rn || o.rn != 15)) {
        if (cls == 1) {
            const unsigned rot = ((i >> 8) & 15) * 2;
            o.imm = ror(i & 0xFF, rot);
            o.imm_carry = rot ? static_cast<std::uint8_t>(o.imm >> 31) : 2;
            o.fn = DP_IMM[(opcode << 1) | (s ? 1 : 0)];
        } else if (!(i & 0x10) && o.rm != 15) {  // a shift by an immediate
            const bool plain = o.shift == 0 && o.amount == 0;
            o.fn = DP_REG[(opcode << 2) | (s ? 2 : 0) | (plain ? 1 : 0)];
        }
        if (no_rn) o.rn = 0;  // not read: any register will do
        return o;
    }
    if ((i & 0x0FFFFFF0) == 0x012FFF10 && o.rm != 15) {
        o.fn = &BlockExec::bx;
        return o;
    }
    if ((i & 0x0FFF0FFF) == 0x010F0000 && o.rd != 15) {
        o.fn = &BlockExec::mrs_cpsr;
        return o;
    }
    if (cls == 2 || (cls == 3 && !(i & 0x10))) {
        const bool reg = cls == 3, p = (i >> 24) & 1, u = (i >> 23) & 1, b = (i >> 22) & 1, w = (i >> 21) & 1,
                   l = (i >> 20) & 1;
        const bool wb = !p || w;
        if (!reg && o.rn == 15 && p && !w && l && o.rd != 15) {
            const std::uint32_t off = i & 0xFFF;
            o.imm = address + 8 + (u ? off : 0u - off);
            o.fn = b ? &BlockExec::literal<true> : &BlockExec::literal<false>;
            return o;
        }
        if (o.rn == 15 || (reg && o.rm == 15) || (l && o.rd == 15) || (l && wb && o.rd == o.rn)) return o;
        if (reg) {
            o.imm_carry = u ? 0 : 1;
        } else {
            o.imm = u ? (i & 0xFFF) : 0u - (i & 0xFFF);
        }
        o.fn = SINGLE[(reg ? 16 : 0) | (p ? 8 : 0) | (b ? 4 : 0) | (w ? 2 : 0) | (l ? 1 : 0)];
        return o;
    }
    if (cls == 4) {
        const bool p = (i >> 24) & 1, u = (i >> 23) & 1, psr = (i >> 22) & 1, w = (i >> 21) & 1, l = (i >> 20) & 1;
        const std::uint32_t list = i & 0xFFFF;
        // Not the S forms, an empty list, R15 as the base or stored, a base with
        // write-back in a loaded list (reported as unpredictable by the ARM handler).
        if (psr || list == 0 || o.rn == 15 || (!l && (list & 0x8000)) || (l && w && ((list >> o.rn) & 1))) return o;
        o.imm = list;
        o.amount = static_cast<std::uint8_t>(register_count(list));
        o.fn = MULTIPLE[(p ? 8 : 0) | (u ? 4 : 0) | (w ? 2 : 0) | (l ? 1 : 0)];
        return o;
    }
    if (cls == 5) {
        const std::uint32_t off = static_cast<std::uint32_t>(static_cast<std::int32_t>(i << 8) >> 6);
        o.imm = (address + 8 + off) & ~3u;
        o.fn = (i & (1u << 24)) ? &BlockExec::branch<true> : &BlockExec::branch<false>;
    }
    return o;
}

// Here, where a Block is a complete type.
Arm7tdmi::Arm7tdmi(Host& host) : host_(host), pages_(PAGES), pt_(pages_.data())
{
    reset();
}

Arm7tdmi::~Arm7tdmi() = default;

Block* Arm7tdmi::build_block(Block*& slot, const Page& p, std::uint32_t address)
{
    if (!slot) {
        blocks_.push_back(std::make_unique<Block>());
        slot = blocks_.back().get();
    }
    fill_block(*slot, p, address);
    return slot;
}

void Arm7tdmi::fill_block(Block& b, const Page& p, std::uint32_t address)
{
    b.n = 0;
    for (std::uint32_t a = address;; a += 4) {
        std::uint32_t raw;
        std::memcpy(&raw, p.read + (a & PAGE_MASK), 4);
        b.raw[b.n] = raw;
        b.ops[b.n] = BlockExec::decode(raw, a);
        ++b.n;
        if (arm_ends_block(raw) || b.n == MAX_OPS || ((a + 4) & PAGE_MASK) == 0) break;
    }
}

bool Arm7tdmi::run_block(bool stop_at_jump)
{
    std::uint64_t cyc = cycles;
    std::uint64_t lim = std::min(limit_, LOOK - 1);
    std::uint64_t n = 0;
    bool stop = false;
    Block* prev = nullptr;
    // Block after block while nothing needs the run loop: the next one starts where
    // this one left PC.
    for (;;) {
        const std::uint32_t a = pc_;
        Page& p = pt_[a >> PAGE_BITS];
        if (!p.read) [[unlikely]]
            break;
        const std::uint32_t off = a & PAGE_MASK;
        Block* b;
        if (prev && prev->next_address == a && prev->next) [[likely]] {
            b = prev->next;
        } else {
            if (!p.blocks) [[unlikely]] {
                block_tables_.push_back(std::make_unique<Block*[]>((PAGE_MASK + 1) / 4));
                p.blocks = block_tables_.back().get();
            }
            Block*& slot = p.blocks[off >> 2];
            if (!slot) build_block(slot, p, a);
            b = slot;
            if (prev) {
                prev->next = b;
                prev->next_address = a;
            }
        }
        const bool read_only = !p.write && !p.logged;
        if ((b->stamp != code_stamp_ || !read_only) && !b->holds(p.read + off)) [[unlikely]]
            fill_block(*b, p, a);
        if (read_only) b->stamp = code_stamp_;
        block_lo_ = a;
        block_hi_ = a + 4 * b->n;
        block_reach_ = 4 * b->n + 8;
        unsigned fetch = 1u + p.wait;
        const std::uint8_t* const read = p.read;
        std::uint64_t stamp = code_stamp_;
        const Op* op = b->ops;
        const Op* const end = op + b->n;
        jumped = false;
        bool more = false;
        for (;;) {
            cyc += fetch;
            const std::uint32_t cond = op->cond;
            if (cond == 0xE || ((COND[cond] >> (cpsr_ >> 28)) & 1)) [[likely]] {
                cyc = op->fn(*this, *op, cyc);
            } else if (cond == 0xF) {
                BlockExec::at(*this, *op);
                cycles = cyc;
                host_.unpredictable("the NV condition (not executed)", cur_pc_);
                cyc = cycles | LOOK;
            }
            // Only a handler that gave LOOK can have changed the limit, the attention
            // flags, an abort or PC: the one comparison covers them all.
            if (cyc >= lim) [[unlikely]] {
                cyc &= ~LOOK;
                lim = std::min(limit_, LOOK - 1);
                if (abort_) {  // from a slow path: the core knows the instruction
                    n += static_cast<std::uint64_t>(op - b->ops) + 1;
                    abort_ = false;
                    cycles = cyc;
                    enter(Exception::DataAbort, cur_pc_ + 8);
                    charge_refill(pc_);
                    cyc = cycles;
                    break;
                }
                if (jumped) {
                    n += static_cast<std::uint64_t>(op - b->ops) + 1;
                    cur_pc_ = op->addr;
                    more = !stop_at_jump && cyc < limit_ && !attention_;
                    break;
                }
                // The host may have remapped the block's page, changed the code in it (as
                // DMA would) or its wait states (the memory controller): the next fetch
                // sees the page as it is now.
                bool changed = false;
                if (code_stamp_ != stamp) [[unlikely]] {
                    stamp = code_stamp_;
                    changed = p.read != read || !b->holds(read + off);
                }
                if (cyc >= limit_ || attention_ || changed) {
                    n += static_cast<std::uint64_t>(op - b->ops) + 1;
                    BlockExec::at(*this, *op);
                    more = changed && cyc < limit_ && !attention_;
                    break;
                }
                fetch = 1u + p.wait;
            }
            if (++op == end) {
                n += b->n;
                BlockExec::at(*this, op[-1]);
                more = true;
                break;
            }
        }
        if (stale_block_) [[unlikely]] {
            stale_block_ = false;
            update_attention();
            more = false;
        }
        if (!more) {
            stop = stop_at_jump && jumped;
            break;
        }
        prev = b;
    }
    cycles = cyc;
    instructions += n;
    block_lo_ = block_hi_ = 0;
    block_reach_ = 12;
    return stop && (!jump_hook || jump_hook(jump_user));
}

}  // namespace sim::cpu
