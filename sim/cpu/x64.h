// A small x86-64 encoder for the core's JIT: the few instruction forms it emits, with
// registers and [base + index * scale + disp] memory operands. Written from the Intel SDM's
// encoding tables (REX, ModRM, SIB).
#pragma once

#include <cstdint>
#include <cstring>

namespace sim::cpu::x64 {

enum Reg : int { RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8, R9, R10, R11, R12, R13, R14, R15 };
constexpr int NONE = -1;

struct Mem {
    int base;
    std::int32_t disp = 0;
    int index = NONE;
    int scale = 0;  // log2 of the factor
};

// Condition codes (the low nibble of Jcc / SETcc).
enum Cc : std::uint8_t { O = 0, NO = 1, B = 2, AE = 3, E = 4, NE = 5, BE = 6, A = 7, S = 8, NS = 9, L = 0xC, GE = 0xD };

// ALU group: the /digit of 81 /n and the opcode of the r/m, r form (digit * 8 + 1).
enum Alu : std::uint8_t { ADD = 0, OR = 1, ADC = 2, SBB = 3, AND = 4, SUB = 5, XOR = 6, CMP = 7 };
// Shift group: the /digit of C1 /n.
enum Shift : std::uint8_t { ROL = 0, ROR = 1, SHL = 4, SHR = 5, SAR = 7 };

class Emitter {
public:
    // Code is written at `buf` and will run at `origin` (relative jumps are made for it).
    Emitter(std::uint8_t* buf, const std::uint8_t* origin) : buf_(buf), p_(buf), origin_(origin) { }

    std::size_t size() const { return static_cast<std::size_t>(p_ - buf_); }
    const std::uint8_t* here() const { return origin_ + size(); }
    const std::uint8_t* addr(std::size_t offset) const { return origin_ + offset; }

    void byte(std::uint8_t v) { *p_++ = v; }
    void d32(std::uint32_t v)
    {
        std::memcpy(p_, &v, 4);
        p_ += 4;
    }
    void d64(std::uint64_t v)
    {
        std::memcpy(p_, &v, 8);
        p_ += 8;
    }

    // --- moves
    void mov_rm(int r, Mem m, bool w = false) { op_mem({0x8B}, r, m, w); }  // r = [m]
    void mov_mr(Mem m, int r, bool w = false) { op_mem({0x89}, r, m, w); }  // [m] = r
    void mov_rr(int dst, int src, bool w = false) { op_rr({0x89}, src, dst, w); }
    void mov_ri(int r, std::uint32_t v)  // 32 bits, zero-extended
    {
        rex(false, 0, NONE, r);
        byte(static_cast<std::uint8_t>(0xB8 + (r & 7)));
        d32(v);
    }
    void mov_ri64(int r, std::uint64_t v)
    {
        rex(true, 0, NONE, r);
        byte(static_cast<std::uint8_t>(0xB8 + (r & 7)));
        d64(v);
    }
    void mov_mi(Mem m, std::uint32_t v) { op_mem({0xC7}, 0, m, false, 4, v); }  // dword [m] = v
    void mov_mi8(Mem m, std::uint8_t v) { op_mem({0xC6}, 0, m, false, 1, v); }  // byte [m] = v
    void movzx_rm8(int r, Mem m) { op_mem({0x0F, 0xB6}, r, m, false); }
    void movzx_rr8(int dst, int src) { op_rr({0x0F, 0xB6}, dst, src, false, true); }
    void mov_m8r(Mem m, int r) { op_mem({0x88}, r, m, false, 0, 0, true); }  // byte [m] = r8
    void lea(int r, Mem m, bool w = true) { op_mem({0x8D}, r, m, w); }

    // --- arithmetic
    void alu_rr(Alu op, int dst, int src, bool w = false)
    {
        op_rr({static_cast<std::uint8_t>(op * 8 + 1)}, src, dst, w);
    }
    void alu_rm(Alu op, int dst, Mem m, bool w = false) { op_mem({static_cast<std::uint8_t>(op * 8 + 3)}, dst, m, w); }
    void alu_ri(Alu op, int r, std::uint32_t v, bool w = false)
    {
        if (static_cast<std::int32_t>(v) >= -128 && static_cast<std::int32_t>(v) <= 127) {
            op_rr({0x83}, op, r, w);
            byte(static_cast<std::uint8_t>(v));
        } else {
            op_rr({0x81}, op, r, w);
            d32(v);
        }
    }
    void alu_mi(Alu op, Mem m, std::uint32_t v, bool w = false) { op_mem({0x81}, op, m, w, 4, v); }
    void imul_rri(int dst, int src, std::int8_t v)
    {
        op_rr({0x6B}, dst, src, false);
        byte(static_cast<std::uint8_t>(v));
    }
    void test_rr(int a, int b, bool w = false) { op_rr({0x85}, b, a, w); }
    void test_mi(Mem m, std::uint32_t v) { op_mem({0xF7}, 0, m, false, 4, v); }
    void not_r(int r) { op_rr({0xF7}, 2, r, false); }
    void shift_ri(Shift op, int r, std::uint8_t n, bool w = false)
    {
        op_rr({0xC1}, op, r, w);
        byte(n);
    }
    void bt_ri(int r, std::uint8_t bit, bool w = false)
    {
        op_rr({0x0F, 0xBA}, 4, r, w);
        byte(bit);
    }
    void bts_ri(int r, std::uint8_t bit, bool w = false)
    {
        op_rr({0x0F, 0xBA}, 5, r, w);
        byte(bit);
    }
    void bt_mi(Mem m, std::uint8_t bit) { op_mem({0x0F, 0xBA}, 4, m, false, 1, bit); }
    void btr_ri(int r, std::uint8_t bit, bool w = false)
    {
        op_rr({0x0F, 0xBA}, 6, r, w);
        byte(bit);
    }
    void cmov(Cc cc, int dst, int src, bool w = false)
    {
        op_rr({0x0F, static_cast<std::uint8_t>(0x40 + cc)}, dst, src, w);
    }
    void cmp_m8i(Mem m, std::uint8_t v) { op_mem({0x80}, 7, m, false, 1, v); }
    void test_ri(int r, std::uint32_t v)
    {
        op_rr({0xF7}, 0, r, false);
        d32(v);
    }
    void movzx_rm16(int r, Mem m) { op_mem({0x0F, 0xB7}, r, m, false); }
    void bt_rr(int r, int bit) { op_rr({0x0F, 0xA3}, bit, r, false); }
    void setcc(Cc cc, int r) { op_rr({0x0F, static_cast<std::uint8_t>(0x90 + cc)}, 0, r, false, true); }
    void cmc() { byte(0xF5); }
    void lahf() { byte(0x9F); }

    // --- control
    void call_abs(std::uint64_t fn)
    {
        mov_ri64(RAX, fn);
        byte(0xFF);
        byte(0xD0);  // call rax
    }
    void jmp_r(int r) { op_rr({0xFF}, 4, r, false); }
    void push(int r)
    {
        rex(false, 0, NONE, r);
        byte(static_cast<std::uint8_t>(0x50 + (r & 7)));
    }
    void pop(int r)
    {
        rex(false, 0, NONE, r);
        byte(static_cast<std::uint8_t>(0x58 + (r & 7)));
    }
    void ret() { byte(0xC3); }

    // Jumps to a known place, or forward to a place patched later (the offset of its rel32).
    std::size_t call_fwd()  // a call of code put later (bind it there)
    {
        byte(0xE8);
        d32(0);
        return size() - 4;
    }
    void jmp(const std::uint8_t* to)
    {
        byte(0xE9);
        rel32(to);
    }
    void jcc(Cc cc, const std::uint8_t* to)
    {
        byte(0x0F);
        byte(static_cast<std::uint8_t>(0x80 + cc));
        rel32(to);
    }
    std::size_t jcc_fwd(Cc cc)
    {
        jcc(cc, here() + 6);
        return size() - 4;
    }
    std::size_t jmp_fwd()
    {
        jmp(here() + 5);
        return size() - 4;
    }
    // Points the forward jump whose rel32 is at `at` to here, or to the code at `to`.
    void bind(std::size_t at) { bind_to(at, size()); }
    void bind_to(std::size_t at, std::size_t to)
    {
        const auto rel = static_cast<std::int32_t>(static_cast<std::int64_t>(to) - static_cast<std::int64_t>(at + 4));
        std::memcpy(buf_ + at, &rel, 4);
    }

private:
    void rex(bool w, int reg, int index, int base, bool byte_regs = false)
    {
        const int r = 0x40 | (w ? 8 : 0) | ((reg >> 3) & 1) << 2 | (index > 0 ? ((index >> 3) & 1) << 1 : 0) |
            (base > 0 ? (base >> 3) & 1 : 0);
        // SPL, BPL, SIL, DIL need a REX byte to be named as byte registers.
        if (r != 0x40 || (byte_regs && ((reg >= 4 && reg < 8) || (base >= 4 && base < 8))))
            byte(static_cast<std::uint8_t>(r));
    }
    void opcode(std::initializer_list<std::uint8_t> op)
    {
        for (std::uint8_t b : op) byte(b);
    }
    // r/m = register `rm`, reg field `reg` (a register or an opcode digit).
    void op_rr(std::initializer_list<std::uint8_t> op, int reg, int rm, bool w, bool byte_regs = false)
    {
        rex(w, reg, NONE, rm, byte_regs);
        opcode(op);
        byte(static_cast<std::uint8_t>(0xC0 | (reg & 7) << 3 | (rm & 7)));
    }
    // r/m = memory; then `imm_bytes` of an immediate.
    void op_mem(std::initializer_list<std::uint8_t> op, int reg, Mem m, bool w, int imm_bytes = 0,
        std::uint32_t imm = 0, bool byte_regs = false)
    {
        rex(w, reg, m.index, m.base, byte_regs);
        opcode(op);
        const int mod = (m.disp == 0 && (m.base & 7) != 5) ? 0 : (m.disp >= -128 && m.disp <= 127) ? 1 : 2;
        if (m.index == NONE && (m.base & 7) != 4) {
            byte(static_cast<std::uint8_t>(mod << 6 | (reg & 7) << 3 | (m.base & 7)));
        } else {
            byte(static_cast<std::uint8_t>(mod << 6 | (reg & 7) << 3 | 4));
            const int index = m.index == NONE ? 4 : m.index;
            byte(static_cast<std::uint8_t>(m.scale << 6 | (index & 7) << 3 | (m.base & 7)));
        }
        if (mod == 1) byte(static_cast<std::uint8_t>(m.disp));
        if (mod == 2) d32(static_cast<std::uint32_t>(m.disp));
        if (imm_bytes == 1) byte(static_cast<std::uint8_t>(imm));
        if (imm_bytes == 4) d32(imm);
    }
    void rel32(const std::uint8_t* to)
    {
        const auto rel = static_cast<std::int32_t>(to - (here() + 4));
        d32(static_cast<std::uint32_t>(rel));
    }

    std::uint8_t* buf_;
    std::uint8_t* p_;
    const std::uint8_t* origin_;
};

}  // namespace sim::cpu::x64
