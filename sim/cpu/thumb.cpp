// The Thumb instruction set of ARMv4T, by the nineteen formats of the ARM7TDMI's manual.
//
// Choices where the architecture leaves the result unpredictable:
// - hi-register ADD/CMP/MOV with two low registers: done as written;
// - BX with H1 set: done as BX; BX PC from a halfword-aligned address: to the word below;
// - PUSH/POP/LDMIA/STMIA with an empty list: as the ARM form (R15, the base moves by 64),
//   R15 stored as the instruction's address + 6 (the ARM7TDMI's value in Thumb state);
// - STMIA with the base in the list, not the lowest: the written-back value is stored;
//   LDMIA with the base in the list: the loaded value is kept (no write-back);
// - MUL: C is left as it is.
#include "arm7tdmi.h"

#include "alu.h"
#include "timing.h"

namespace sim::cpu {

bool cond_passes(std::uint32_t cond, std::uint32_t cpsr);

struct ThumbExec {
    static void set_nzcv(Arm7tdmi& c, std::uint32_t r, std::uint32_t carry, std::uint32_t ov)
    {
        c.cpsr_ = (c.cpsr_ & 0x0FFFFFFFu) | nz(r) | (carry << 29) | (ov << 28);
    }
    static void set_nzc(Arm7tdmi& c, std::uint32_t r, std::uint32_t carry)
    {
        c.cpsr_ = (c.cpsr_ & 0x1FFFFFFFu) | nz(r) | (carry << 29);
    }
    static void set_nz(Arm7tdmi& c, std::uint32_t r) { c.cpsr_ = (c.cpsr_ & 0x3FFFFFFFu) | nz(r); }

    static void alu(Arm7tdmi& c, std::uint16_t i);
    static void hi_ops(Arm7tdmi& c, std::uint16_t i);
    // PUSH (STMDB SP!), POP and LDMIA/STMIA Rb! (both ascending from the base).
    static void transfer_multiple(Arm7tdmi& c, unsigned base_reg, std::uint32_t list, bool load, bool push);
    static void undefined(Arm7tdmi& c, std::uint16_t i)
    {
        c.host_.undefined(c.cur_pc_, i, true);
        c.cycles += 1;
        c.enter(Exception::Undefined, c.cur_pc_ + 2);
        c.charge_refill(c.pc_);
    }
    static void load_store(Arm7tdmi& c, std::uint32_t addr, unsigned rd, unsigned kind);
};

// kind: 0 STR, 1 STRH, 2 STRB, 3 LDRSB, 4 LDR, 5 LDRH, 6 LDRB, 7 LDRSH
void ThumbExec::load_store(Arm7tdmi& c, std::uint32_t addr, unsigned rd, unsigned kind)
{
    if (kind < 3) {
        const unsigned size = kind == 0 ? 4 : kind == 1 ? 2 : 1;
        c.store(addr, size, c.r_[rd]);
        return;
    }
    bool ok = true;
    std::uint32_t v;
    switch (kind) {
    case 3: v = static_cast<std::uint32_t>(static_cast<std::int8_t>(c.load(addr, 1, ok))); break;
    case 4: {
        v = c.load(addr, 4, ok);
        const unsigned rot = (addr & 3) * 8;
        if (rot) v = (v >> rot) | (v << (32 - rot));
        break;
    }
    case 5:
        v = c.load(addr, 2, ok);
        if (addr & 1) v = (v >> 8) | (v << 24);
        break;
    case 6: v = c.load(addr, 1, ok); break;
    default:
        if (addr & 1)
            v = static_cast<std::uint32_t>(static_cast<std::int8_t>(c.load(addr, 2, ok) >> 8));
        else
            v = static_cast<std::uint32_t>(static_cast<std::int16_t>(c.load(addr, 2, ok)));
        break;
    }
    c.cycles += 1;
    if (ok) c.r_[rd] = v;
}

void ThumbExec::alu(Arm7tdmi& c, std::uint16_t i)
{
    const unsigned op = (i >> 6) & 15, rs = (i >> 3) & 7, rd = i & 7;
    const std::uint32_t a = c.r_[rd], b = c.r_[rs];
    const std::uint32_t cf = (c.cpsr_ >> 29) & 1;
    std::uint32_t carry = cf, ov = (c.cpsr_ >> 28) & 1, r;
    switch (op) {
    case 0x0:
        r = a & b;
        c.r_[rd] = r;
        set_nz(c, r);
        return;
    case 0x1:
        r = a ^ b;
        c.r_[rd] = r;
        set_nz(c, r);
        return;
    case 0x2:
    case 0x3:
    case 0x4:
    case 0x7: {
        const unsigned n = b & 0xFF;
        c.cycles += 1;
        r = a;
        if (n != 0) {
            switch (op) {
            case 0x2:
                if (n < 32) {
                    carry = (a >> (32 - n)) & 1;
                    r = a << n;
                } else {
                    carry = n == 32 ? (a & 1) : 0;
                    r = 0;
                }
                break;
            case 0x3:
                if (n < 32) {
                    carry = (a >> (n - 1)) & 1;
                    r = a >> n;
                } else {
                    carry = n == 32 ? (a >> 31) : 0;
                    r = 0;
                }
                break;
            case 0x4:
                if (n < 32) {
                    carry = (a >> (n - 1)) & 1;
                    r = static_cast<std::uint32_t>(static_cast<std::int32_t>(a) >> n);
                } else {
                    carry = a >> 31;
                    r = carry ? ~0u : 0u;
                }
                break;
            default: {
                const unsigned k = n & 31;
                if (k == 0)
                    carry = a >> 31;
                else {
                    carry = (a >> (k - 1)) & 1;
                    r = (a >> k) | (a << (32 - k));
                }
                break;
            }
            }
        }
        c.r_[rd] = r;
        set_nzc(c, r, carry);
        return;
    }
    case 0x5:
        r = add_with_carry(a, b, cf, carry, ov);
        c.r_[rd] = r;
        break;
    case 0x6:
        r = add_with_carry(a, ~b, cf, carry, ov);
        c.r_[rd] = r;
        break;
    case 0x8: set_nz(c, a & b); return;
    case 0x9:
        r = add_with_carry(0, ~b, 1, carry, ov);
        c.r_[rd] = r;
        break;
    case 0xA: r = add_with_carry(a, ~b, 1, carry, ov); break;
    case 0xB: r = add_with_carry(a, b, 0, carry, ov); break;
    case 0xC:
        r = a | b;
        c.r_[rd] = r;
        set_nz(c, r);
        return;
    case 0xD:
        c.cycles += multiply_cycles(a, true);
        r = a * b;
        c.r_[rd] = r;
        set_nz(c, r);
        return;
    case 0xE:
        r = a & ~b;
        c.r_[rd] = r;
        set_nz(c, r);
        return;
    default:
        r = ~b;
        c.r_[rd] = r;
        set_nz(c, r);
        return;
    }
    set_nzcv(c, r, carry, ov);
}

void ThumbExec::hi_ops(Arm7tdmi& c, std::uint16_t i)
{
    const unsigned op = (i >> 8) & 3;
    const unsigned rd = (i & 7) | ((i >> 4) & 8), rs = ((i >> 3) & 15);
    const std::uint32_t pc_value = c.cur_pc_ + 4;
    const std::uint32_t vs = rs == 15 ? pc_value : c.r_[rs];
    if (op == 3) {
        if (i & 0x80) report_unpredictable(c, "Thumb BX with H1 set (done as BX)");
        std::uint32_t target = vs;
        if (rs == 15 && (c.cur_pc_ & 2)) report_unpredictable(c, "Thumb BX PC from a halfword-aligned address");
        if (rs == 15) target &= ~3u;
        c.write_pc_interworking(target);
        return;
    }
    if (!(i & 0xC0)) report_unpredictable(c, "a Thumb hi-register operation on two low registers (done as written)");
    const std::uint32_t vd = rd == 15 ? pc_value : c.r_[rd];
    switch (op) {
    case 0: {
        const std::uint32_t r = vd + vs;
        if (rd == 15)
            c.write_pc(r);
        else
            c.r_[rd] = r;
        return;
    }
    case 1: {
        std::uint32_t carry, ov;
        const std::uint32_t r = add_with_carry(vd, ~vs, 1, carry, ov);
        set_nzcv(c, r, carry, ov);
        return;
    }
    default:
        if (rd == 15)
            c.write_pc(vs);
        else
            c.r_[rd] = vs;
        return;
    }
}

// As the ARM forms they stand for, with the same registers, timing and abort behaviour.
void ThumbExec::transfer_multiple(Arm7tdmi& c, unsigned rb, std::uint32_t list, bool load, bool push)
{
    const std::uint32_t pu = push ? 0x01000000u /*P, DB*/ : 0x00800000u /*U, IA*/;
    const std::uint32_t arm = 0xE8200000u | pu | (load ? 0x00100000u : 0u) | (rb << 16) | list;
    execute_arm_block(c, arm);
}

void Arm7tdmi::exec_thumb(std::uint32_t insn)
{
    const auto i = static_cast<std::uint16_t>(insn);
    switch (i >> 11) {
    case 0x00:
    case 0x01:
    case 0x02: {  // shift by immediate
        const unsigned op = (i >> 11) & 3, n = (i >> 6) & 31, rs = (i >> 3) & 7, rd = i & 7;
        const std::uint32_t v = r_[rs];
        std::uint32_t carry = (cpsr_ >> 29) & 1, r;
        if (op == 0) {
            if (n == 0)
                r = v;
            else {
                carry = (v >> (32 - n)) & 1;
                r = v << n;
            }
        } else if (op == 1) {
            if (n == 0) {
                carry = v >> 31;
                r = 0;
            } else {
                carry = (v >> (n - 1)) & 1;
                r = v >> n;
            }
        } else {
            const unsigned k = n == 0 ? 32 : n;
            carry = (v >> (k - 1)) & 1;
            r = k == 32 ? ((v >> 31) ? ~0u : 0u) : static_cast<std::uint32_t>(static_cast<std::int32_t>(v) >> k);
        }
        r_[rd] = r;
        ThumbExec::set_nzc(*this, r, carry);
        return;
    }
    case 0x03: {  // add/subtract
        const unsigned rs = (i >> 3) & 7, rd = i & 7, rn = (i >> 6) & 7;
        const std::uint32_t b = (i & 0x400) ? rn : r_[rn];
        std::uint32_t carry, ov, r;
        if (i & 0x200)
            r = add_with_carry(r_[rs], ~b, 1, carry, ov);
        else
            r = add_with_carry(r_[rs], b, 0, carry, ov);
        r_[rd] = r;
        ThumbExec::set_nzcv(*this, r, carry, ov);
        return;
    }
    case 0x04:
    case 0x05:
    case 0x06:
    case 0x07: {  // move/compare/add/subtract immediate
        const unsigned rd = (i >> 8) & 7;
        const std::uint32_t imm = i & 0xFF;
        std::uint32_t carry, ov, r;
        switch ((i >> 11) & 3) {
        case 0:
            r_[rd] = imm;
            ThumbExec::set_nz(*this, imm);
            return;
        case 1: r = add_with_carry(r_[rd], ~imm, 1, carry, ov); break;
        case 2:
            r = add_with_carry(r_[rd], imm, 0, carry, ov);
            r_[rd] = r;
            break;
        default:
            r = add_with_carry(r_[rd], ~imm, 1, carry, ov);
            r_[rd] = r;
            break;
        }
        ThumbExec::set_nzcv(*this, r, carry, ov);
        return;
    }
    case 0x08:
        if (i & 0x400) return ThumbExec::hi_ops(*this, i);
        return ThumbExec::alu(*this, i);
    case 0x09: {  // PC-relative load
        const std::uint32_t addr = ((cur_pc_ + 4) & ~3u) + (i & 0xFF) * 4;
        return ThumbExec::load_store(*this, addr, (i >> 8) & 7, 4);
    }
    case 0x0A:
    case 0x0B: {  // register offset
        const std::uint32_t addr = r_[(i >> 3) & 7] + r_[(i >> 6) & 7];
        static constexpr unsigned kinds[8] = {0, 1, 2, 3, 4, 5, 6, 7};
        return ThumbExec::load_store(*this, addr, i & 7, kinds[(i >> 9) & 7]);
    }
    case 0x0C:
    case 0x0D:
    case 0x0E:
    case 0x0F: {  // immediate offset, word and byte
        const bool byte = i & 0x1000, l = i & 0x0800;
        const std::uint32_t addr = r_[(i >> 3) & 7] + ((i >> 6) & 31) * (byte ? 1 : 4);
        return ThumbExec::load_store(*this, addr, i & 7, l ? (byte ? 6 : 4) : (byte ? 2 : 0));
    }
    case 0x10:
    case 0x11: {  // halfword immediate offset
        const std::uint32_t addr = r_[(i >> 3) & 7] + ((i >> 6) & 31) * 2;
        return ThumbExec::load_store(*this, addr, i & 7, (i & 0x0800) ? 5 : 1);
    }
    case 0x12:
    case 0x13: {  // SP-relative
        const std::uint32_t addr = r_[13] + (i & 0xFF) * 4;
        return ThumbExec::load_store(*this, addr, (i >> 8) & 7, (i & 0x0800) ? 4 : 0);
    }
    case 0x14:
    case 0x15: {  // load address
        const std::uint32_t base = (i & 0x0800) ? r_[13] : ((cur_pc_ + 4) & ~3u);
        r_[(i >> 8) & 7] = base + (i & 0xFF) * 4;
        return;
    }
    case 0x16:
    case 0x17:
        if ((i & 0x0F00) == 0x0000) {  // add offset to SP
            const std::uint32_t off = (i & 0x7F) * 4;
            r_[13] = (i & 0x80) ? r_[13] - off : r_[13] + off;
            return;
        }
        if ((i & 0x0600) == 0x0400) {  // PUSH / POP
            const bool load = i & 0x0800;
            std::uint32_t list = i & 0xFF;
            if (i & 0x100) list |= load ? 0x8000 : 0x4000;
            return ThumbExec::transfer_multiple(*this, 13, list, load, !load);
        }
        return ThumbExec::undefined(*this, i);
    case 0x18:
    case 0x19:  // LDMIA / STMIA
        return ThumbExec::transfer_multiple(*this, (i >> 8) & 7, i & 0xFF, (i & 0x0800) != 0, false);
    case 0x1A:
    case 0x1B: {  // conditional branch, SWI
        const unsigned cond = (i >> 8) & 15;
        if (cond == 0xF) {
            outside_may_write();
            if (host_.swi(i & 0xFF, true)) {
                stop();
                return;
            }
            enter(Exception::Swi, cur_pc_ + 2);
            charge_refill(pc_);
            return;
        }
        if (cond == 0xE) return ThumbExec::undefined(*this, i);
        if (!cond_passes(cond, cpsr_)) return;
        const std::uint32_t off =
            static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(i & 0xFF)) * 2);
        write_pc(cur_pc_ + 4 + off);
        return;
    }
    case 0x1C: {  // unconditional branch
        const std::uint32_t off =
            static_cast<std::uint32_t>((static_cast<std::int32_t>(static_cast<std::uint32_t>(i) << 21) >> 21) * 2);
        write_pc(cur_pc_ + 4 + off);
        return;
    }
    case 0x1D: return ThumbExec::undefined(*this, i);  // BLX suffix: ARMv5
    case 0x1E: {  // BL, first half
        const std::uint32_t off =
            static_cast<std::uint32_t>((static_cast<std::int32_t>(static_cast<std::uint32_t>(i) << 21) >> 21));
        r_[14] = cur_pc_ + 4 + (off << 12);
        return;
    }
    default: {  // BL, second half
        const std::uint32_t target = r_[14] + (static_cast<std::uint32_t>(i & 0x7FF) << 1);
        r_[14] = (cur_pc_ + 2) | 1;
        write_pc(target);
        return;
    }
    }
}

}  // namespace sim::cpu
