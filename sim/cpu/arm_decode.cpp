// ARM decode: the condition, the handler of each encoding, and where a decoded block
// must end.
#include "arm_exec.h"

#include "alu.h"

namespace sim::cpu {

bool cond_passes(std::uint32_t cond, std::uint32_t cpsr)
{
    return (COND[cond] >> (cpsr >> 28)) & 1;
}

namespace {

inline Handler dp_handler(std::uint32_t i)
{
    const unsigned kind = (i & (1u << 25)) ? 0 : (i & 0x10) ? 2 : 1;
    return ArmExec::DP[(((i >> 21) & 15) << 3) | (((i >> 20) & 1) << 2) | kind];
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
        return BLOCK_PLAIN[(((i >> 23) & 3) << 2) | (((i >> 21) & 1) << 1) | ((i >> 20) & 1)];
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

}  // namespace sim::cpu
