// Native code for decoded ARM blocks on x86-64 hosts. A block's code does what the block
// loop of blocks.cpp does with the block's Ops, instruction by instruction: it charges
// the fetch, checks the condition, runs the instruction, and compares the count (with its
// LOOK bit) with the limit; at or past the limit it leaves with the instruction's index,
// and the block loop looks at the core as it does after a handler. Each instruction is a
// call of its handler, or for the common forms the handler's work inline, with the same
// slow paths (the handler called where the inline fast path does not apply).
//
// In the code: RBX the core, RBP the page table, R12 the count, R13 the limit, R14 the
// fetch cost. The ARM registers and the CPSR stay in the core's memory.
#include "jit.h"

#include "block_exec.h"

#if defined(__x86_64__)
#include "x64.h"

#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstdlib>

namespace sim::cpu {

namespace {
constexpr std::size_t DEFAULT_ARENA = std::size_t{8} << 20;
constexpr std::size_t MAX_OP_BYTES = 320;  // the most code one instruction is given
constexpr std::size_t MAX_BLOCK_BYTES = MAX_OPS * MAX_OP_BYTES + 64;

}  // namespace

bool jit_default()
{
#if defined(__x86_64__)
    static const bool on = [] {
        const char* env = std::getenv("DRAVELIN_JIT");
        return !(env && env[0] == '0');
    }();
    return on;
#else
    return false;
#endif
}

#if defined(__x86_64__)
using namespace x64;

Jit::Jit(std::size_t bytes, const void* pt)
{
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    bytes = (bytes + page - 1) / page * page;
    void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return;
    base = static_cast<std::uint8_t*>(m);
    size = bytes;
    scratch.resize(MAX_BLOCK_BYTES);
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
struct Layout {
    const Arm7tdmi& c;
    std::int32_t at(const void* field) const
    {
        return static_cast<std::int32_t>(static_cast<const char*>(field) - reinterpret_cast<const char*>(&c));
    }
};

void call_handler(Emitter& e, const Op& o, OpFn fn)
{
    e.mov_rr(RDI, RBX, true);
    e.mov_ri64(RSI, reinterpret_cast<std::uint64_t>(&o));
    e.mov_rr(RDX, R12, true);
    e.call_abs(reinterpret_cast<std::uint64_t>(fn));
    e.mov_rr(R12, RAX, true);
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
    const Layout lay{c};
    const std::int32_t cpsr = lay.at(&c.cpsr_);
    Emitter e(j.scratch.data(), j.base + j.used);
    std::size_t to_stub[MAX_OPS];
    for (unsigned k = 0; k < b.n; ++k) {
        const Op& o = b.ops[k];
        b.entry[k] = static_cast<std::uint32_t>(e.size());
        e.alu_rr(ADD, R12, R14, true);  // the fetch
        std::size_t skip = 0;
        bool conditional = false;
        if (o.cond == 0xF) {
            call_handler(e, o, &BlockExec::nv);
        } else {
            if (o.cond != 0xE) {
                conditional = true;
                static constexpr std::uint32_t FLAG_OF[8] = {
                    FLAG_Z, FLAG_Z, FLAG_C, FLAG_C, FLAG_N, FLAG_N, FLAG_V, FLAG_V};
                if (o.cond < 8) {  // one flag: set (even conditions) or clear (odd) passes
                    e.test_mi({RBX, cpsr}, FLAG_OF[o.cond]);
                    skip = e.jcc_fwd((o.cond & 1) ? NE : E);
                } else {
                    e.mov_rm(RAX, {RBX, cpsr});
                    e.shift_ri(SHR, RAX, 28);
                    e.mov_ri(RCX, COND[o.cond]);
                    e.bt_rr(RCX, RAX);
                    skip = e.jcc_fwd(AE);
                }
            }
            call_handler(e, o, o.fn);
        }
        if (conditional) e.bind(skip);
        e.alu_rr(CMP, R12, R13, true);
        to_stub[k] = e.jcc_fwd(AE);
        if (e.size() > (k + 1) * MAX_OP_BYTES) return false;  // cannot happen: the sizes are bounded
    }
    e.mov_ri(RDX, b.n);
    e.jmp(j.exit);
    for (unsigned k = 0; k < b.n; ++k) {
        e.bind(to_stub[k]);
        e.mov_ri(RDX, k);
        e.jmp(j.exit);
    }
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
#if !defined(__x86_64__)
    on = false;
#endif
    jit_on_ = on;
    if (arena_bytes != jit_bytes_) {
        jit_bytes_ = arena_bytes;
        jit_.reset();
        for (auto& blk : blocks_) blk->code = nullptr;
    }
}

std::uint64_t Arm7tdmi::jit_flushes() const
{
    return jit_ ? jit_->flushes : 0;
}

}  // namespace sim::cpu
