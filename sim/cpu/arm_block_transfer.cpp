// ARM block data transfers: LDM/STM, the plain forms compilers emit and the general one
// (^, R15 as the base, an empty list).
#include "arm_exec.h"

#include "timing.h"

#include <cstring>

namespace sim::cpu {

// Carries out LDM and STM in two ways. block_plain serves the forms without ^, copying straight to
// or from host memory when the whole block fits in one page and otherwise going word by word
// through the core's load and store; it hands an R15 base or an empty list to block, which also
// takes the ^ forms. Both find the lowest address first and walk the list from bit 0 up, so the
// lowest register meets the lowest address. The new base is worked out before any transfer, since
// the base may itself be in the list.
std::uint32_t Arm7tdmi::transfer_list(std::uint32_t list, std::uint32_t& span)
{
    // The list handed back is never zero, which block relies on: __builtin_ctz(0) is undefined.
    // With base 0x1000, an empty STMDB stores R15 at 0xFC0 and leaves 0xFC0 in the base.
    if (list == 0) {
        host_.unpredictable("a multiple transfer with an empty list (R15 transferred, base moved by 64)", cur_pc_);
        span = 0x40;
        return 0x8000;
    }
    span = 4 * register_count(list);
    return list;
}

// LDM/STM without ^, base not R15, a list not empty: the forms compilers emit.
template <bool P, bool U, bool W, bool L> void ArmExec::block_plain(Arm7tdmi& c, std::uint32_t i)
{
    const unsigned rn = (i >> 16) & 15;
    const std::uint32_t list = i & 0xFFFF;
    // Past this point the list has at least one bit for __builtin_ctz, and writing c.r_[rn] cannot
    // touch R15.
    if (rn == 15 || list == 0) [[unlikely]]
        return block(c, i);
    const std::uint32_t span = 4 * register_count(list);
    const std::uint32_t base = c.r_[rn];
    // The lowest address of the block, whichever way it grows. For three registers and base 0x1000
    // the span is 12: IA starts at 0x1000, IB at 0x1004, DB at 0xFF4 and DA at 0xFF8, while the
    // written-back base is 0x100C going up and 0xFF4 going down.
    std::uint32_t addr = U ? (P ? base + 4 : base) : (P ? base - span : base - span + 4);
    const std::uint32_t wb_value = U ? base + span : base - span;
    // The whole block in one page of memory (a stack frame): straight to the bytes.
    const Page& pg = c.pt_[addr >> PAGE_BITS];
    std::uint8_t* const mem = L ? pg.read : pg.write;
    // The direct copy needs a host pointer for the page, no debugger, a word-aligned start and a
    // last byte still inside the page. A block that ends exactly at the page's end passes.
    // Anything else takes the word-by-word path below.
    if (mem && !c.debug_ && (addr & 3) == 0 && (addr & PAGE_MASK) + span <= PAGE_MASK + 1) [[likely]] {
        std::uint8_t* b = mem + (addr & PAGE_MASK);
        c.cycles += (span / 4) * (1u + pg.wait);
        if constexpr (L) {
            if constexpr (W) c.r_[rn] = wb_value;  // the loaded value wins for a base in the list
            std::uint32_t v = 0;
            // R15 is masked out here. As the highest register its word comes last, so b already
            // points at it when the loop ends. For list 0x8011 the loop loads r0 and r4, and the
            // third word goes to write_pc.
            for (std::uint32_t bits = list & 0x7FFF; bits; bits &= bits - 1) {
                std::memcpy(&v, b, 4);
                b += 4;
                c.r_[static_cast<unsigned>(__builtin_ctz(bits))] = v;
            }
            c.cycles += 1;
            if (W && (list >> rn) & 1)
                report_unpredictable(c, "LDM with write-back and the base in the list (loaded value kept)");
            if (list & 0x8000) {
                std::memcpy(&v, b, 4);
                c.write_pc(v);
            }
        } else {
            // The direct copy does not go through c.store, so it tests by itself whether the block
            // overlaps the code from the current instruction up to block_reach_. pipeline_store is
            // called while memory still holds the old words.
            if (addr < c.cur_pc_ + c.block_reach_ && addr + span > c.cur_pc_) [[unlikely]]
                c.pipeline_store(addr, span);
            const unsigned lowest = static_cast<unsigned>(__builtin_ctz(list));
            for (std::uint32_t bits = list; bits; bits &= bits - 1) {
                const auto r = static_cast<unsigned>(__builtin_ctz(bits));
                // Write-back happens after the first store: a base stored later is the new one.
                const std::uint32_t v = r == 15 ? c.stored_pc() : (W && r == rn && r != lowest) ? wb_value : c.r_[r];
                std::memcpy(b, &v, 4);
                b += 4;
            }
            // The loop above reads c.r_, so the base changes only after it: STMIA r1!, {r1, r2}
            // stores the old r1, while {r0, r1} stores wb_value for r1.
            if constexpr (W) c.r_[rn] = wb_value;
        }
        return;
    }
    if constexpr (L) {
        bool ok = true;
        // The jump target is held back until every word has been read, because an abort on any of
        // them must leave the PC unloaded.
        std::uint32_t pc_value = 0;
        std::uint32_t bits = list;
        auto r = static_cast<unsigned>(__builtin_ctz(bits));
        bits &= bits - 1;
        std::uint32_t v = c.load(addr, 4, ok);
        addr += 4;
        if constexpr (W) c.r_[rn] = wb_value;  // in the second cycle, before the registers load
        for (;;) {
            // The remaining loads still run after an abort; only the register writes stop.
            if (ok) {  // after an abort nothing more is written
                if (r == 15)
                    pc_value = v;
                else
                    c.r_[r] = v;
            }
            if (!bits) break;
            r = static_cast<unsigned>(__builtin_ctz(bits));
            bits &= bits - 1;
            v = c.load(addr, 4, ok);
            addr += 4;
        }
        c.cycles += 1;
        // A base low in the list may already have been overwritten by its loaded word when a later
        // word aborts, so it is set again here.
        if (!ok) [[unlikely]] {
            // The base is the written-back value (or the original): never loaded data.
            c.r_[rn] = W ? wb_value : base;
            return;
        }
        if (W && (list >> rn) & 1)
            report_unpredictable(c, "LDM with write-back and the base in the list (loaded value kept)");
        if (list & 0x8000) c.write_pc(pc_value);
    } else {
        const unsigned lowest = static_cast<unsigned>(__builtin_ctz(list));
        std::uint32_t bits = list;
        {
            // The first store stands apart from the loop because write-back falls between it and
            // the second. From then on c.r_[rn] is the new base, so the loop needs no special case
            // for a base stored later.
            const std::uint32_t v = lowest == 15 ? c.stored_pc() : c.r_[lowest];
            c.store(addr, 4, v);
            addr += 4;
            if constexpr (W) c.r_[rn] = wb_value;
            bits &= bits - 1;
        }
        for (; bits; bits &= bits - 1) {
            const auto r = static_cast<unsigned>(__builtin_ctz(bits));
            c.store(addr, 4, r == 15 ? c.stored_pc() : c.r_[r]);
            addr += 4;
        }
    }
}

void ArmExec::block(Arm7tdmi& c, std::uint32_t i)
{
    const bool p = (i >> 24) & 1, u = (i >> 23) & 1, s = (i >> 22) & 1, w = (i >> 21) & 1, l = (i >> 20) & 1;
    const unsigned rn = (i >> 16) & 15;
    std::uint32_t list = i & 0xFFFF;
    if (rn == 15) report_unpredictable(c, "LDM/STM with base R15");
    std::uint32_t span = 0;
    list = c.transfer_list(list, span);
    const std::uint32_t base = c.r(rn);
    std::uint32_t addr = u ? (p ? base + 4 : base) : (p ? base - span : base - span + 4);
    const std::uint32_t wb_value = u ? base + span : base - span;
    // Taken from the list after transfer_list has run, so an empty list counts as one holding R15.
    const bool pc_in = (list & 0x8000) != 0;
    // The S bit has two meanings. In a load that includes R15 it asks for the CPSR to be restored,
    // and the registers go to the current bank. In any other transfer, including a store of R15,
    // it selects the User bank's registers.
    const bool user_bank = s && !(l && pc_in);
    const int cur_bank = bank_of(c.cpsr_);
    if (s && cur_bank == 0) report_unpredictable(c, "LDM/STM ^ in User or System mode (done as without ^)");
    if (user_bank && w) report_unpredictable(c, "LDM/STM ^ of the User bank with write-back");
    // The User bank's view of r8..r14 when the current mode has its own.
    auto user_reg = [&](unsigned r) -> std::uint32_t& {
        // Bank 1 is the one with its own r8 to r12, so only there do the User values sit aside,
        // r10 in slot 2 for example. r13 and r14 sit aside in every bank but 0. All other
        // registers are shared and read from c.r_.
        if (r >= 8 && r <= 12 && cur_bank == 1) return c.usr_r8_12_[r - 8];
        if (r >= 13 && r <= 14 && cur_bank != 0) return c.bank_r13_14_[0][r - 13];
        return c.r_[r];
    };
    if (l) {
        bool ok = true;
        bool base_loaded = false;
        std::uint32_t pc_value = 0;
        bool first = true;
        for (std::uint32_t bits = list; bits; bits &= bits - 1) {
            const auto r = static_cast<unsigned>(__builtin_ctz(bits));
            const std::uint32_t v = c.load(addr, 4, ok);
            addr += 4;
            if (first) {
                // Write-back takes place in the second cycle, before the registers load.
                if (w && rn != 15) c.r_[rn] = wb_value;
                first = false;
            }
            if (!ok) continue;  // after an abort nothing more is written
            if (r == 15) {
                pc_value = v;
            } else if (user_bank) {
                user_reg(r) = v;
            } else {
                c.r_[r] = v;
                if (r == rn) base_loaded = true;
            }
        }
        c.cycles += 1;
        if (!ok) {
            // The base is the written-back value (or the original): never loaded data.
            if (rn != 15) c.r_[rn] = w ? wb_value : base;
            return;
        }
        if (base_loaded && w)
            report_unpredictable(c, "LDM with write-back and the base in the list (loaded value kept)");
        // The other registers were loaded before this, into the bank of the mode being left.
        // exception_return comes before write_pc so that the jump is made in the state returned
        // to.
        if (pc_in) {
            if (s) c.exception_return();
            c.write_pc(pc_value);
        }
    } else {
        const unsigned lowest = static_cast<unsigned>(__builtin_ctz(list));
        bool first = true;
        for (std::uint32_t bits = list; bits; bits &= bits - 1) {
            const auto r = static_cast<unsigned>(__builtin_ctz(bits));
            std::uint32_t v;
            if (r == 15)
                v = c.stored_pc();
            else if (user_bank)
                v = user_reg(r);
            else
                v = c.r_[r];
            // A base read from c.r_ after the first store already holds wb_value. This line
            // matters where v came from elsewhere: the User bank, or stored_pc when the base is
            // R15.
            if (r == rn && w && r != lowest) v = wb_value;
            c.store(addr, 4, v);
            addr += 4;
            if (first) {
                if (w && rn != 15) c.r_[rn] = wb_value;
                first = false;
            }
        }
    }
}

// Index: P, U, W, L.
const std::array<Handler, 16> ArmExec::BLOCK_PLAIN = {
    &block_plain<false, false, false, false>,
    &block_plain<false, false, false, true>,
    &block_plain<false, false, true, false>,
    &block_plain<false, false, true, true>,
    &block_plain<false, true, false, false>,
    &block_plain<false, true, false, true>,
    &block_plain<false, true, true, false>,
    &block_plain<false, true, true, true>,
    &block_plain<true, false, false, false>,
    &block_plain<true, false, false, true>,
    &block_plain<true, false, true, false>,
    &block_plain<true, false, true, true>,
    &block_plain<true, true, false, false>,
    &block_plain<true, true, false, true>,
    &block_plain<true, true, true, false>,
    &block_plain<true, true, true, true>,
};

}  // namespace sim::cpu
