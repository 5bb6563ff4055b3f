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
// the others run the ARM handler (arm_*.cpp) on the raw word. On x86-64 hosts a block is
// also compiled to native code (jit.cpp) that does the same as this loop, and runs that.
#include "block_exec.h"
#include "jit.h"

#include <algorithm>
#include <cstring>

namespace sim::cpu {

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
            o.form = DP_IMM_FORM;
        } else if (!(i & 0x10) && o.rm != 15) {  // a shift by an immediate
            const bool plain = o.shift == 0 && o.amount == 0;
            o.fn = DP_REG[(opcode << 2) | (s ? 2 : 0) | (plain ? 1 : 0)];
            o.form = DP_REG_FORM;
        }
        if (no_rn) o.rn = 0;  // not read: any register will do
        return o;
    }
    if ((i & 0x0FFFFFF0) == 0x012FFF10 && o.rm != 15) {
        o.fn = &BlockExec::bx;
        o.form = BX_FORM;
        return o;
    }
    if ((i & 0x0FFF0FFF) == 0x010F0000 && o.rd != 15) {
        o.fn = &BlockExec::mrs_cpsr;
        o.form = MRS_FORM;
        return o;
    }
    if ((i & 0x0FF0F000) == 0x0320F000 || ((i & 0x0FF0FFF0) == 0x0120F000 && o.rm != 15)) {
        o.form = MSR_FORM;  // MSR CPSR, #imm or Rm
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
            o.form = LITERAL_FORM;
            return o;
        }
        if (o.rn == 15 || (reg && o.rm == 15) || (l && o.rd == 15) || (l && wb && o.rd == o.rn)) return o;
        if (reg) {
            o.imm_carry = u ? 0 : 1;
        } else {
            o.imm = u ? (i & 0xFFF) : 0u - (i & 0xFFF);
        }
        o.fn = SINGLE[(reg ? 16 : 0) | (p ? 8 : 0) | (b ? 4 : 0) | (w ? 2 : 0) | (l ? 1 : 0)];
        o.form = SINGLE_FORM;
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
        o.form = MULTIPLE_FORM;
        return o;
    }
    if (cls == 5) {
        const std::uint32_t off = static_cast<std::uint32_t>(static_cast<std::int32_t>(i << 8) >> 6);
        o.imm = (address + 8 + off) & ~3u;
        o.fn = (i & (1u << 24)) ? &BlockExec::branch<true> : &BlockExec::branch<false>;
        o.form = BRANCH_FORM;
    }
    return o;
}

// Here, where a Block is a complete type.
Arm7tdmi::Arm7tdmi(Host& host) : host_(host), pages_(PAGES), pt_(pages_.data()), jit_on_(jit_default())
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
    b.code = nullptr;  // decoded anew: compiled anew
    for (std::uint32_t a = address;; a += 4) {
        std::uint32_t raw;
        std::memcpy(&raw, p.read + (a & PAGE_MASK), 4);
        b.raw[b.n] = raw;
        b.ops[b.n] = BlockExec::decode(raw, a);
        ++b.n;
        if (arm_ends_block(raw) || b.n == MAX_OPS || ((a + 4) & PAGE_MASK) == 0) break;
    }
}

// The block holds as the run loop checks it (its words, or the stamp of a read-only page).
bool Arm7tdmi::resumes(Block& b, const Page& p) const
{
    const bool read_only = !p.write && !p.logged;
    return (read_only && b.stamp == read_only_stamp_) || b.holds(p.read + (b.ops[0].addr & PAGE_MASK));
}

bool Arm7tdmi::run_block(bool stop_at_jump)
{
    std::uint64_t cyc = cycles;
    std::uint64_t lim = std::min(limit_, LOOK - 1);
    std::uint64_t n = 0;
    bool stop = false;
    Block* prev = nullptr;
    Block* b = last_block_;
    jit_chain_ = !stop_at_jump;
    // Block after block while nothing needs the run loop: the next one starts where
    // this one left PC.
    for (;;) {
        std::uint32_t a = pc_;
        Page* p = &pt_[a >> PAGE_BITS];
        if (!p->read) [[unlikely]]
            break;
        std::uint32_t off = a & PAGE_MASK;
        unsigned first = 0;  // the instruction it starts at
        if (prev && prev->next_address == a && prev->next) [[likely]] {
            b = prev->next;
        } else if (!prev && last_block_ && a - last_block_->ops[0].addr < 4 * last_block_->n &&
            resumes(*last_block_, *p)) {
            b = last_block_;
            first = (a - b->ops[0].addr) / 4;
            a = b->ops[0].addr;
            off = a & PAGE_MASK;
            n = 0 - std::uint64_t{first};  // the count is kept from the block's start
        } else {
            if (!p->blocks) [[unlikely]] {
                block_tables_.push_back(std::make_unique<Block*[]>((PAGE_MASK + 1) / 4));
                p->blocks = block_tables_.back().get();
            }
            Block*& slot = p->blocks[off >> 2];
            if (!slot) build_block(slot, *p, a);
            b = slot;
            if (prev) {
                prev->next = b;
                prev->next_address = a;
            }
        }
        const bool read_only = !p->write && !p->logged;
        if (!first && (b->stamp != read_only_stamp_ || !read_only) && !b->holds(p->read + off)) [[unlikely]]
            fill_block(*b, *p, a);
        if (read_only) b->stamp = read_only_stamp_;
        block_lo_ = a;
        block_hi_ = a + 4 * b->n;
        block_reach_ = 4 * b->n + 8;
        unsigned fetch = 1u + p->wait;
        const std::uint8_t* read = p->read;
        std::uint64_t stamp = code_stamp_;
        if (jit_on_ && !b->code) BlockExec::compile(*this, *b);
        const Op* op = b->ops + first;
        const Op* end = b->ops + b->n;
        jumped = false;
        bool more = false;
        for (;;) {
            if (b->code) {  // from op on, up to the limit, and on into the blocks after it
                jit_block_ = b;
                jit_stamp_ = stamp;
                instructions += n;  // the code counts the blocks it goes on from
                n = 0;
                const JitOut r = jit_->enter(this, cyc, lim, fetch, b->code + b->entry[op - b->ops]);
                cyc = r.cyc;
                if (r.idx == JIT_STOP || r.idx == JIT_BREAK) {  // after the jump hook
                    cycles = cyc;
                    return r.idx == JIT_STOP;
                }
                if (jit_block_ != b) [[likely]] {  // it went on: the block it is in now
                    b = jit_block_;
                    a = b->ops[0].addr;
                    p = &pt_[a >> PAGE_BITS];
                    off = a & PAGE_MASK;
                    read = p->read;
                    stamp = jit_stamp_;
                    end = b->ops + b->n;
                }
                if (r.idx == JIT_ENTRY) {  // at the start of a block the code did not enter
                    lim = std::min(limit_, LOOK - 1);  // (a jump hook may have lowered it)
                    more = true;
                    break;
                }
                op = b->ops + r.idx;
                if (op == end) {
                    n += b->n;
                    BlockExec::at(*this, op[-1]);
                    more = true;
                    break;
                }
            } else {
                cyc += fetch;
                const std::uint32_t cond = op->cond;
                if (cond == 0xE || ((COND[cond] >> (cpsr_ >> 28)) & 1)) [[likely]] {
                    cyc = op->fn(*this, *op, cyc);
                } else if (cond == 0xF) {
                    cyc = BlockExec::nv(*this, *op, cyc);
                }
                if (cyc < lim) [[likely]] {
                    if (++op == end) {
                        n += b->n;
                        BlockExec::at(*this, op[-1]);
                        more = true;
                        break;
                    }
                    continue;
                }
            }
            // Only a handler that gave LOOK can have changed the limit, the attention
            // flags, an abort or PC: the one comparison covers them all.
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
                changed = p->read != read || !b->holds(read + off);
            }
            if (cyc >= limit_ || attention_ || changed) {
                n += static_cast<std::uint64_t>(op - b->ops) + 1;
                BlockExec::at(*this, *op);
                more = changed && cyc < limit_ && !attention_;
                break;
            }
            fetch = 1u + p->wait;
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
            if (!stop || !jump_hook) break;
            // The hook, with the core as the run loop would show it; when it lets the run go
            // on and the run loop would come back here, the next block runs at once.
            cycles = cyc;
            instructions += n;
            n = 0;
            block_lo_ = block_hi_ = 0;
            block_reach_ = 12;
            if (jump_hook(jump_user)) return true;
            stop = false;
            if (cycles >= limit_ || attention_ || !pt_[pc_ >> PAGE_BITS].read) break;
            lim = std::min(limit_, LOOK - 1);
        }
        prev = b;
    }
    cycles = cyc;
    instructions += n;
    block_lo_ = block_hi_ = 0;
    block_reach_ = 12;
    last_block_ = b;
    return stop && (!jump_hook || jump_hook(jump_user));
}

}  // namespace sim::cpu
