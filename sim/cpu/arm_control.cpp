// ARM instructions that change the flow or the status registers: B, BL, BX, SWI, the PSR
// transfers (MRS, MSR) and the undefined encodings.
#include "arm_exec.h"

#include "alu.h"

namespace sim::cpu {

// Handlers here compute a new status word or target and leave mode changes and the pipeline to the
// core, through set_cpsr, write_pc and enter. cur_pc_ is the running instruction's own address, so
// return addresses are cur_pc_ + 4 and branches count from cur_pc_ + 8. Where an exception is
// entered, the refill is charged afterwards, because by then pc_ is the address being fetched
// from.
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
    // Each field bit opens one byte of the status register: bits 19 and 16 together give
    // 0xFF0000FF. Bytes left closed keep their old value in the merges below.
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
    // Shifting left by 8 brings the field's sign bit to bit 31, and the arithmetic shift right by
    // 6 leaves the offset times four. A field of 0xFFFFFE gives -8, a branch to itself.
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
    c.outside_may_write();
    // When the host returns true the run stops and no exception is entered; otherwise the
    // program's own SWI vector is taken.
    if (c.host_.swi(i & 0x00FFFFFF, false)) {
        c.stop();
        return;
    }
    c.enter(Exception::Swi, c.cur_pc_ + 4);
    c.charge_refill(c.pc_);
}

template void ArmExec::branch<false>(Arm7tdmi& c, std::uint32_t i);
template void ArmExec::branch<true>(Arm7tdmi& c, std::uint32_t i);

}  // namespace sim::cpu
