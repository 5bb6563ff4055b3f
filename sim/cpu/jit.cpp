// Native code for decoded ARM blocks on x86-64 hosts. A block's code does what the block
// loop of blocks.cpp does with the block's Ops, instruction by instruction: it charges
// the fetch, checks the condition, runs the instruction, and compares the count (with its
// LOOK bit) with the limit; at or past the limit it leaves with the instruction's index,
// and the block loop looks at the core as it does after a handler. The common forms (data
// processing with an immediate or an immediately shifted register, LDR/STR with an
// immediate offset, literal loads, LDM/STM within a page, B/BL, MRS) are the handler's work
// inline; where their fast path does not apply, and for every other form, the handler is
// called. After a handler that gave LOOK the code goes on only where the loop would (an
// abort, the limit, attention or a changed block send it back to the loop).
//
// At a block's end the code goes on into the block that ran after it last time, when the
// run loop would: that block's prologue checks it as the loop does (its page's memory,
// its words or the stamp of a read-only page) and goes back to the loop when it does not
// hold. A run that stops at jumps calls the jump hook from the code, as the loop would.
//
// In the code: RBX the core, RBP the page table, R12 the count, R13 the limit, R14 the
// fetch cost. The ARM registers and the CPSR stay in the core's memory.
#include "jit.h"

#include "block_exec.h"

#if DRAVELIN_JIT_X64
#include "x64.h"

#include <sys/mman.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>

namespace sim::cpu {

namespace {
constexpr std::size_t DEFAULT_ARENA = std::size_t{8} << 20;
// The most code a block is given: well above what its instructions, their slow paths
// and its prologue take (the scratch buffer is twice as large, checked after each block).
constexpr std::size_t MAX_BLOCK_BYTES = MAX_OPS * 640 + 2048;

}  // namespace

bool jit_default()
{
#if DRAVELIN_JIT_X64
    static const bool on = [] {
        const char* env = std::getenv("DRAVELIN_JIT");
        return !(env && env[0] == '0');
    }();
    return on;
#else
    return false;
#endif
}

#if DRAVELIN_JIT_X64
using namespace x64;

Jit::Jit(std::size_t bytes, const void* pt)
{
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    bytes = std::max(bytes, MAX_BLOCK_BYTES + 64);  // room for the way in and one block at least
    bytes = (bytes + page - 1) / page * page;
    void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return;
    base = static_cast<std::uint8_t*>(m);
    size = bytes;
    scratch.resize(2 * MAX_BLOCK_BYTES);
    // The way in: JitOut enter(core, cyc, lim, fetch, at), and the shared way out.
    Emitter e(base, base);
    for (int r : {RBX, RBP, R12, R13, R14, R15}) e.push(r);
    e.alu_ri(SUB, RSP, 8, true);  // the stack aligned for calls
    e.mov_rr(RBX, RDI, true);
    e.mov_rr(R12, RSI, true);
    e.mov_rr(R13, RDX, true);
    e.mov_rr(R14, RCX, true);
    e.mov_ri64(RBP, reinterpret_cast<std::uint64_t>(pt));
    e.jmp_r(R8);
    exit = e.here();
    e.mov_rr(RAX, R12, true);
    e.alu_ri(ADD, RSP, 8, true);
    for (int r : {R15, R14, R13, R12, RBP, RBX}) e.pop(r);
    e.ret();
    enter = reinterpret_cast<JitEnter>(base);
    start = used = (e.size() + 15) & ~std::size_t{15};
    if (mprotect(base, size, PROT_READ | PROT_EXEC) != 0) {
        munmap(base, size);
        base = nullptr;
    }
}

Jit::~Jit()
{
    if (base) munmap(base, size);
}

bool Jit::write(std::size_t at, const std::uint8_t* bytes, std::size_t n)
{
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t lo = at / page * page, hi = (at + n + page - 1) / page * page;
    if (mprotect(base + lo, hi - lo, PROT_READ | PROT_WRITE) != 0) return false;
    std::memcpy(base + at, bytes, n);
    return mprotect(base + lo, hi - lo, PROT_READ | PROT_EXEC) == 0;
}

namespace {

// Where the core's fields are, from RBX.
struct Fields {
    std::int32_t r, pc, cur_pc, cpsr, lines, jumped, abort, attention, limit, instructions, code_stamp, read_only_stamp,
        block_lo, block_hi, block_reach, jit_block, jit_stamp, jit_chain;
    Mem reg(unsigned n) const { return {RBX, r + 4 * static_cast<std::int32_t>(n)}; }
    Mem at(std::int32_t field) const { return {RBX, field}; }
};

// The page of `address` in the page table, from RBP.
std::int32_t page_of(std::uint32_t address)
{
    return static_cast<std::int32_t>((address >> PAGE_BITS) * sizeof(Page));
}
constexpr std::int32_t PAGE_READ = offsetof(Page, read), PAGE_WRITE = offsetof(Page, write),
                       PAGE_LOGGED = offsetof(Page, logged), PAGE_WAIT = offsetof(Page, wait);
static_assert(sizeof(Page) == 40, "the page index is scaled by 5 * 8");

void call_handler(Emitter& e, const Op& o, OpFn fn)
{
    e.mov_rr(RDI, RBX, true);
    e.mov_ri64(RSI, reinterpret_cast<std::uint64_t>(&o));
    e.mov_rr(RDX, R12, true);
    e.call_abs(reinterpret_cast<std::uint64_t>(fn));
    e.mov_rr(R12, RAX, true);
}

// Code put after the block's straight line: ways out and slow paths.
enum class ColdKind { Leave, Entry, Slow, Look, Hook };
struct Cold {
    std::size_t from;  // the forward jump to it
    ColdKind kind;
    unsigned k;  // the instruction
    std::size_t back = 0;  // Slow: where to go on after the handler
};

class Compiler {
public:
    Compiler(Emitter& e, const Fields& f, Block& b, const Jit& j, const std::uint8_t* read)
        : e_(e), f_(f), b_(b), j_(j), read_(read)
    {
    }

    void block();

private:
    void prologue();
    void chain(bool known, std::uint32_t target, ColdKind miss, unsigned k, bool count);
    void reload_limit();
    void cold();
    bool dp(const Op& o);
    bool single(const Op& o);
    void host_bytes(Mem bytes, Mem wait, bool word, unsigned k, std::int32_t cycles);
    bool literal(const Op& o);
    bool multiple(const Op& o);
    void branch(const Op& o, unsigned k);
    void bx(const Op& o, unsigned k);
    void jump_to(Reg target);
    void msr(const Op& o, unsigned k);
    void leave(Cc cc, unsigned k) { cold_.push_back({e_.jcc_fwd(cc), ColdKind::Leave, k}); }
    void slow(Cc cc, unsigned k) { cold_.push_back({e_.jcc_fwd(cc), ColdKind::Slow, k}); }
    void cond_flag_test(const Op& o, std::size_t& skip);

    Emitter& e_;
    const Fields& f_;
    Block& b_;
    const Jit& j_;
    const std::uint8_t* read_;
    std::vector<Cold> cold_;
    std::vector<std::size_t> recheck_calls_;
    std::size_t slow_at_[MAX_OPS] = {};  // where each instruction's slow path is (0: none yet)
};

void Compiler::prologue()
{
    // Entered from another block's code: check the block as the run loop does before it
    // runs one (its page's memory; its words, or the stamp of a read-only page) and set
    // up what the loop sets up. A block that does not hold: back to the run loop.
    const std::uint32_t a = b_.ops[0].addr;
    const std::int32_t pg = page_of(a);
    std::vector<std::size_t> bail;
    e_.mov_rm(RAX, {RBP, pg + PAGE_READ}, true);
    e_.mov_ri64(RCX, reinterpret_cast<std::uint64_t>(read_));
    e_.alu_rr(CMP, RAX, RCX, true);
    bail.push_back(e_.jcc_fwd(NE));
    e_.mov_rm(RCX, {RBP, pg + PAGE_WRITE}, true);
    e_.alu_rm(OR, RCX, {RBP, pg + PAGE_LOGGED}, true);
    const std::size_t writable = e_.jcc_fwd(NE);
    // A read-only page: the words need comparing only when the stamp moved; then the
    // block keeps the new stamp.
    e_.mov_rm(RCX, f_.at(f_.read_only_stamp), true);
    e_.mov_ri64(RDX, reinterpret_cast<std::uint64_t>(&b_));
    const Mem stamp{RDX, static_cast<std::int32_t>(offsetof(Block, stamp))};
    e_.alu_rm(CMP, RCX, stamp, true);
    const std::size_t same = e_.jcc_fwd(E);
    for (unsigned k = 0; k < b_.n; ++k) {
        e_.alu_mi(CMP, {RAX, static_cast<std::int32_t>((a & PAGE_MASK) + 4 * k)}, b_.raw[k]);
        bail.push_back(e_.jcc_fwd(NE));
    }
    e_.mov_mr(stamp, RCX, true);
    e_.bind(same);
    const std::size_t checked = e_.jmp_fwd();
    e_.bind(writable);
    for (unsigned k = 0; k < b_.n; ++k) {
        e_.alu_mi(CMP, {RAX, static_cast<std::int32_t>((a & PAGE_MASK) + 4 * k)}, b_.raw[k]);
        bail.push_back(e_.jcc_fwd(NE));
    }
    e_.bind(checked);
    e_.mov_rm(RCX, f_.at(f_.code_stamp), true);
    e_.mov_mr(f_.at(f_.jit_stamp), RCX, true);
    e_.mov_ri64(RDX, reinterpret_cast<std::uint64_t>(&b_));
    e_.mov_mr(f_.at(f_.jit_block), RDX, true);
    e_.mov_mi(f_.at(f_.block_lo), a);
    e_.mov_mi(f_.at(f_.block_hi), a + 4 * b_.n);
    e_.mov_mi(f_.at(f_.block_reach), 4 * b_.n + 8);
    e_.mov_mi8(f_.at(f_.jumped), 0);
    e_.movzx_rm8(R14, {RBP, pg + PAGE_WAIT});
    e_.alu_ri(ADD, R14, 1, true);
    const std::size_t go = e_.jmp_fwd();
    for (std::size_t at : bail) e_.bind(at);
    e_.mov_ri(RDX, 0);  // JIT_ENTRY: all ones
    e_.alu_ri(SUB, RDX, 1, true);
    e_.jmp(j_.exit);
    e_.bind(go);
}

// On into the block that ran after this one last time, if it starts at `target` (or at
// PC, without `known`) and has code; else to the cold code `miss` for instruction k.
// `count`: the block's instructions are added to the count first.
void Compiler::chain(bool known, std::uint32_t target, ColdKind miss, unsigned k, bool count)
{
    e_.mov_ri64(RDX, reinterpret_cast<std::uint64_t>(&b_));
    const Mem next_address{RDX, static_cast<std::int32_t>(offsetof(Block, next_address))};
    if (known) {
        e_.alu_mi(CMP, next_address, target);
    } else {
        e_.mov_rm(RAX, f_.at(f_.pc));
        e_.alu_rm(CMP, RAX, next_address);
    }
    cold_.push_back({e_.jcc_fwd(NE), miss, k});
    e_.mov_rm(RCX, {RDX, static_cast<std::int32_t>(offsetof(Block, next))}, true);
    e_.test_rr(RCX, RCX, true);
    cold_.push_back({e_.jcc_fwd(E), miss, k});
    e_.mov_rm(RAX, {RCX, static_cast<std::int32_t>(offsetof(Block, code))}, true);
    e_.test_rr(RAX, RAX, true);
    cold_.push_back({e_.jcc_fwd(E), miss, k});
    if (count) e_.alu_mi(ADD, f_.at(f_.instructions), b_.n, true);
    e_.jmp_r(RAX);
}

// R13 = the limit as the run loop takes it after a handler: min(limit_, LOOK - 1).
void Compiler::reload_limit()
{
    e_.mov_rm(R13, f_.at(f_.limit), true);
    e_.mov_ri64(RAX, LOOK - 1);
    e_.alu_rr(CMP, R13, RAX, true);
    e_.cmov(A, R13, RAX, true);
}

void Compiler::cond_flag_test(const Op& o, std::size_t& skip)
{
    static constexpr std::uint32_t FLAG_OF[8] = {FLAG_Z, FLAG_Z, FLAG_C, FLAG_C, FLAG_N, FLAG_N, FLAG_V, FLAG_V};
    if (o.cond < 8) {  // one flag: set (even conditions) or clear (odd) passes
        e_.test_mi(f_.at(f_.cpsr), FLAG_OF[o.cond]);
        skip = e_.jcc_fwd((o.cond & 1) ? NE : E);
    } else {
        e_.mov_rm(RAX, f_.at(f_.cpsr));
        e_.shift_ri(SHR, RAX, 28);
        e_.mov_ri(RCX, COND[o.cond]);
        e_.bt_rr(RCX, RAX);
        skip = e_.jcc_fwd(AE);
    }
}

void Compiler::block()
{
    prologue();
    const Op& last = b_.ops[b_.n - 1];
    for (unsigned k = 0; k < b_.n; ++k) {
        const Op& o = b_.ops[k];
        b_.entry[k] = static_cast<std::uint32_t>(e_.size());
        e_.alu_rr(ADD, R12, R14, true);  // the fetch
        const std::size_t first_cold = cold_.size();
        std::size_t skip = 0;
        const bool conditional = o.cond < 0xE;
        bool called = false, looks = false;
        if (o.cond == 0xF) {
            call_handler(e_, o, &BlockExec::nv);
            called = true;
        } else {
            if (conditional) cond_flag_test(o, skip);
            bool done = false;
            switch (o.form) {
            case DP_IMM_FORM:
            case DP_REG_FORM: done = dp(o); break;
            case SINGLE_FORM: done = single(o); break;
            case LITERAL_FORM: done = literal(o); break;
            case MULTIPLE_FORM:
                done = multiple(o);
                looks = done && (o.imm & 0x8000);  // LDM with PC: a jump
                break;
            case BRANCH_FORM:
                branch(o, k);
                done = true;
                break;
            case BX_FORM:
                bx(o, k);
                done = true;
                break;
            case MSR_FORM:
                msr(o, k);
                done = true;
                break;
            case MRS_FORM:
                e_.mov_rm(RAX, f_.at(f_.cpsr));
                e_.mov_mr(f_.reg(o.rd), RAX);
                done = true;
                break;
            default: break;
            }
            if (!done) {
                call_handler(e_, o, o.fn);
                called = true;
            }
        }
        if (conditional) e_.bind(skip);
        const std::size_t back = e_.size();
        for (std::size_t c = first_cold; c < cold_.size(); ++c)
            if (cold_[c].kind == ColdKind::Slow) cold_[c].back = back;
        e_.alu_rr(CMP, R12, R13, true);
        if ((called || looks) && k + 1 == b_.n)
            cold_.push_back({e_.jcc_fwd(AE), ColdKind::Look, k});
        else
            leave(AE, k);
    }
    // Past the end: on to the next instruction's block.
    e_.mov_mi(f_.at(f_.pc), last.addr + 4);
    e_.mov_mi(f_.at(f_.cur_pc), last.addr);
    chain(true, last.addr + 4, ColdKind::Leave, b_.n, true);
    cold();
}

void Compiler::cold()
{
    for (std::size_t c = 0; c < cold_.size(); ++c) {  // (a Look adds Leaves as it goes)
        const Cold w = cold_[c];
        e_.bind(w.from);
        const Op& o = b_.ops[w.k];
        switch (w.kind) {
        case ColdKind::Leave:
            e_.mov_ri(RDX, w.k);
            e_.jmp(j_.exit);
            break;
        case ColdKind::Entry:
            e_.mov_ri64(RDX, JIT_ENTRY);
            e_.jmp(j_.exit);
            break;
        case ColdKind::Slow: {
            if (slow_at_[w.k]) {  // the instruction's slow path is there already
                e_.bind_to(w.from, slow_at_[w.k]);
                break;
            }
            slow_at_[w.k] = e_.size();
            call_handler(e_, o, o.fn);
            // What the run loop does after a handler that gave LOOK, where it goes on with
            // the block: anything else (an abort, a jump, the limit, attention, a changed
            // block) goes back to the loop, which looks again.
            e_.bt_ri(R12, 63, true);
            e_.jcc(AE, e_.addr(w.back));
            e_.btr_ri(R12, 63, true);
            reload_limit();
            e_.cmp_m8i(f_.at(f_.abort), 0);
            leave(NE, w.k);
            e_.cmp_m8i(f_.at(f_.jumped), 0);
            leave(NE, w.k);
            e_.mov_rm(RAX, f_.at(f_.code_stamp), true);
            e_.alu_rm(CMP, RAX, f_.at(f_.jit_stamp), true);
            const std::size_t same = e_.jcc_fwd(E);
            e_.mov_mr(f_.at(f_.jit_stamp), RAX, true);
            recheck_calls_.push_back(e_.call_fwd());
            leave(NE, w.k);
            e_.bind(same);
            e_.alu_rr(CMP, R12, R13, true);
            leave(AE, w.k);
            e_.alu_mi(CMP, f_.at(f_.attention), 0);
            leave(NE, w.k);
            e_.movzx_rm8(R14, {RBP, page_of(b_.ops[0].addr) + PAGE_WAIT});
            e_.alu_ri(ADD, R14, 1, true);
            e_.jmp(e_.addr(w.back));
            break;
        }
        case ColdKind::Look: {
            // A handler at the block's end gave LOOK: what the run loop does after a jump,
            // and on into the next block when the loop would go on.
            e_.btr_ri(R12, 63, true);
            reload_limit();
            e_.cmp_m8i(f_.at(f_.abort), 0);
            leave(NE, w.k);
            e_.cmp_m8i(f_.at(f_.jumped), 0);
            leave(E, w.k);
            e_.alu_rr(CMP, R12, R13, true);
            leave(AE, w.k);
            e_.alu_mi(CMP, f_.at(f_.attention), 0);
            leave(NE, w.k);
            e_.mov_mi(f_.at(f_.cur_pc), o.addr);
            e_.cmp_m8i(f_.at(f_.jit_chain), 0);
            cold_.push_back({e_.jcc_fwd(E), ColdKind::Hook, w.k});
            chain(false, 0, ColdKind::Leave, w.k, true);
            break;
        }
        case ColdKind::Hook: {
            // A jump while the run stops at jumps: the jump hook, as the run loop would call
            // it; when the run goes on, on into the block at PC.
            e_.mov_mi(f_.at(f_.cur_pc), o.addr);
            e_.alu_mi(ADD, f_.at(f_.instructions), b_.n, true);
            e_.mov_rr(RDI, RBX, true);
            e_.mov_rr(RSI, R12, true);
            e_.call_abs(reinterpret_cast<std::uint64_t>(&BlockExec::jump_hook));
            e_.alu_ri(CMP, RAX, 2);
            const std::size_t go = e_.jcc_fwd(E);
            e_.mov_rr(RDX, RAX);
            e_.mov_ri64(RCX, JIT_STOP);
            e_.alu_rr(ADD, RDX, RCX, true);
            e_.jmp(j_.exit);
            e_.bind(go);
            reload_limit();
            chain(false, 0, ColdKind::Entry, w.k, false);  // (the block is counted)
            break;
        }
        }
    }
    if (recheck_calls_.empty()) return;
    // The block still holds (its page's memory, its words): ZF set.
    for (std::size_t at : recheck_calls_) e_.bind(at);
    const std::uint32_t a = b_.ops[0].addr;
    std::vector<std::size_t> differ;
    e_.mov_rm(RAX, {RBP, page_of(a) + PAGE_READ}, true);
    e_.mov_ri64(RCX, reinterpret_cast<std::uint64_t>(read_));
    e_.alu_rr(CMP, RAX, RCX, true);
    differ.push_back(e_.jcc_fwd(NE));
    for (unsigned k = 0; k < b_.n; ++k) {
        e_.alu_mi(CMP, {RAX, static_cast<std::int32_t>((a & PAGE_MASK) + 4 * k)}, b_.raw[k]);
        differ.push_back(e_.jcc_fwd(NE));
    }
    for (std::size_t at : differ) e_.bind(at);
    e_.ret();
}

// B / BL: the link, PC, the refill; on into the target's block when the loop would go on.
void Compiler::branch(const Op& o, unsigned k)
{
    if (o.raw & (1u << 24)) e_.mov_mi(f_.reg(14), o.addr + 4);
    e_.mov_mi(f_.at(f_.pc), o.imm);
    e_.mov_mi8(f_.at(f_.jumped), 1);
    e_.movzx_rm8(RAX, {RBP, page_of(o.imm) + PAGE_WAIT});
    e_.lea(R12, {R12, 2, RAX, 1});
    e_.alu_rr(CMP, R12, R13, true);
    leave(AE, k);
    e_.mov_mi(f_.at(f_.cur_pc), o.addr);
    e_.cmp_m8i(f_.at(f_.jit_chain), 0);
    cold_.push_back({e_.jcc_fwd(E), ColdKind::Hook, k});
    chain(true, o.imm, ColdKind::Leave, k, true);
}

// PC = the word address in `target`, a jump, and the refill charged at the wait states of
// its page (N + S); `target` and R10 are used up.
void Compiler::jump_to(Reg target)
{
    e_.alu_ri(AND, target, ~3u);
    e_.mov_mr(f_.at(f_.pc), target);
    e_.mov_mi8(f_.at(f_.jumped), 1);
    e_.shift_ri(SHR, target, PAGE_BITS);
    e_.lea(target, {target, 0, target, 2}, true);
    e_.movzx_rm8(R10, {RBP, PAGE_WAIT, target, 3});
    e_.lea(R12, {R12, 2, R10, 1});
}

// BX Rm into ARM code: PC, the refill, and on as after B; into Thumb code the handler.
void Compiler::bx(const Op& o, unsigned k)
{
    e_.mov_rm(RAX, f_.reg(o.rm));
    e_.test_ri(RAX, 1);
    slow(NE, k);
    jump_to(RAX);
    e_.alu_rr(CMP, R12, R13, true);
    leave(AE, k);
    e_.mov_mi(f_.at(f_.cur_pc), o.addr);
    e_.cmp_m8i(f_.at(f_.jit_chain), 0);
    cold_.push_back({e_.jcc_fwd(E), ColdKind::Hook, k});
    chain(false, 0, ColdKind::Leave, k, true);
}

// MSR CPSR that keeps the mode and the T bit: the new CPSR, and the interrupt lines
// looked at against its masks (pending: back to the loop after it). A change of mode or
// T, a control field written in User mode: the handler.
void Compiler::msr(const Op& o, unsigned k)
{
    std::uint32_t mask = 0;
    for (unsigned f = 0; f < 4; ++f)
        if ((o.raw >> (16 + f)) & 1) mask |= 0xFFu << (8 * f);
    if (o.raw & (1u << 25))
        e_.mov_ri(RCX, ror(o.raw & 0xFF, ((o.raw >> 8) & 15) * 2));
    else
        e_.mov_rm(RCX, f_.reg(o.rm));
    e_.mov_rm(RAX, f_.at(f_.cpsr));
    if (mask & 0x00FFFFFF) {  // not the flags alone: User mode keeps the rest
        e_.mov_rr(RDX, RAX);
        e_.alu_ri(AND, RDX, 0x1F);
        e_.alu_ri(CMP, RDX, 0x10);
        slow(E, k);
    }
    e_.mov_rr(RDX, RAX);
    e_.alu_ri(AND, RDX, ~mask);
    e_.alu_ri(AND, RCX, mask);
    e_.alu_rr(OR, RDX, RCX);  // the new CPSR
    e_.mov_rr(RCX, RDX);
    e_.alu_rr(XOR, RCX, RAX);
    e_.test_ri(RCX, 0x3F);  // the mode or T
    slow(NE, k);
    e_.mov_mr(f_.at(f_.cpsr), RDX);
    if (!(mask & 0xFF)) return;
    // The attention flags with the new I and F (T is as it was).
    e_.not_r(RDX);
    e_.alu_rm(AND, RDX, f_.at(f_.lines));
    e_.mov_rm(RCX, f_.at(f_.attention));
    e_.alu_ri(AND, RCX, ~(FLAG_I | FLAG_F));
    e_.alu_rr(OR, RCX, RDX);
    e_.mov_mr(f_.at(f_.attention), RCX);
    e_.test_rr(RCX, RCX);
    leave(NE, k);
}

// Data processing, the operand in ECX, Rn in EAX; the flags as alu.h makes them.
bool Compiler::dp(const Op& o)
{
    const unsigned opcode = (o.raw >> 21) & 15;
    const bool s = (o.raw >> 20) & 1;
    const bool compare = opcode >= 8 && opcode <= 11;
    const bool arith = (opcode >= 2 && opcode <= 7) || opcode == 10 || opcode == 11;
    const bool no_rn = opcode == 0xD || opcode == 0xF;
    bool shifter_carry = false;  // in R10
    std::uint32_t keep = 0x3FFFFFFF;  // the CPSR bits a logical S form keeps
    if (o.form == DP_IMM_FORM) {
        e_.mov_ri(RCX, o.imm);
        if (o.imm_carry != 2) keep = 0x1FFFFFFF;
    } else {
        const bool plain = o.shift == 0 && o.amount == 0;
        if (o.shift == 3 && o.amount == 0) return false;  // RRX: the handler
        const bool need = s && !arith && !plain;
        if (need) e_.alu_rr(XOR, R10, R10);
        e_.mov_rm(RCX, f_.reg(o.rm));
        switch (o.shift) {
        case 0:
            if (!plain) e_.shift_ri(SHL, RCX, o.amount);
            break;
        case 1:
            if (o.amount) {
                e_.shift_ri(SHR, RCX, o.amount);
            } else {  // LSR #32
                e_.shift_ri(SHL, RCX, 1);  // C: bit 31
                e_.mov_ri(RCX, 0);
            }
            break;
        case 2:
            if (o.amount) {
                e_.shift_ri(SAR, RCX, o.amount);
            } else {  // ASR #32
                e_.shift_ri(SAR, RCX, 31);
                e_.bt_ri(RCX, 0);
            }
            break;
        default: e_.shift_ri(ROR, RCX, o.amount); break;
        }
        if (need) {
            e_.setcc(B, R10);
            shifter_carry = true;
            keep = 0x1FFFFFFF;
        }
    }
    if (!no_rn) e_.mov_rm(RAX, f_.reg(o.rn));
    if (s) {
        e_.alu_rr(XOR, R8, R8);
        e_.alu_rr(XOR, R9, R9);
        if (arith) {
            e_.alu_rr(XOR, R10, R10);
            e_.alu_rr(XOR, R11, R11);
        }
    }
    if (opcode >= 5 && opcode <= 7) {
        e_.bt_mi(f_.at(f_.cpsr), 29);
        if (opcode != 5) e_.cmc();  // x86 subtracts the borrow, ARM adds the carry
    }
    switch (opcode) {
    case 0x0:
    case 0x8: e_.alu_rr(AND, RAX, RCX); break;
    case 0x1:
    case 0x9: e_.alu_rr(XOR, RAX, RCX); break;
    case 0x2:
    case 0xA: e_.alu_rr(SUB, RAX, RCX); break;
    case 0x3:
        e_.alu_rr(SUB, RCX, RAX);
        e_.mov_rr(RAX, RCX);
        break;
    case 0x4:
    case 0xB: e_.alu_rr(ADD, RAX, RCX); break;
    case 0x5: e_.alu_rr(ADC, RAX, RCX); break;
    case 0x6: e_.alu_rr(SBB, RAX, RCX); break;
    case 0x7:
        e_.alu_rr(SBB, RCX, RAX);
        e_.mov_rr(RAX, RCX);
        break;
    case 0xC: e_.alu_rr(OR, RAX, RCX); break;
    case 0xD: e_.mov_rr(RAX, RCX); break;
    case 0xE:
        e_.not_r(RCX);
        e_.alu_rr(AND, RAX, RCX);
        break;
    default:
        e_.mov_rr(RAX, RCX);
        e_.not_r(RAX);
        break;
    }
    if (s) {
        std::uint32_t mask;
        if (arith) {
            const bool sub = opcode == 2 || opcode == 3 || opcode == 6 || opcode == 7 || opcode == 10;
            e_.setcc(S, R8);
            e_.setcc(E, R9);
            e_.setcc(sub ? AE : B, R10);  // ARM's carry of a subtraction: no borrow
            e_.setcc(O, R11);
            e_.lea(R8, {R9, 0, R8, 1}, false);
            e_.lea(R8, {R10, 0, R8, 1}, false);
            e_.lea(R8, {R11, 0, R8, 1}, false);
            e_.shift_ri(SHL, R8, 28);
            mask = 0x0FFFFFFF;
        } else {
            e_.test_rr(RAX, RAX);
            e_.setcc(S, R8);
            e_.setcc(E, R9);
            e_.lea(R8, {R9, 0, R8, 1}, false);
            e_.shift_ri(SHL, R8, 30);
            if (shifter_carry) {
                e_.shift_ri(SHL, R10, 29);
                e_.alu_rr(OR, R8, R10);
            } else if (o.form == DP_IMM_FORM && o.imm_carry == 1) {
                e_.alu_ri(OR, R8, FLAG_C);
            }
            mask = keep;
        }
        e_.mov_rm(RDX, f_.at(f_.cpsr));
        e_.alu_ri(AND, RDX, mask);
        e_.alu_rr(OR, RDX, R8);
        e_.mov_mr(f_.at(f_.cpsr), RDX);
    }
    if (!compare) e_.mov_mr(f_.reg(o.rd), RAX);
    return true;
}

// The host bytes of the access at EDX (page in R8): R9 = the page's bytes and EDX the
// offset in it, the cycles charged; no host bytes, or a misaligned word: the handler.
void Compiler::host_bytes(Mem bytes, Mem wait, bool word, unsigned k, std::int32_t cycles)
{
    e_.mov_rm(R9, bytes, true);
    e_.test_rr(R9, R9, true);
    slow(E, k);
    if (word) {
        e_.test_ri(RDX, 3);
        slow(NE, k);
    }
    e_.movzx_rm8(R10, wait);
    e_.lea(R12, {R12, cycles, R10, 0});
    e_.alu_ri(AND, RDX, PAGE_MASK);
}

// LDR/STR (B) with an immediate offset: the page's host memory, else the handler.
bool Compiler::single(const Op& o)
{
    const bool reg = (o.raw >> 25) & 1, p = (o.raw >> 24) & 1, byte = (o.raw >> 22) & 1, w = (o.raw >> 21) & 1,
               l = (o.raw >> 20) & 1;
    if (reg) return false;
    const bool wb = !p || w;
    const unsigned k = static_cast<unsigned>(&o - b_.ops);
    e_.mov_rm(RAX, f_.reg(o.rn));
    e_.lea(RCX, {RAX, static_cast<std::int32_t>(o.imm)}, false);  // the moved base
    e_.mov_rr(RDX, p ? RCX : RAX);  // the address
    e_.mov_rr(R8, RDX);
    e_.shift_ri(SHR, R8, PAGE_BITS);
    e_.lea(R8, {R8, 0, R8, 2}, true);  // the page: R8 * 40 = (R8 * 5) * 8
    const Mem read{RBP, PAGE_READ, R8, 3}, write{RBP, PAGE_WRITE, R8, 3}, wait{RBP, PAGE_WAIT, R8, 3};
    if (l) {
        host_bytes(read, wait, !byte, k, 2);  // the data cycle and the internal one
        if (byte)
            e_.movzx_rm8(R11, {R9, 0, RDX, 0});
        else
            e_.mov_rm(R11, {R9, 0, RDX, 0});
        if (wb) e_.mov_mr(f_.reg(o.rn), RCX);
        e_.mov_mr(f_.reg(o.rd), R11);
    } else {
        // Into the running block or the words just past it: the handler sees to the pipeline.
        e_.lea(R10, {RDX, static_cast<std::int32_t>(0u - b_.ops[0].addr)}, false);
        e_.alu_ri(CMP, R10, 4 * b_.n + 8);
        slow(B, k);
        host_bytes(write, wait, !byte, k, 1);
        if (o.rd == 15)
            e_.mov_ri(R11, o.addr + 12);
        else
            e_.mov_rm(R11, f_.reg(o.rd));
        if (byte)
            e_.mov_m8r({R9, 0, RDX, 0}, R11);
        else
            e_.mov_mr({R9, 0, RDX, 0}, R11);
        if (wb) e_.mov_mr(f_.reg(o.rn), RCX);
    }
    return true;
}

// LDM/STM within one page of host memory (the handler's conditions); else the handler.
bool Compiler::multiple(const Op& o)
{
    const bool p = (o.raw >> 24) & 1, u = (o.raw >> 23) & 1, w = (o.raw >> 21) & 1, l = (o.raw >> 20) & 1;
    const std::uint32_t list = o.imm, span = o.amount * 4u;
    const unsigned k = static_cast<unsigned>(&o - b_.ops);
    const std::uint32_t start = u ? (p ? 4u : 0u) : (p ? 0u - span : 0u - span + 4);
    const std::uint32_t wb = u ? span : 0u - span;
    e_.mov_rm(RAX, f_.reg(o.rn));
    e_.lea(RDX, {RAX, static_cast<std::int32_t>(start)}, false);  // the first word's address
    e_.mov_rr(R8, RDX);
    e_.shift_ri(SHR, R8, PAGE_BITS);
    e_.lea(R8, {R8, 0, R8, 2}, true);
    e_.mov_rm(R9, {RBP, l ? PAGE_READ : PAGE_WRITE, R8, 3}, true);
    e_.test_rr(R9, R9, true);
    slow(E, k);
    e_.test_ri(RDX, 3);
    slow(NE, k);
    e_.mov_rr(RCX, RDX);
    e_.alu_ri(AND, RCX, PAGE_MASK);
    e_.alu_ri(ADD, RCX, span);
    e_.alu_ri(CMP, RCX, PAGE_MASK + 1);
    slow(A, k);  // past the page
    if (!l) {  // over the running block or the words just past it: the handler
        const std::uint32_t lo = b_.ops[0].addr, reach = 4 * b_.n + 8;
        e_.alu_ri(CMP, RDX, lo + reach);
        const std::size_t below = e_.jcc_fwd(AE);
        e_.lea(RCX, {RDX, static_cast<std::int32_t>(span)}, false);
        e_.alu_ri(CMP, RCX, lo);
        slow(A, k);
        e_.bind(below);
    }
    e_.movzx_rm8(R10, {RBP, PAGE_WAIT, R8, 3});
    e_.alu_ri(ADD, R10, 1);
    e_.imul_rri(R10, R10, static_cast<std::int8_t>(o.amount));
    e_.alu_rr(ADD, R12, R10, true);
    e_.alu_ri(AND, RDX, PAGE_MASK);
    e_.alu_rr(ADD, R9, RDX, true);  // the words
    std::int32_t at = 0;
    if (l) {
        if (w) {
            e_.lea(RCX, {RAX, static_cast<std::int32_t>(wb)}, false);
            e_.mov_mr(f_.reg(o.rn), RCX);
        }
        for (unsigned r = 0; r < 15; ++r) {
            if (!((list >> r) & 1)) continue;
            e_.mov_rm(RCX, {R9, at});
            e_.mov_mr(f_.reg(r), RCX);
            at += 4;
        }
        e_.alu_ri(ADD, R12, 1, true);
        if (list & 0x8000) {  // PC: the refill at the new one, and LOOK
            e_.mov_rm(RCX, {R9, at});
            jump_to(RCX);
            e_.bts_ri(R12, 63, true);
        }
    } else {
        const unsigned lowest = static_cast<unsigned>(__builtin_ctz(list));
        for (unsigned r = 0; r < 16; ++r) {
            if (!((list >> r) & 1)) continue;
            if (w && r == o.rn && r != lowest)  // written back after the first store
                e_.lea(RCX, {RAX, static_cast<std::int32_t>(wb)}, false);
            else
                e_.mov_rm(RCX, f_.reg(r));
            e_.mov_mr({R9, at}, RCX);
            at += 4;
        }
        if (w) {
            e_.lea(RCX, {RAX, static_cast<std::int32_t>(wb)}, false);
            e_.mov_mr(f_.reg(o.rn), RCX);
        }
    }
    return true;
}

// LDR/LDRB of a literal: the address is known.
bool Compiler::literal(const Op& o)
{
    const bool byte = (o.raw >> 22) & 1;
    if (!byte && (o.imm & 3)) return false;  // misaligned: the handler rotates
    const unsigned k = static_cast<unsigned>(&o - b_.ops);
    const std::int32_t pg = page_of(o.imm);
    e_.mov_rm(R9, {RBP, pg + PAGE_READ}, true);
    e_.test_rr(R9, R9, true);
    slow(E, k);
    e_.movzx_rm8(R10, {RBP, pg + PAGE_WAIT});
    e_.lea(R12, {R12, 2, R10, 0});
    const Mem at{R9, static_cast<std::int32_t>(o.imm & PAGE_MASK)};
    if (byte)
        e_.movzx_rm8(RAX, at);
    else
        e_.mov_rm(RAX, at);
    e_.mov_mr(f_.reg(o.rd), RAX);
    return true;
}

}  // namespace

bool BlockExec::compile(Arm7tdmi& c, Block& b)
{
    if (!c.jit_) c.jit_ = std::make_unique<Jit>(c.jit_bytes_ ? c.jit_bytes_ : DEFAULT_ARENA, c.pt_);
    Jit& j = *c.jit_;
    if (!j.base || j.size - j.start < MAX_BLOCK_BYTES) return false;
    if (j.size - j.used < MAX_BLOCK_BYTES) {  // full: every block's code goes
        for (auto& blk : c.blocks_) blk->code = nullptr;
        j.used = j.start;
        ++j.flushes;
    }
    const auto at = [&c](const void* field) {
        return static_cast<std::int32_t>(static_cast<const char*>(field) - reinterpret_cast<const char*>(&c));
    };
    const Fields f{at(c.r_.data()), at(&c.pc_), at(&c.cur_pc_), at(&c.cpsr_), at(&c.lines_), at(&c.jumped),
        at(&c.abort_), at(&c.attention_), at(&c.limit_), at(&c.instructions), at(&c.code_stamp_),
        at(&c.read_only_stamp_), at(&c.block_lo_), at(&c.block_hi_), at(&c.block_reach_), at(&c.jit_block_),
        at(&c.jit_stamp_), at(&c.jit_chain_)};
    Emitter e(j.scratch.data(), j.base + j.used);
    Compiler(e, f, b, j, c.pt_[b.ops[0].addr >> PAGE_BITS].read).block();
    if (e.size() > MAX_BLOCK_BYTES) return false;  // (cannot happen: see MAX_BLOCK_BYTES)
    if (!j.write(j.used, j.scratch.data(), e.size())) return false;
    b.code = j.base + j.used;
    j.used = (j.used + e.size() + 15) & ~std::size_t{15};
    return true;
}

#else  // no JIT on this host: blocks run through their handlers

Jit::Jit(std::size_t, const void*) { }
Jit::~Jit() = default;
bool Jit::write(std::size_t, const std::uint8_t*, std::size_t)
{
    return false;
}
bool BlockExec::compile(Arm7tdmi&, Block&)
{
    return false;
}

#endif

void Arm7tdmi::set_jit(bool on, std::size_t arena_bytes)
{
#if !DRAVELIN_JIT_X64
    on = false;
#endif
    jit_on_ = on;
    if (!on || arena_bytes != jit_bytes_) {  // blocks run their code only while it is on
        for (auto& blk : blocks_) blk->code = nullptr;
        if (arena_bytes != jit_bytes_) jit_.reset();
        jit_bytes_ = arena_bytes;
    }
}

std::uint64_t Arm7tdmi::jit_flushes() const
{
    return jit_ ? jit_->flushes : 0;
}

}  // namespace sim::cpu
