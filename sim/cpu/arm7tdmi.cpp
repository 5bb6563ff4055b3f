// The core's state: registers, banks and modes, reset, exception entry, PC writes that
// change state. Memory is in memory.cpp, the run loop in run.cpp, the ARM instruction set
// in arm_*.cpp, Thumb in thumb.cpp, decoded blocks in blocks.cpp.
#include "arm7tdmi.h"

#include <algorithm>

namespace sim::cpu {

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

void report_unpredictable(Arm7tdmi& c, const char* what)
{
    c.host_.unpredictable(what, c.cur_pc_);
}

}  // namespace sim::cpu
