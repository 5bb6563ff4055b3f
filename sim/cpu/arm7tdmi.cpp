// The core: registers and banks, memory accesses through the page table, exceptions,
// the run loop and the ARM instruction set. Thumb is in thumb.cpp.
//
// Choices where the architecture leaves the result unpredictable (the host is told
// through Host::unpredictable, once per kind and place as the log decides):
// - condition NV (0b1111): never executed, as the ARM7TDMI's NV condition;
// - S-form data processing writing PC, LDM^ with PC and MRS/MSR of the SPSR in User or
//   System mode (no SPSR): CPSR is left as it is, MRS reads the CPSR;
// - TST/TEQ/CMP/CMN with Rd = R15: CPSR = SPSR, without a refill (the ARM7TDMI's old
//   PSR-transfer form); in User or System mode the flags are set as usual;
// - MSR writing the T bit: the bit is left as it is;
// - a mode field that names no mode: the mode bits are kept, the banks stay;
// - LDM/STM with an empty list: R15 alone is transferred and the base moves by 64
//   (what the ARM7TDMI does);
// - STR/STM of R15 store the instruction's address + 12 (the ARM7TDMI's value; + 6 for
//   the Thumb forms with an empty list, which store R15 too);
// - LDM with the base in the list and write-back: the loaded value wins; STM: the
//   original base when it is the lowest register in the list, else the written-back one;
// - LDR with write-back and Rd = Rn: the loaded value wins;
// - LDRH at an odd address (when the host lets it through): the aligned halfword
//   rotated by 8; LDRSH at an odd address: the byte, sign-extended;
// - MULS / MLAS / long multiplies with S: C and V are left as they are;
// - a register shift by R15, R15 as Rd/Rn of a multiply or SWP: the value read is the
//   instruction's address + 12 (+8 without a register shift), results written as told.
#include "arm7tdmi.h"

#include "alu.h"
#include "timing.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace sim::cpu {

bool cond_passes(std::uint32_t cond, std::uint32_t cpsr)
{
    return (COND[cond] >> (cpsr >> 28)) & 1;
}

int bank_of(std::uint32_t mode)
{
    switch (mode & 0x1F) {
    case 0x11: return 1;
    case 0x12: return 2;
    case 0x13: return 3;
    case 0x17: return 4;
    case 0x1B: return 5;
    default: return 0;
    }
}

static bool valid_mode(std::uint32_t m)
{
    switch (m & 0x1F) {
    case 0x10:
    case 0x11:
    case 0x12:
    case 0x13:
    case 0x17:
    case 0x1B:
    case 0x1F: return true;
    default: return false;
    }
}

void Arm7tdmi::map(std::uint32_t first, std::uint32_t bytes, std::uint8_t* read, std::uint8_t* write, unsigned wait)
{
    ++code_stamp_;
    for (std::uint32_t off = 0; off < bytes; off += 1u << PAGE_BITS) {
        Page& p = pages_[(first + off) >> PAGE_BITS];
        p.read = read ? read + off : nullptr;
        // Decoded blocks check themselves against the memory: they may stay.
        if (p.logged) log_overflow_ = true;  // the log no longer sees every store
        p.logged = nullptr;
        p.write = write ? write + off : nullptr;
        p.wait = static_cast<std::uint8_t>(wait);
        const std::uint32_t index = (first + off) >> PAGE_BITS;
        const auto at = std::find(writable_pages_.begin(), writable_pages_.end(), index);
        if (write && at == writable_pages_.end()) writable_pages_.push_back(index);
        if (!write && at != writable_pages_.end()) writable_pages_.erase(at);
    }
}

void Arm7tdmi::log_writes(const std::uint8_t* mem, std::size_t bytes, bool on)
{
    if (on) {
        log_n_ = 0;
        log_overflow_ = false;
        log_lo_ = mem;
        log_bytes_ = bytes;
    }
    if (on == logging_) return;
    logging_ = on;
    for (std::uint32_t index : writable_pages_) {
        Page& p = pages_[index];
        const auto at = reinterpret_cast<std::uintptr_t>(p.write) - reinterpret_cast<std::uintptr_t>(log_lo_);
        if (on && at < log_bytes_) {
            p.logged = p.write;
            p.write = nullptr;
        } else if (!on && p.logged) {
            p.write = p.logged;
            p.logged = nullptr;
        }
    }
}

void Arm7tdmi::log_store(std::uint8_t* at)
{
    for (std::size_t k = 0; k < log_n_; ++k)
        if (log_[k].at == at) return;
    if (log_n_ == log_.size()) {
        log_overflow_ = true;
        return;
    }
    std::uint32_t before;
    std::memcpy(&before, at, 4);
    log_[log_n_++] = {at, before};
}

bool Arm7tdmi::logged_words_unchanged() const
{
    if (log_overflow_) return false;
    for (std::size_t k = 0; k < log_n_; ++k) {
        std::uint32_t now;
        std::memcpy(&now, log_[k].at, 4);
        if (now != log_[k].before) return false;
    }
    return true;
}

void Arm7tdmi::set_wait(std::uint32_t first, std::uint32_t bytes, unsigned wait)
{
    for (std::uint32_t off = 0; off < bytes; off += 1u << PAGE_BITS)
        pages_[(first + off) >> PAGE_BITS].wait = static_cast<std::uint8_t>(wait);
}

void Arm7tdmi::reset()
{
    r_.fill(0);
    for (auto& b : bank_r13_14_) b.fill(0);
    usr_r8_12_.fill(0);
    fiq_r8_12_.fill(0);
    spsr_.fill(0);
    cpsr_ = 0xD3;  // Supervisor, ARM, IRQ and FIQ masked
    update_attention();
    pc_ = 0;
    abort_ = false;
    jumped = true;
    pipeline_flush();
}

// ---------------------------------------------------------------------------- registers

void Arm7tdmi::set_r(unsigned n, std::uint32_t v)
{
    if (n == 15) {
        pc_ = v & (thumb() ? ~1u : ~3u);
        jumped = true;
        pipeline_flush();
    } else {
        r_[n] = v;
    }
}

void Arm7tdmi::bank_switch(std::uint32_t old_mode, std::uint32_t new_mode)
{
    const int ob = bank_of(old_mode), nb = bank_of(new_mode);
    if (ob == nb) return;
    bank_r13_14_[ob] = {r_[13], r_[14]};
    if (ob == 1 || nb == 1) {
        auto& save = ob == 1 ? fiq_r8_12_ : usr_r8_12_;
        auto& load = nb == 1 ? fiq_r8_12_ : usr_r8_12_;
        std::copy(r_.begin() + 8, r_.begin() + 13, save.begin());
        std::copy(load.begin(), load.end(), r_.begin() + 8);
    }
    r_[13] = bank_r13_14_[nb][0];
    r_[14] = bank_r13_14_[nb][1];
}

void Arm7tdmi::set_cpsr(std::uint32_t v)
{
    if (!valid_mode(v)) {
        host_.unpredictable("a CPSR mode field that names no mode (mode kept)", cur_pc_);
        v = (v & ~0x1Fu) | (cpsr_ & 0x1Fu);
    }
    if ((v ^ cpsr_) & 0x1F) {
        bank_switch(cpsr_, v);
        ++mode_changes;
    }
    cpsr_ = v;
    update_attention();
}

std::uint32_t Arm7tdmi::spsr() const
{
    const int b = bank_of(cpsr_);
    return b == 0 ? cpsr_ : spsr_[b];
}

void Arm7tdmi::set_spsr(std::uint32_t v)
{
    const int b = bank_of(cpsr_);
    if (b != 0) spsr_[b] = v;
}

std::uint32_t Arm7tdmi::banked(Mode m, int which) const
{
    const int b = bank_of(static_cast<std::uint32_t>(m));
    const int cur = bank_of(cpsr_);
    if (which < 0) return b == 0 ? 0 : spsr_[b];
    if (which >= 13) return b == cur ? r_[which] : bank_r13_14_[b][which - 13];
    if (which >= 8) {
        const bool want_fiq = b == 1, in_fiq = cur == 1;
        if (want_fiq == in_fiq) return r_[which];
        return (want_fiq ? fiq_r8_12_ : usr_r8_12_)[which - 8];
    }
    return r_[which];
}

void Arm7tdmi::set_banked(Mode m, int which, std::uint32_t v)
{
    const int b = bank_of(static_cast<std::uint32_t>(m));
    const int cur = bank_of(cpsr_);
    if (which < 0) {
        if (b != 0) spsr_[b] = v;
    } else if (which >= 13) {
        if (b == cur)
            r_[which] = v;
        else
            bank_r13_14_[b][which - 13] = v;
    } else if (which >= 8) {
        const bool want_fiq = b == 1, in_fiq = cur == 1;
        if (want_fiq == in_fiq)
            r_[which] = v;
        else
            (want_fiq ? fiq_r8_12_ : usr_r8_12_)[which - 8] = v;
    } else {
        r_[which] = v;
    }
}

// ---------------------------------------------------------------------------- exceptions

void Arm7tdmi::enter(Exception e, std::uint32_t return_address)
{
    struct Entry {
        std::uint32_t mode, vector;
        bool mask_fiq;
    };
    static constexpr Entry table[] = {
        {0x13, 0x00, true},  // Reset
        {0x1B, 0x04, false},  // Undefined
        {0x13, 0x08, false},  // Swi
        {0x17, 0x0C, false},  // PrefetchAbort
        {0x17, 0x10, false},  // DataAbort
        {0x12, 0x18, false},  // Irq
        {0x11, 0x1C, true},  // Fiq
    };
    const Entry& en = table[static_cast<int>(e)];
    const std::uint32_t old = cpsr_;
    std::uint32_t now = (old & ~0x3Fu) | en.mode | FLAG_I;  // ARM state
    if (en.mask_fiq) now |= FLAG_F;
    set_cpsr(now);
    if (e != Exception::Reset) {
        r_[14] = return_address;
        spsr_[bank_of(en.mode)] = old;
    }
    pc_ = en.vector;
    jumped = true;
    pipeline_flush();
    ++exceptions;
}

bool Arm7tdmi::take_interrupt()
{
    const std::uint32_t want = lines_ & ~cpsr_;
    if (!want) return false;
    const std::uint32_t at = pc_;
    cycles += fetch_cost(at);
    enter((want & FLAG_F) ? Exception::Fiq : Exception::Irq, at + 4);
    charge_refill(pc_);
    return true;
}

// ---------------------------------------------------------------------------- timing

void Arm7tdmi::write_pc_interworking(std::uint32_t v)
{
    if (v & 1)
        cpsr_ |= FLAG_T;
    else
        cpsr_ &= ~FLAG_T;
    update_attention();
    write_pc(v);
}

void Arm7tdmi::exception_return()
{
    if (bank_of(cpsr_) == 0) {
        host_.unpredictable("an exception return in User or System mode (CPSR kept)", cur_pc_);
        return;
    }
    set_cpsr(spsr_[bank_of(cpsr_)]);
}

// ---------------------------------------------------------------------------- memory

void Arm7tdmi::watch_check(std::uint32_t a, unsigned size, bool write)
{
    for (const Watch& w : watches_) {
        if (a < w.address + w.length && w.address < a + size && (write ? w.write : w.read)) {
            wp_hit_ = true;
            host_.watch_hit(a, size, write);
            limit_ = 0;
            return;
        }
    }
}

// The slow paths of load() and store(): the host's memory, misaligned accesses, and
// every access while watchpoints are set.
std::uint32_t Arm7tdmi::load_slow(std::uint32_t a, unsigned size, bool& ok)
{
    if (debug_ && !watches_.empty()) watch_check(a, size, false);
    const Page& p = pages_[a >> PAGE_BITS];
    if (p.read && (a & (size - 1)) == 0) {
        const std::uint8_t* b = p.read + (a & PAGE_MASK);
        std::uint32_t v = 0;
        std::memcpy(&v, b, size);
        return v;
    }
    std::uint32_t v = 0;
    ++code_stamp_;  // the host may change memory
    if (!host_.read(a, size, v)) {
        ok = false;
        abort_ = true;
        return 0;
    }
    return v;
}

bool Arm7tdmi::store_slow(std::uint32_t a, unsigned size, std::uint32_t v)
{
    if (debug_ && !watches_.empty()) watch_check(a, size, true);
    const Page& p = pages_[a >> PAGE_BITS];
    if (p.write && (a & (size - 1)) == 0) {
        std::memcpy(p.write + (a & PAGE_MASK), &v, size);
        return true;
    }
    if (p.logged && (a & (size - 1)) == 0) {
        log_store(p.logged + (a & PAGE_MASK & ~3u));
        std::memcpy(p.logged + (a & PAGE_MASK), &v, size);
        return true;
    }
    ++code_stamp_;
    if (!host_.write(a, size, v)) {
        abort_ = true;
        return false;
    }
    return true;
}

void Arm7tdmi::pipeline_store(std::uint32_t a, unsigned size)
{
    const std::uint32_t len = (cpsr_ & FLAG_T) ? 2 : 4;
    for (std::uint32_t slot = cur_pc_ + len; slot != cur_pc_ + 3 * len; slot += len) {
        if (a >= slot + len || slot >= a + size) continue;  // not this word
        bool held = false;
        for (unsigned k = 0; k < prefetched_n_; ++k) held |= prefetched_[k].address == slot;
        const Page& p = pages_[slot >> PAGE_BITS];
        if (held || !p.read || prefetched_n_ == prefetched_.size()) continue;
        std::uint32_t word = 0;
        std::memcpy(&word, p.read + (slot & PAGE_MASK), len);
        prefetched_[prefetched_n_++] = {slot, word};
    }
    // The running block's words past the pipeline: the block ends after this instruction.
    const std::uint32_t past = std::max(block_lo_, cur_pc_ + 3 * len);
    if (a < block_hi_ && a + size > past) stale_block_ = true;
    update_attention();
}

bool Arm7tdmi::fetch(std::uint32_t& insn)
{
    if (prefetched_n_) [[unlikely]] {
        // The fetch of a word in the pipeline: its old value, once.
        for (unsigned k = 0; k < prefetched_n_; ++k) {
            if (prefetched_[k].address != pc_) continue;
            const bool ok = fetch_memory(insn);
            insn = prefetched_[k].word;
            prefetched_[k] = prefetched_[--prefetched_n_];
            update_attention();
            return ok;
        }
    }
    return fetch_memory(insn);
}

bool Arm7tdmi::fetch_memory(std::uint32_t& insn)
{
    const std::uint32_t a = pc_;
    const Page& p = pages_[a >> PAGE_BITS];
    if (p.read) [[likely]] {
        const std::uint8_t* b = p.read + (a & PAGE_MASK);
        if (cpsr_ & FLAG_T) {
            std::uint16_t h;
            std::memcpy(&h, b, 2);
            insn = h;
            cycles += (a & 2) && p.wait ? 1u : 1u + p.wait;
        } else {
            std::memcpy(&insn, b, 4);
            cycles += 1u + p.wait;
        }
        return true;
    }
    const unsigned size = (cpsr_ & FLAG_T) ? 2 : 4;
    cycles += 1u + p.wait;
    ++code_stamp_;
    return host_.fetch(a, size, insn);
}

std::uint32_t Arm7tdmi::transfer_list(std::uint32_t list, std::uint32_t& span)
{
    if (list == 0) {
        host_.unpredictable("a multiple transfer with an empty list (R15 transferred, base moved by 64)", cur_pc_);
        span = 0x40;
        return 0x8000;
    }
    span = 4 * register_count(list);
    return list;
}

// ---------------------------------------------------------------------------- debugging

void Arm7tdmi::update_debug_flag()
{
    debug_ = !breakpoints_.empty() || !watches_.empty() || profiling_ || trace_hook != nullptr;
    update_attention();
}

void Arm7tdmi::set_breakpoints(const std::vector<std::uint32_t>& addresses)
{
    breakpoints_ = addresses;
    for (auto& a : breakpoints_) a &= ~1u;
    std::sort(breakpoints_.begin(), breakpoints_.end());
    update_debug_flag();
}

void Arm7tdmi::set_watchpoints(std::vector<Watch> w)
{
    watches_ = std::move(w);
    update_debug_flag();
}

void Arm7tdmi::enable_profile(bool on)
{
    profiling_ = on;
    if (on) profile_.clear();
    update_debug_flag();
}

// ---------------------------------------------------------------------------- running

void Arm7tdmi::step()
{
    jumped = false;
    if (lines_ & ~cpsr_) {
        take_interrupt();
        return;
    }
    cur_pc_ = pc_;
    std::uint32_t insn;
    if (!fetch(insn)) [[unlikely]] {
        // Prefetch abort: taken when the instruction would execute.
        enter(Exception::PrefetchAbort, cur_pc_ + 4);
        charge_refill(pc_);
        return;
    }
    ++instructions;
    if (cpsr_ & FLAG_T) {
        pc_ = cur_pc_ + 2;
        exec_thumb(insn);
    } else {
        pc_ = cur_pc_ + 4;
        exec_arm(insn);
    }
    if (abort_) [[unlikely]] {
        abort_ = false;
        enter(Exception::DataAbort, cur_pc_ + 8);
        charge_refill(pc_);
    }
    if (jumped) pipeline_flush();  // the refill fetches the words anew
}

// ---------------------------------------------------------------------------- ARM

struct ArmExec {
    // Kind: 0 immediate, 1 register shifted by an immediate, 2 by a register.
    template <unsigned Op, bool S, unsigned Kind> static void data_processing(Arm7tdmi& c, std::uint32_t i);
    template <bool Link> static void branch(Arm7tdmi& c, std::uint32_t i);
    static void bx(Arm7tdmi& c, std::uint32_t i);
    static void swi(Arm7tdmi& c, std::uint32_t i);
    static Handler decode(std::uint32_t i);
    static void multiply(Arm7tdmi& c, std::uint32_t i);
    static void multiply_long(Arm7tdmi& c, std::uint32_t i);
    static void swap(Arm7tdmi& c, std::uint32_t i);
    static void halfword(Arm7tdmi& c, std::uint32_t i);
    // The end of a single load: the I cycle, write-back (done even after an abort), Rd.
    static void load_done(Arm7tdmi& c, unsigned rd, unsigned rn, bool wb, std::uint32_t moved, std::uint32_t v, bool ok)
    {
        c.cycles += 1;
        if (wb && rn != 15) c.r_[rn] = moved;
        if (!ok) return;
        if (rd == 15) {
            c.write_pc(v);
        } else {
            if (wb && rd == rn) report_unpredictable(c, "a load with write-back into its base (the loaded value kept)");
            c.r_[rd] = v;
        }
    }
    template <bool Reg, bool P, bool U, bool B, bool W, bool L> static void single(Arm7tdmi& c, std::uint32_t i);
    static void block(Arm7tdmi& c, std::uint32_t i);
    template <bool P, bool U, bool W, bool L> static void block_plain(Arm7tdmi& c, std::uint32_t i);
    static void psr(Arm7tdmi& c, std::uint32_t i);
    static void undefined(Arm7tdmi& c, std::uint32_t i);
};

// R15 as an operand: the instruction's address + 8 (+ 12 with a register-specified shift).
static inline std::uint32_t reg_op(const Arm7tdmi& c, unsigned n, std::uint32_t pc_value)
{
    return n == 15 ? pc_value : c.r(n);
}

template <unsigned Op, bool S, unsigned Kind> void ArmExec::data_processing(Arm7tdmi& c, std::uint32_t i)
{
    constexpr unsigned op = Op;
    constexpr bool s = S;
    const unsigned rn = (i >> 16) & 15, rd = (i >> 12) & 15;
    const std::uint32_t cflag = (c.cpsr_ >> 29) & 1;
    std::uint32_t pc_value = c.cur_pc_ + 8;
    Shifted op2;
    if constexpr (Kind == 0) {
        const unsigned rot = ((i >> 8) & 15) * 2;
        const std::uint32_t v = ror(i & 0xFF, rot);
        op2 = {v, rot ? v >> 31 : cflag};
    } else if constexpr (Kind == 2) {
        // Register-specified shift: one I cycle, and PC reads 4 further on.
        c.cycles += 1;
        pc_value += 4;
        const unsigned rs = (i >> 8) & 15;
        if (rs == 15) report_unpredictable(c, "a shift by R15 (its value + 12 used)");
        const unsigned amount = reg_op(c, rs, pc_value) & 0xFF;
        op2 = shift_reg(reg_op(c, i & 15, pc_value), (i >> 5) & 3, amount, cflag);
    } else {
        op2 = shift_imm(reg_op(c, i & 15, pc_value), (i >> 5) & 3, (i >> 7) & 31, cflag);
    }
    const std::uint32_t a = reg_op(c, rn, pc_value), b = op2.value;
    std::uint32_t carry = op2.carry, ov = (c.cpsr_ >> 28) & 1;
    constexpr bool write = op < 8 || op > 11;
    const std::uint32_t res = data_processing_result<op>(a, b, cflag, carry, ov);
    if (write && rd == 15) {
        if (s) c.exception_return();
        c.write_pc(res);
        return;
    }
    if constexpr (write) c.r_[rd] = res;
    if constexpr (s) {
        if (!write && rd == 15) [[unlikely]] {
            // TSTP and friends (ARMv2's PSR transfer): the ARM7TDMI still copies the SPSR
            // into the CPSR, without refilling the pipeline.
            if (bank_of(c.cpsr_) != 0) {
                report_unpredictable(c, "a compare with Rd = R15 (CPSR = SPSR, no refill)");
                c.set_cpsr(c.spsr_[bank_of(c.cpsr_)]);
                return;
            }
            report_unpredictable(c, "a compare with Rd = R15 in User or System mode (flags set as usual)");
        }
        c.cpsr_ = (c.cpsr_ & 0x0FFFFFFFu) | nz(res) | (carry << 29) | (ov << 28);
    }
}

void ArmExec::multiply(Arm7tdmi& c, std::uint32_t i)
{
    const unsigned rd = (i >> 16) & 15, rn = (i >> 12) & 15, rs = (i >> 8) & 15, rm = i & 15;
    const bool acc = (i >> 21) & 1, s = (i >> 20) & 1;
    if (rd == 15 || rm == 15 || rs == 15 || (acc && rn == 15) || rd == rm)
        report_unpredictable(c, "MUL/MLA with R15 or Rd = Rm (computed as written)");
    const std::uint32_t vs = reg_op(c, rs, c.cur_pc_ + 8);
    std::uint32_t res = reg_op(c, rm, c.cur_pc_ + 8) * vs;
    if (acc) res += reg_op(c, rn, c.cur_pc_ + 8);
    c.cycles += multiply_cycles(vs, true) + (acc ? 1 : 0);
    if (rd != 15) c.r_[rd] = res;
    if (s) c.cpsr_ = (c.cpsr_ & 0x3FFFFFFFu) | nz(res);
}

void ArmExec::multiply_long(Arm7tdmi& c, std::uint32_t i)
{
    const unsigned hi = (i >> 16) & 15, lo = (i >> 12) & 15, rs = (i >> 8) & 15, rm = i & 15;
    const bool sign = (i >> 22) & 1, acc = (i >> 21) & 1, s = (i >> 20) & 1;
    if (hi == 15 || lo == 15 || rm == 15 || rs == 15 || hi == lo || hi == rm || lo == rm)
        report_unpredictable(c, "a long multiply with R15 or overlapping registers (computed as written)");
    const std::uint32_t a = c.r(rm), b = c.r(rs);
    std::uint64_t res = sign ? static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(a)) *
                                   static_cast<std::int32_t>(b))
                             : std::uint64_t{a} * b;
    if (acc) res += (std::uint64_t{c.r(hi)} << 32) | c.r(lo);
    c.cycles += multiply_cycles(b, sign) + 1 + (acc ? 1 : 0);
    if (lo != 15) c.r_[lo] = static_cast<std::uint32_t>(res);
    if (hi != 15) c.r_[hi] = static_cast<std::uint32_t>(res >> 32);
    if (s) {
        const auto h = static_cast<std::uint32_t>(res >> 32);
        c.cpsr_ = (c.cpsr_ & 0x3FFFFFFFu) | (h & FLAG_N) | (res == 0 ? FLAG_Z : 0);
    }
}

void ArmExec::swap(Arm7tdmi& c, std::uint32_t i)
{
    const unsigned rn = (i >> 16) & 15, rd = (i >> 12) & 15, rm = i & 15;
    const bool byte = (i >> 22) & 1;
    if (rn == 15 || rd == 15 || rm == 15 || rn == rd || rn == rm)
        report_unpredictable(c, "SWP with R15 or Rn = Rd/Rm (done as written)");
    const std::uint32_t a = c.r(rn);
    const std::uint32_t src = c.r(rm);
    bool ok = true;
    std::uint32_t v = c.load(byte ? a : a, byte ? 1 : 4, ok);
    if (!ok) return;  // the write and the register write are suppressed
    if (!byte) v = ror(v, (a & 3) * 8);
    c.cycles += 1;
    if (!c.store(a, byte ? 1 : 4, src)) return;
    if (rd != 15) c.r_[rd] = v;
}

void ArmExec::halfword(Arm7tdmi& c, std::uint32_t i)
{
    const bool p = (i >> 24) & 1, u = (i >> 23) & 1, w = (i >> 21) & 1, l = (i >> 20) & 1;
    const unsigned rn = (i >> 16) & 15, rd = (i >> 12) & 15, sh = (i >> 5) & 3;
    if (!l && sh != 1) {
        undefined(c, i);  // LDRD/STRD do not exist before ARMv5TE
        return;
    }
    const std::uint32_t off = (i & (1u << 22)) ? (((i >> 4) & 0xF0) | (i & 0xF)) : c.r(i & 15);
    if (!(i & (1u << 22)) && (i & 15) == 15) report_unpredictable(c, "a halfword transfer offset of R15");
    const std::uint32_t base = reg_op(c, rn, c.cur_pc_ + 8);
    const std::uint32_t moved = u ? base + off : base - off;
    const std::uint32_t addr = p ? moved : base;
    const bool wb = !p || w;
    if (wb && rn == 15) report_unpredictable(c, "write-back to R15 (ignored)");
    if (!p && w) report_unpredictable(c, "a post-indexed halfword transfer with W set (done as post-indexed)");
    if (l) {
        bool ok = true;
        std::uint32_t v;
        if (sh == 1) {
            v = c.load(addr, 2, ok);
            if (addr & 1) v = ror(v, 8);
        } else if (sh == 2) {
            v = static_cast<std::uint32_t>(static_cast<std::int8_t>(c.load(addr, 1, ok)));
        } else if (addr & 1) {
            v = c.load(addr, 2, ok);  // the host let an odd halfword through
            v = static_cast<std::uint32_t>(static_cast<std::int8_t>(v >> 8));
        } else {
            v = static_cast<std::uint32_t>(static_cast<std::int16_t>(c.load(addr, 2, ok)));
        }
        load_done(c, rd, rn, wb, moved, v, ok);
    } else {
        const std::uint32_t v = rd == 15 ? c.cur_pc_ + 12 : c.r(rd);
        c.store(addr, 2, v);
        if (wb && rn != 15) c.r_[rn] = moved;
    }
}

template <bool Reg, bool P, bool U, bool B, bool W, bool L> void ArmExec::single(Arm7tdmi& c, std::uint32_t i)
{
    constexpr bool reg = Reg, p = P, u = U, byte = B, w = W, l = L;
    const unsigned rn = (i >> 16) & 15, rd = (i >> 12) & 15;
    std::uint32_t off;
    if (reg) {
        if ((i & 15) == 15) report_unpredictable(c, "a transfer offset of R15");
        off = shift_imm(reg_op(c, i & 15, c.cur_pc_ + 8), (i >> 5) & 3, (i >> 7) & 31, (c.cpsr_ >> 29) & 1).value;
    } else {
        off = i & 0xFFF;
    }
    const std::uint32_t base = reg_op(c, rn, c.cur_pc_ + 8);
    const std::uint32_t moved = u ? base + off : base - off;
    const std::uint32_t addr = p ? moved : base;
    constexpr bool wb = !p || w;  // post-indexed with W: the User-mode (T) form; no MMU here
    if (wb && rn == 15) report_unpredictable(c, "write-back to R15 (ignored)");
    if (l) {
        bool ok = true;
        std::uint32_t v = c.load(addr, byte ? 1 : 4, ok);
        if (!byte) v = ror(v, (addr & 3) * 8);
        load_done(c, rd, rn, wb, moved, v, ok);
    } else {
        const std::uint32_t v = rd == 15 ? c.cur_pc_ + 12 : c.r(rd);
        c.store(addr, byte ? 1 : 4, byte ? (v & 0xFF) : v);
        if (wb && rn != 15) c.r_[rn] = moved;
    }
}

// LDM/STM without ^, base not R15, a list not empty: the forms compilers emit.
template <bool P, bool U, bool W, bool L> void ArmExec::block_plain(Arm7tdmi& c, std::uint32_t i)
{
    const unsigned rn = (i >> 16) & 15;
    const std::uint32_t list = i & 0xFFFF;
    if (rn == 15 || list == 0) [[unlikely]]
        return block(c, i);
    const std::uint32_t span = 4 * register_count(list);
    const std::uint32_t base = c.r_[rn];
    std::uint32_t addr = U ? (P ? base + 4 : base) : (P ? base - span : base - span + 4);
    const std::uint32_t wb_value = U ? base + span : base - span;
    // The whole block in one page of memory (a stack frame): straight to the bytes.
    const Page& pg = c.pt_[addr >> PAGE_BITS];
    std::uint8_t* const mem = L ? pg.read : pg.write;
    if (mem && !c.debug_ && (addr & 3) == 0 && (addr & PAGE_MASK) + span <= PAGE_MASK + 1) [[likely]] {
        std::uint8_t* b = mem + (addr & PAGE_MASK);
        c.cycles += (span / 4) * (1u + pg.wait);
        if constexpr (L) {
            if constexpr (W) c.r_[rn] = wb_value;  // the loaded value wins for a base in the list
            std::uint32_t v = 0;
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
            if constexpr (W) c.r_[rn] = wb_value;
        }
        return;
    }
    if constexpr (L) {
        bool ok = true;
        std::uint32_t pc_value = 0;
        std::uint32_t bits = list;
        auto r = static_cast<unsigned>(__builtin_ctz(bits));
        bits &= bits - 1;
        std::uint32_t v = c.load(addr, 4, ok);
        addr += 4;
        if constexpr (W) c.r_[rn] = wb_value;  // in the second cycle, before the registers load
        for (;;) {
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
    const bool pc_in = (list & 0x8000) != 0;
    const bool user_bank = s && !(l && pc_in);
    const int cur_bank = bank_of(c.cpsr_);
    if (s && cur_bank == 0) report_unpredictable(c, "LDM/STM ^ in User or System mode (done as without ^)");
    if (user_bank && w) report_unpredictable(c, "LDM/STM ^ of the User bank with write-back");
    // The User bank's view of r8..r14 when the current mode has its own.
    auto user_reg = [&](unsigned r) -> std::uint32_t& {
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

void ArmExec::psr(Arm7tdmi& c, std::uint32_t i)
{
    const bool spsr = (i >> 22) & 1;
    if (!(i & (1u << 21))) {  // MRS
        const unsigned rd = (i >> 12) & 15;
        if (spsr && bank_of(c.cpsr_) == 0)
            report_unpredictable(c, "MRS of the SPSR in User or System mode (CPSR read)");
        const std::uint32_t v = spsr ? c.spsr() : c.cpsr_;
        if (rd == 15)
            report_unpredictable(c, "MRS into R15 (ignored)");
        else
            c.r_[rd] = v;
        return;
    }
    std::uint32_t v;
    if (i & (1u << 25))
        v = ror(i & 0xFF, ((i >> 8) & 15) * 2);
    else
        v = c.r(i & 15);
    std::uint32_t mask = 0;
    if (i & (1u << 16)) mask |= 0x000000FF;
    if (i & (1u << 17)) mask |= 0x0000FF00;
    if (i & (1u << 18)) mask |= 0x00FF0000;
    if (i & (1u << 19)) mask |= 0xFF000000;
    if (spsr) {
        if (bank_of(c.cpsr_) == 0) {
            report_unpredictable(c, "MSR of the SPSR in User or System mode (ignored)");
            return;
        }
        c.set_spsr((c.spsr() & ~mask) | (v & mask));
        return;
    }
    if ((c.cpsr_ & 0x1F) == 0x10) mask &= 0xFF000000;  // User mode: the flags only
    std::uint32_t now = (c.cpsr_ & ~mask) | (v & mask);
    if ((now ^ c.cpsr_) & FLAG_T) {
        report_unpredictable(c, "MSR changing the T bit (kept)");
        now = (now & ~FLAG_T) | (c.cpsr_ & FLAG_T);
    }
    c.set_cpsr(now);
}

void ArmExec::undefined(Arm7tdmi& c, std::uint32_t i)
{
    c.host_.undefined(c.cur_pc_, i, false);
    c.cycles += 1;
    c.enter(Exception::Undefined, c.cur_pc_ + 4);
    c.charge_refill(c.pc_);
}

template <bool Link> void ArmExec::branch(Arm7tdmi& c, std::uint32_t i)
{
    if constexpr (Link) c.r_[14] = c.cur_pc_ + 4;
    const std::uint32_t off = static_cast<std::uint32_t>(static_cast<std::int32_t>(i << 8) >> 6);
    c.write_pc(c.cur_pc_ + 8 + off);
}

void ArmExec::bx(Arm7tdmi& c, std::uint32_t i)
{
    const unsigned rm = i & 15;
    if (rm == 15) report_unpredictable(c, "BX R15");
    c.write_pc_interworking(rm == 15 ? c.cur_pc_ + 8 : c.r_[rm]);
}

void ArmExec::swi(Arm7tdmi& c, std::uint32_t i)
{
    ++c.code_stamp_;
    if (c.host_.swi(i & 0x00FFFFFF, false)) {
        c.stop();
        return;
    }
    c.enter(Exception::Swi, c.cur_pc_ + 4);
    c.charge_refill(c.pc_);
}

namespace {

template <std::size_t... I> constexpr std::array<Handler, sizeof...(I)> dp_table(std::index_sequence<I...>)
{
    // Index: opcode (4 bits), S, kind (0..2; 3 unused).
    return {&ArmExec::data_processing<(I >> 3) & 15, ((I >> 2) & 1) != 0, ((I & 3) == 3 ? 2 : (I & 3))>...};
}
constexpr auto DP = dp_table(std::make_index_sequence<128>{});

template <std::size_t... I> constexpr std::array<Handler, sizeof...(I)> single_table(std::index_sequence<I...>)
{
    // Index: bits 25..20 of the instruction (I, P, U, B, W, L).
    return {&ArmExec::single<((I >> 5) & 1) != 0, ((I >> 4) & 1) != 0, ((I >> 3) & 1) != 0, ((I >> 2) & 1) != 0,
        ((I >> 1) & 1) != 0, (I & 1) != 0>...};
}
constexpr auto SINGLE = single_table(std::make_index_sequence<64>{});

inline Handler dp_handler(std::uint32_t i)
{
    const unsigned kind = (i & (1u << 25)) ? 0 : (i & 0x10) ? 2 : 1;
    return DP[(((i >> 21) & 15) << 3) | (((i >> 20) & 1) << 2) | kind];
}

}  // namespace

// The handler for an instruction (its condition is checked by the caller).
Handler ArmExec::decode(std::uint32_t i)
{
    switch ((i >> 25) & 7) {
    case 0:
        if ((i & 0x90) == 0x90) {
            if ((i & 0x0FC000F0) == 0x00000090) return &multiply;
            if ((i & 0x0F8000F0) == 0x00800090) return &multiply_long;
            if ((i & 0x0FB00FF0) == 0x01000090) return &swap;
            if ((i & 0x60) != 0) return &halfword;
            return &undefined;
        }
        if ((i & 0x01900000) == 0x01000000) {  // TST/TEQ/CMP/CMN without S: PSR transfers, BX
            if ((i & 0x0FFFFFF0) == 0x012FFF10) return &bx;
            if ((i & 0x0FBF0FFF) == 0x010F0000 || (i & 0x0FB0FFF0) == 0x0120F000) return &psr;
            return &undefined;
        }
        return dp_handler(i);
    case 1:
        if ((i & 0x01900000) == 0x01000000) {
            if ((i & 0x0FB0F000) == 0x0320F000) return &psr;
            return &undefined;
        }
        return dp_handler(i);
    case 2: return SINGLE[(i >> 20) & 0x3F];
    case 3:
        if (i & 0x10) return &undefined;
        return SINGLE[(i >> 20) & 0x3F];
    case 4: {
        if (i & (1u << 22)) return &block;
        static constexpr Handler plain[16] = {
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
        return plain[(((i >> 23) & 3) << 2) | (((i >> 21) & 1) << 1) | ((i >> 20) & 1)];
    }
    case 5: return (i & (1u << 24)) ? &branch<true> : &branch<false>;
    case 6: return &undefined;  // coprocessor transfers: no coprocessor here
    default:
        if (!(i & (1u << 24))) return &undefined;  // CDP, MCR, MRC
        return &swi;
    }
}

Handler arm_handler(std::uint32_t i)
{
    return ArmExec::decode(i);
}

bool arm_ends_block(std::uint32_t i)
{
    const Handler h = ArmExec::decode(i);
    if (h == &ArmExec::undefined || h == &ArmExec::swi || h == &ArmExec::bx || h == &ArmExec::branch<false> ||
        h == &ArmExec::branch<true> || h == &ArmExec::psr)
        return true;
    const unsigned cls = (i >> 25) & 7;
    if (cls == 4) return (i & (1u << 20)) && (i & 0x8000);  // LDM with PC
    if (h == &ArmExec::halfword) return ((i >> 12) & 15) == 15 || (!(i & (1u << 20)) && ((i >> 5) & 3) != 1);
    return ((i >> 12) & 15) == 15;  // PC written (data processing, loads), or read oddly
}

void report_unpredictable(Arm7tdmi& c, const char* what)
{
    c.host_.unpredictable(what, c.cur_pc_);
}

void execute_arm_block(Arm7tdmi& c, std::uint32_t i)
{
    ArmExec::decode(i)(c, i);
}

void Arm7tdmi::exec_arm(std::uint32_t i)
{
    const std::uint32_t cond = i >> 28;
    if (cond != 0xE && !((COND[cond] >> (cpsr_ >> 28)) & 1)) [[unlikely]] {
        if (cond == 0xF) host_.unpredictable("the NV condition (not executed)", cur_pc_);
        return;
    }
    ArmExec::decode(i)(*this, i);
}

// The run loop. ARM code from memory runs as decoded blocks (blocks.cpp); everything
// else (Thumb, interrupts to take, fetches the host serves, debugging) through step().
void Arm7tdmi::run(std::uint64_t limit, bool stop_at_jump, bool resume, bool single)
{
    ++code_stamp_;  // memory may have changed from outside since the last run
    limit_ = limit;
    bp_hit_ = wp_hit_ = false;
    first_of_run_ = resume;
    jumped = false;
    update_debug_flag();
    if (single) {
        debug_ = true;
        update_attention();
    }
    while (cycles < limit_) {
        if (attention_ && debug_) [[unlikely]] {
            if (trace_hook) trace_hook(trace_user, pc_);
            const bool interrupt = interrupt_pending();
            if (!interrupt && !first_of_run_ && std::binary_search(breakpoints_.begin(), breakpoints_.end(), pc_)) {
                bp_hit_ = true;
                return;
            }
            first_of_run_ = false;
            const std::uint32_t at = pc_;
            const std::uint64_t c0 = cycles;
            step();
            if (profiling_) {
                auto& e = profile_[interrupt ? pc_ : at];
                e.cycles += cycles - c0;
                if (!interrupt) e.instructions += 1;
            }
            if (single || wp_hit_) return;
            if (stop_at_jump && jumped && (!jump_hook || jump_hook(jump_user))) return;
            continue;
        }
        if (!attention_ && pt_[pc_ >> PAGE_BITS].read) [[likely]] {
            if (run_block(stop_at_jump)) return;
            continue;
        }
        step();
        if (stop_at_jump && jumped && (!jump_hook || jump_hook(jump_user))) return;
    }
}

}  // namespace sim::cpu
