// ARM code run as decoded blocks against the same code run one step at a time: the run
// loop may stop, take an interrupt, enter an abort or see a store into its own code at any
// instruction of a block, and must leave the core exactly as the steps do (registers,
// modes, cycles, instruction count, memory).
#include "cpu/arm7tdmi.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

using sim::cpu::Arm7tdmi;

constexpr std::uint32_t CODE = 0x00100000, DATA = 0x00200000, HOST = 0xFFFF0000;
constexpr std::uint32_t PAGE = 1u << sim::cpu::PAGE_BITS;
constexpr std::uint32_t B_SELF = 0xEAFFFFFE;  // b .
constexpr std::uint32_t MOV_R6 = 0xE3A06055;  // mov r6, #0x55: r11 holds it, to store into code

// The host's page: a store to HOST raises nIRQ (as a peripheral that interrupts at once),
// to HOST + 8 gives the code 3 wait states, to HOST + 12 maps other code where it runs
// (as a remap does), to HOST + 16 writes mov r6, #0x55 over the code at the offset stored
// (as a DMA would); loads abort.
struct IrqOnWriteHost final : sim::cpu::Host {
    Arm7tdmi* core = nullptr;
    std::uint8_t* other_code = nullptr;
    std::uint8_t* code = nullptr;
    bool reports = false;  // tells the core of each change it makes to the code
    bool read(std::uint32_t, unsigned, std::uint32_t&) override { return false; }
    bool write(std::uint32_t a, unsigned, std::uint32_t v) override
    {
        if (a == HOST + 8)
            core->set_wait(CODE, PAGE, 3);
        else if (a == HOST + 12)
            core->map(CODE, PAGE, other_code, other_code, 1);
        else if (a == HOST + 16) {
            std::memcpy(code + (v & (PAGE - 4)), &MOV_R6, 4);
            if (reports) core->code_written(CODE + (v & (PAGE - 4)), 4);
        } else
            core->set_nirq(true);
        return true;
    }
    bool fetch(std::uint32_t, unsigned, std::uint32_t&) override { return false; }
    bool swi(std::uint32_t, bool) override { return false; }
    void undefined(std::uint32_t, std::uint32_t, bool) override { }
    void unpredictable(const char*, std::uint32_t) override { }
    void watch_hit(std::uint32_t, unsigned, bool) override { }
};

// Whether the blocks run as native code (the JIT) or through their handlers: every test
// runs both ways.
bool use_jit = true;
std::size_t jit_arena = 0;  // the code arena's size (0: the core's default)
// Whether the host reports its changes of the code the core cannot store into.
bool writes_reported = false;

struct Machine {
    IrqOnWriteHost host;
    std::vector<std::uint8_t> vectors = std::vector<std::uint8_t>(PAGE), code = std::vector<std::uint8_t>(PAGE),
                              data = std::vector<std::uint8_t>(PAGE), other = std::vector<std::uint8_t>(PAGE);
    Arm7tdmi core{host};

    // `read_only_code`: the core cannot store into the code (as into the flash).
    explicit Machine(const std::vector<std::uint32_t>& program, bool read_only_code = false)
    {
        host.core = &core;
        core.set_jit(use_jit, jit_arena);
        if (writes_reported) core.set_code_writes_reported(true);
        host.reports = writes_reported;
        host.code = code.data();
        host.other_code = other.data();
        for (std::uint32_t a = 0; a < 0x100; a += 4) put(other, a, MOV_R6);
        put(other, 0x100, B_SELF);
        // Every exception vector notes LR in r11 and stays.
        for (std::uint32_t v = 0; v < 0x20; v += 8) {
            put(vectors, v, 0xE1A0B00E);  // mov r11, lr
            put(vectors, v + 4, B_SELF);
        }
        for (std::size_t k = 0; k < program.size(); ++k) put(code, 4 * static_cast<std::uint32_t>(k), program[k]);
        for (std::uint32_t a = 0; a < 0x100; a += 4) put(data, a, 0x01010101u * a);
        core.map(0, PAGE, vectors.data(), nullptr, 1);
        core.map(CODE, PAGE, code.data(), read_only_code ? nullptr : code.data(), 1);
        core.map(DATA, PAGE, data.data(), data.data(), 0);
        core.set_cpsr(0x1F);  // System mode, IRQ and FIQ enabled
        for (unsigned r = 0; r < 13; ++r) core.set_r(r, 0x100 * r + 3);
        core.set_r(4, CODE);
        core.set_r(5, DATA);
        core.set_r(11, MOV_R6);
        core.set_r(12, HOST);
        core.set_r(13, DATA + 0x800);
        core.set_r(15, CODE);
    }
    static void put(std::vector<std::uint8_t>& m, std::uint32_t at, std::uint32_t w) { std::memcpy(&m[at], &w, 4); }
    // A word of the code changed from outside, between runs.
    void change_code(std::uint32_t at, std::uint32_t w)
    {
        put(code, at, w);
        if (host.reports) core.code_written(CODE + at, 4);
    }

    // Runs until the cycle count reaches `limit`: through the run loop, or one step at a time.
    void run_to(std::uint64_t limit, bool blocks)
    {
        if (blocks) {
            core.run(limit, false);
            return;
        }
        while (core.cycles < limit) core.run(~std::uint64_t{0}, false, true, true);
    }

    std::string state() const
    {
        std::string s;
        char b[64];
        for (unsigned r = 0; r < 16; ++r) {
            std::snprintf(b, sizeof b, "r%u=%08X ", r, core.r(r));
            s += b;
        }
        std::snprintf(b, sizeof b, "cpsr=%08X cycles=%llu insns=%llu", core.cpsr(),
            static_cast<unsigned long long>(core.cycles), static_cast<unsigned long long>(core.instructions));
        s += b;
        s += " memory:" + std::to_string(checksum());
        return s;
    }
    unsigned long long checksum() const
    {
        unsigned long long h = 1469598103934665603ull;
        for (std::uint8_t x : data) h = (h ^ x) * 1099511628211ull;
        for (std::uint8_t x : code) h = (h ^ x) * 1099511628211ull;
        return h;
    }
};

class CpuBlocks : public testing::TestWithParam<bool> {
protected:
    void SetUp() override { use_jit = GetParam(); }
    void TearDown() override
    {
        use_jit = true;
        jit_arena = 0;
        writes_reported = false;
    }
};

// A straight line of the forms the blocks have handlers of their own for, and two the
// ARM handlers run (a multiply, a halfword store).
const std::vector<std::uint32_t> LINE = {
    0xE3A00001,  // mov   r0, #1
    0xE0811000,  // add   r1, r1, r0
    0xE5952000,  // ldr   r2, [r5]
    0xE5851004,  // str   r1, [r5, #4]
    0xE92D0007,  // stmfd sp!, {r0-r2}
    0xE8BD0148,  // ldmfd sp!, {r3, r6, r8}
    0xE2577001,  // subs  r7, r7, #1
    0xE5D58009,  // ldrb  r8, [r5, #9]
    0xE0090291,  // mul   r9, r1, r2
    0xE1C590B2,  // strh  r9, [r5, #2]
    0xE389A010,  // orr   r10, r9, #0x10
    0xE7A5A107,  // str   r10, [r5, r7, lsl #2]!
};

std::vector<std::uint32_t> with(std::size_t at, std::uint32_t insn)
{
    std::vector<std::uint32_t> p = LINE;
    p.insert(p.begin() + static_cast<std::ptrdiff_t>(at), insn);
    p.push_back(B_SELF);
    return p;
}

// The program's states agree on both paths at the end of the run (with `every_limit`, at
// every cycle limit up to it); `at` is called on both when the run reaches `event_cycle`.
template <typename At>
void expect_same(const std::vector<std::uint32_t>& program, std::uint64_t event_cycle, At at, bool every_limit = false,
    bool read_only_code = false, std::uint64_t end = 160)
{
    for (std::uint64_t limit = every_limit ? 1 : end; limit <= end; ++limit) {
        Machine steps(program, read_only_code), blocks(program, read_only_code);
        for (Machine* m : {&steps, &blocks}) {
            const bool b = m == &blocks;
            if (event_cycle < limit) {
                m->run_to(event_cycle, b);
                at(*m);
            }
            m->run_to(limit, b);
        }
        ASSERT_EQ(blocks.state(), steps.state()) << "limit " << limit;
    }
}

TEST_P(CpuBlocks, StopsAtEveryCycleLimitAsTheStepsDo)
{
    std::vector<std::uint32_t> p = LINE;
    p.push_back(B_SELF);
    expect_same(
        p, ~std::uint64_t{0}, [](Machine&) {}, true);
}

// A run that stops inside a block and the next run, which goes on in it where it stopped:
// in writable code and in code the core cannot store into, and with the block's words
// changed from outside in between.
TEST_P(CpuBlocks, ARunThatStopsInsideABlockGoesOnAsTheStepsDo)
{
    std::vector<std::uint32_t> p = LINE;
    p.push_back(B_SELF);
    for (const bool read_only : {false, true}) {
        for (std::uint64_t stop = 1; stop < 60; ++stop) {
            SCOPED_TRACE("stopped at " + std::to_string(stop) + (read_only ? ", read-only code" : ""));
            expect_same(
                p, stop, [](Machine&) {}, false, read_only);
            expect_same(
                p, stop,
                [read_only](Machine& m) {  // orr r10, r9, #0x10 becomes mov r6, #0x55
                    std::memcpy(m.code.data() + 40, &MOV_R6, 4);
                    m.core.map(CODE, PAGE, m.code.data(), read_only ? nullptr : m.code.data(), 1);
                },
                false, read_only);
        }
    }
}

TEST_P(CpuBlocks, InterruptsAndAbortsAtEveryPositionOfABlock)
{
    const struct {
        const char* what;
        std::uint32_t insn;
    } cases[] = {
        {"a store that raises nIRQ", 0xE58C0000},  // str r0, [r12]
        {"a load that aborts", 0xE59C2004},  // ldr r2, [r12, #4]
        {"a store multiple that aborts", 0xE88C0003},  // stmia r12, {r0, r1}: stores, then nIRQ
        {"a load multiple that aborts", 0xE89C0003},  // ldmia r12, {r0, r1}
        {"a store that adds wait states to the code", 0xE58C0008},  // str r0, [r12, #8]
        {"a store that maps other code where it runs", 0xE58C000C},  // str r0, [r12, #12]
    };
    for (const auto& c : cases) {
        for (std::size_t k = 0; k <= LINE.size(); ++k) {
            SCOPED_TRACE(std::string(c.what) + " at instruction " + std::to_string(k));
            expect_same(with(k, c.insn), ~std::uint64_t{0}, [](Machine&) {});
        }
    }
}

TEST_P(CpuBlocks, InterruptRaisedFromOutsideAtEveryCycle)
{
    std::vector<std::uint32_t> p = LINE;
    p.push_back(B_SELF);
    for (std::uint64_t at = 1; at < 60; ++at) {
        SCOPED_TRACE("nIRQ at cycle " + std::to_string(at));
        expect_same(p, at, [](Machine& m) { m.core.set_nirq(true); });
    }
}

TEST_P(CpuBlocks, StoresIntoTheBlockAtEveryDistance)
{
    // str r11, [r4, #d] at instruction k: the next two words are in the pipeline (their
    // old instructions run), the ones after run the new one (mov r6, #0x55).
    for (std::size_t k = 0; k < LINE.size(); ++k) {
        for (std::uint32_t ahead = 1; ahead <= 5; ++ahead) {
            SCOPED_TRACE("instruction " + std::to_string(k) + " stores " + std::to_string(ahead) + " ahead");
            expect_same(
                with(k, 0xE584B000 | (4 * static_cast<std::uint32_t>(k + ahead))), ~std::uint64_t{0}, [](Machine&) {},
                k < 2);
        }
    }
}

TEST_P(CpuBlocks, CodeChangedFromOutsideIsRunAsItIsNow)
{
    // A loop's block has run when the host, called by a store in it, changes a word of it;
    // or code that has run is changed from outside between two runs. Code the core cannot
    // store into (as the flash) too, and with a host that reports its changes of that
    // code: what runs next is the word as it is now.
    const std::vector<std::uint32_t> loop = {
        0xE3A07003,  // mov   r7, #3
        0xE3A09010,  // mov   r9, #16: the add's offset
        0xE3570002,  // cmp   r7, #2
        0x058C9010,  // streq r9, [r12, #16]: the host changes the add (in the pipeline now)
        0xE2811001,  // add   r1, r1, #1
        0xE2577001,  // subs  r7, r7, #1
        0x1AFFFFFA,  // bne   the cmp
        B_SELF,
    };
    std::vector<std::uint32_t> line = LINE;
    line.push_back(B_SELF);
    for (const bool reported : {false, true})
        for (const bool read_only : {true, false}) {
            SCOPED_TRACE(std::string(read_only ? "read-only code" : "code the core can store into") +
                (reported ? ", changes reported" : ""));
            writes_reported = reported;
            expect_same(
                loop, ~std::uint64_t{0}, [](Machine&) {}, true, read_only);
            for (std::uint64_t at = 60; at < 100; at += 7) {
                SCOPED_TRACE("the last word changed at cycle " + std::to_string(at));
                expect_same(
                    line, at,
                    [&](Machine& m) { m.change_code(4 * static_cast<std::uint32_t>(line.size() - 1), MOV_R6); }, false,
                    read_only);
            }
        }
}

TEST_P(CpuBlocks, ReturnsAndStatusReadsAsTheStepsDo)
{
    const struct {
        const char* what;
        std::vector<std::uint32_t> program;
    } cases[] = {
        {"a call returning through BX LR, then MRS",
            {
                0xEB000002,  // bl    f
                0xE10F3000,  // mrs   r3, cpsr
                0xE2833001,  // add   r3, r3, #1
                B_SELF,
                0xE2811001,  // f: add r1, r1, #1
                0xE12FFF1E,  // bx    lr
            }},
        {"BX into Thumb code",
            {
                0xE28F0005,  // add   r0, pc, #5: the Thumb code below
                0xE12FFF10,  // bx    r0
                B_SELF,
                0x0000E7FE,  // b . (Thumb)
            }},
        {"BX to a word address with bit 1 set, and a BX not taken",
            {
                0xE28F000A,  // add   r0, pc, #10: 0x12
                0xE12FFF10,  // bx    r0: to 0x10
                0xE3A07001,  // mov   r7, #1 (not run)
                0xE3A07002,  // mov   r7, #2 (not run)
                0xE1500000,  // cmp   r0, r0
                0x112FFF10,  // bxne  r0
                0xE3A08003,  // mov   r8, #3
                B_SELF,
            }},
        {"MSR masks and unmasks interrupts and writes the flags",
            {
                0xE321F03F,  // msr   cpsr_c, #0x3F: T would change (reported, kept)
                0xE321F09F,  // msr   cpsr_c, #0x9F: IRQ masked
                0xE58C1000,  // str   r1, [r12]: the host raises nIRQ
                0xE3A07001,  // mov   r7, #1
                0xE328F4F0,  // msr   cpsr_f, #0xF0000000
                0xE10F6000,  // mrs   r6, cpsr
                0xE3A0905F,  // mov   r9, #0x5F
                0xE121F009,  // msr   cpsr_c, r9: IRQ unmasked (taken), FIQ masked
                0xE3A07002,  // mov   r7, #2
                B_SELF,
            }},
        {"MSR changes the mode, writes the SPSR; in User mode only the flags",
            {
                0xE321F0D3,  // msr   cpsr_c, #0xD3: Supervisor
                0xE3A0D010,  // mov   sp, #0x10 (Supervisor's)
                0xE361F01F,  // msr   spsr_c, #0x1F
                0xE14F4000,  // mrs   r4, spsr
                0xE321F010,  // msr   cpsr_c, #0x10: User
                0xE321F0D0,  // msr   cpsr_c, #0xD0: kept in User mode
                0xE328F101,  // msr   cpsr_f, #0x40000000
                0xE10F6000,  // mrs   r6, cpsr
                0xE58C1000,  // str   r1, [r12]: the host raises nIRQ (taken)
                0xE3A07002,  // mov   r7, #2
                B_SELF,
            }},
        {"MRS after flags set, and of the SPSR",
            {
                0xE3B00000,  // movs  r0, #0: Z
                0xE10F2000,  // mrs   r2, cpsr
                0xE14F4000,  // mrs   r4, spsr (System mode: reported, reads the CPSR)
                B_SELF,
            }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expect_same(
            c.program, ~std::uint64_t{0}, [](Machine&) {}, true);
    }
}

TEST_P(CpuBlocks, ABlockChangedWhileOthersRunIsRunAsItIsNow)
{
    // Three passes through two blocks that run one after the other (A, then B, then A
    // again); on the last pass A changes B's first word before it jumps there: by the
    // host (as a DMA would) or by a store of its own. B runs the word as it is now.
    auto passes = [](std::uint32_t change) {
        return std::vector<std::uint32_t>{
            0xE3A07003,  // mov   r7, #3
            0xE3A0901C,  // mov   r9, #0x1C: B's offset
            0xE2477001,  // A: sub r7, r7, #1
            0xE3570000,  // cmp   r7, #0
            change,  // on the last pass only
            0xEA000000,  // b     B
            B_SELF,
            0xE2811001,  // B: add r1, r1, #1 (the word changed)
            0xE3570000,  // cmp   r7, #0
            0x1AFFFFF7,  // bne   A
            B_SELF,
        };
    };
    const struct {
        const char* what;
        std::uint32_t change;
        bool read_only;
    } cases[] = {
        {"the host changes it, in code the core cannot store into", 0x058C9010, true},  // streq r9, [r12, #16]
        {"the host changes it", 0x058C9010, false},
        {"a store of the core changes it", 0x0584B01C, false},  // streq r11, [r4, #0x1C]
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expect_same(
            passes(c.change), ~std::uint64_t{0}, [](Machine&) {}, true, c.read_only);
        Machine m(passes(c.change), c.read_only);
        m.run_to(160, true);
        EXPECT_EQ(m.core.r(6), 0x55u) << "the new word ran";
        EXPECT_EQ(m.core.r(1), 0x103u + 2) << "the old word ran on the first two passes only";
    }
}

// Data processing encodings: an immediate (imm8 rotated right by 2 * rot), a register
// shifted by an immediate.
constexpr std::uint32_t AND = 0, EOR = 1, SUB = 2, RSB = 3, ADD = 4, ADC = 5, SBC = 6, RSC = 7, TST = 8, TEQ = 9,
                        CMP = 10, CMN = 11, ORR = 12, MOV = 13, BIC = 14, MVN = 15;
constexpr std::uint32_t LSL = 0, LSR = 1, ASR = 2, ROR = 3;
constexpr std::uint32_t S = 1, AL = 0xE;
std::uint32_t dp_imm(std::uint32_t op, std::uint32_t s, unsigned rd, unsigned rn, std::uint32_t imm8,
    std::uint32_t rot = 0, std::uint32_t cond = AL)
{
    return cond << 28 | 1u << 25 | op << 21 | s << 20 | rn << 16 | rd << 12 | rot << 8 | imm8;
}
std::uint32_t dp_reg(std::uint32_t op, std::uint32_t s, unsigned rd, unsigned rn, unsigned rm, std::uint32_t type = LSL,
    std::uint32_t amount = 0, std::uint32_t cond = AL)
{
    return cond << 28 | op << 21 | s << 20 | rn << 16 | rd << 12 | amount << 7 | type << 5 | rm;
}

// Registers with the values where the flags' rules change: r0 = 0, r1 = 0xFFFFFFFF,
// r2 = 0x80000000, r3 = 1, r8 = 0x7FFFFFFF; then `rows`, then b . (each compared with
// the steps at every cycle limit, so after every instruction).
std::vector<std::uint32_t> edge_program(const std::vector<std::uint32_t>& rows)
{
    std::vector<std::uint32_t> p = {
        dp_imm(MOV, 0, 0, 0, 0),
        dp_imm(MVN, 0, 1, 0, 0),
        dp_imm(MOV, 0, 2, 0, 2, 1),
        dp_imm(MOV, 0, 3, 0, 1),
        dp_imm(MVN, 0, 8, 0, 2, 1),
    };
    p.insert(p.end(), rows.begin(), rows.end());
    p.push_back(B_SELF);
    return p;
}

TEST_P(CpuBlocks, FlagsOfEveryDataProcessingFormAsTheStepsDo)
{
    const struct {
        const char* what;
        std::vector<std::uint32_t> rows;
    } cases[] = {
        {"additions: carry, zero, overflow",
            {dp_imm(ADD, S, 6, 1, 1), dp_reg(ADD, S, 6, 2, 2), dp_reg(ADD, S, 6, 8, 3), dp_reg(ADC, S, 6, 1, 0),
                dp_reg(ADC, S, 6, 0, 0), dp_reg(ADC, 0, 7, 3, 3), dp_reg(CMN, S, 0, 1, 3), dp_imm(CMN, S, 0, 8, 1),
                dp_reg(ADD, 0, 7, 1, 2, LSL, 3), dp_imm(ADC, 0, 9, 1, 1)}},
        {"subtractions: ARM's carry is no borrow",
            {dp_imm(SUB, S, 6, 0, 1), dp_reg(SUB, S, 6, 3, 3), dp_imm(RSB, S, 6, 3, 0), dp_imm(CMP, S, 0, 2, 1),
                dp_reg(CMP, S, 0, 0, 0), dp_reg(CMP, S, 0, 3, 1), dp_reg(SBC, S, 6, 0, 0), dp_reg(SBC, S, 6, 3, 0),
                dp_reg(SBC, 0, 7, 2, 3), dp_imm(RSC, S, 6, 3, 0), dp_reg(RSC, S, 6, 0, 8), dp_reg(RSC, 0, 9, 1, 2),
                dp_reg(SUB, S, 6, 2, 3), dp_reg(RSB, 0, 7, 3, 8, ASR, 4)}},
        {"logical forms: the shifter's carry",
            {dp_reg(MOV, S, 6, 0, 1, LSL, 1), dp_reg(MOV, S, 6, 0, 3, LSR, 1), dp_reg(MOV, S, 6, 0, 2, ASR, 31),
                dp_reg(MOV, S, 6, 0, 1, LSR, 0), dp_reg(MOV, S, 6, 0, 2, ASR, 0), dp_reg(MOV, S, 6, 0, 3, ROR, 1),
                dp_reg(MOV, S, 6, 0, 3, ROR, 0), dp_reg(MOV, S, 6, 0, 0), dp_reg(MOV, S, 6, 0, 3),
                dp_imm(AND, S, 6, 1, 0xFF, 4), dp_imm(ORR, S, 6, 0, 0xFF), dp_imm(ORR, S, 6, 0, 0x3F, 1),
                dp_reg(EOR, S, 6, 1, 1), dp_reg(BIC, S, 6, 1, 2), dp_reg(MVN, S, 6, 0, 0), dp_imm(TST, S, 0, 3, 2),
                dp_reg(TEQ, S, 0, 1, 1, LSR, 3), dp_reg(TST, S, 0, 2, 1, LSL, 31), dp_imm(MVN, S, 6, 0, 0),
                dp_reg(AND, 0, 7, 1, 8, ROR, 8), dp_reg(EOR, 0, 9, 2, 1, LSR, 0), dp_reg(BIC, 0, 10, 1, 3, ASR, 0),
                dp_imm(MOV, S, 6, 0, 0x80, 1)}},
        {"every condition after each kind of flags",
            [] {
                std::vector<std::uint32_t> r;
                for (const std::uint32_t flags : {dp_imm(CMP, S, 0, 0, 0), dp_imm(CMP, S, 0, 2, 1),
                         dp_imm(CMP, S, 0, 0, 1), dp_reg(CMN, S, 0, 8, 3)}) {
                    r.push_back(flags);
                    for (std::uint32_t cond = 0; cond < 14; ++cond)
                        r.push_back(dp_imm(ADD, 0, 7, 7, 1 + cond, 0, cond));
                }
                return r;
            }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expect_same(
            edge_program(c.rows), ~std::uint64_t{0}, [](Machine&) {}, true, false, 40 + 4 * c.rows.size());
    }
}

TEST_P(CpuBlocks, LoadsAndStoresOffTheirFastPathAsTheStepsDo)
{
    // r5 is DATA; r4 the code; r0 = 0 (the vectors' page: read-only, 1 wait state).
    const struct {
        const char* what;
        std::vector<std::uint32_t> rows;
    } cases[] = {
        {"misaligned loads rotate, misaligned stores go to the host",
            {
                0xE5956001,  // ldr   r6, [r5, #1]
                0xE5957003,  // ldr   r7, [r5, #3]
                0xE5D56007,  // ldrb  r6, [r5, #7]
                0xE5851002,  // str   r1, [r5, #2]: the host (raises nIRQ)
            }},
        {"write-back, bytes, R15 stored",
            {
                0xE4956004,  // ldr   r6, [r5], #4
                0xE5256004,  // str   r6, [r5, #-4]!
                0xE5E51005,  // strb  r1, [r5, #5]!
                0xE4D57001,  // ldrb  r7, [r5], #1
                0xE585F008,  // str   pc, [r5, #8]
                0xE5957008,  // ldr   r7, [r5, #8]
            }},
        {"register offsets: every shift, added and subtracted, with write-back",
            {
                0xE2855040,  // add   r5, r5, #0x40
                0xE7956103,  // ldr   r6, [r5, r3, lsl #2]
                0xE7157183,  // ldr   r7, [r5, -r3, lsl #3]
                0xE7D59E22,  // ldrb  r9, [r5, r2, lsr #28]
                0xE7956EC2,  // ldr   r6, [r5, r2, asr #29]: -4
                0xE7956F63,  // ldr   r6, [r5, r3, ror #30]
                0xE3A06040,  // mov   r6, #0x40
                0xE7957026,  // ldr   r7, [r5, r6, lsr #32]
                0xE7A51203,  // str   r1, [r5, r3, lsl #4]!
                0xE6451103,  // strb  r1, [r5], -r3, lsl #2
                0xE6956003,  // ldr   r6, [r5], r3
                0xE78C1000,  // str   r1, [r12, r0]: the host (raises nIRQ)
            }},
        {"literals, aligned and not, and a page without stores",
            {
                0xE59F6000,  // ldr   r6, [pc, #0]
                0xE59F7001,  // ldr   r7, [pc, #1]
                0xE5DF9002,  // ldrb  r9, [pc, #2]
                0xE5906004,  // ldr   r6, [r0, #4]: the vectors' page
                0xE5801010,  // str   r1, [r0, #16]: no stores there: the host (raises nIRQ)
            }},
        {"store and load multiple: the base in the list, the page's end, into the code",
            {
                0xE8A50030,  // stmia r5!, {r4, r5}: the base is the lowest, stored as it was
                0xE8A50028,  // stmia r5!, {r3, r5}: the base stored written back
                0xE915000C,  // ldmdb r5, {r2, r3}
                0xE2855CFF,  // add   r5, r5, #0xFF00
                0xE28550F8,  // add   r5, r5, #0xF8: 8 bytes before the page's end
                0xE895000C,  // ldmia r5, {r2, r3}: the page's last words
                0xE8950070,  // ldmia r5, {r4, r5, r6}: past the page's end (the host: aborts)
            }},
        {"store multiple into the words after it",
            {
                0xE28F6000,  // add   r6, pc, #0: the word after the stm
                0xE886080A,  // stmia r6, {r1, r3, r11}: into the pipeline and past it
                0xE3A07001,  // mov   r7, #1
                0xE3A08002,  // mov   r8, #2
                0xE3A09003,  // mov   r9, #3
            }},
        {"the longest block of the largest form", std::vector<std::uint32_t>(40, 0xE885000F)},  // stmia r5, {r0-r3}
        {"a load that aborts after a store with write-back",
            {
                0xE5A51010,  // str   r1, [r5, #16]!
                0xE59C6004,  // ldr   r6, [r12, #4]: aborts
                0xE5956000,  // ldr   r6, [r5]
            }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expect_same(
            edge_program(c.rows), ~std::uint64_t{0}, [](Machine&) {}, true);
    }
}

TEST_P(CpuBlocks, AFullCodeArenaIsEmptiedAndTheBlocksCompiledAgain)
{
    // Sixteen blocks, each an add and a branch to the next, three passes: more code than
    // the small arena holds.
    std::vector<std::uint32_t> p = {0xE3A07003};  // mov r7, #3
    for (unsigned k = 0; k < 16; ++k) {
        p.push_back(dp_imm(ADD, 0, 1, 1, k + 1));
        p.push_back(0xEAFFFFFF);  // b the next word
    }
    p.push_back(dp_imm(SUB, S, 7, 7, 1));
    p.push_back(0x1AFFFFDD);  // bne the first add
    p.push_back(B_SELF);
    jit_arena = 1;  // the smallest the core allows: room for one block's code at least
    expect_same(
        p, ~std::uint64_t{0}, [](Machine&) {}, false, false, 1200);
    Machine m(p);
    m.run_to(1200, true);
    EXPECT_EQ(m.core.r(1), 0x103u + 3 * (16 * 17 / 2)) << "every pass ran every block";
    if (GetParam()) {
        EXPECT_GT(m.core.jit_flushes(), 0u);
    }
}

TEST_P(CpuBlocks, RunsThatStopAtJumpsCallTheHookAsTheStepsDo)
{
    // The jump hook sees the core after every jump as the steps show it; it stops the run
    // at every third call, and the run is started again.
    struct Log {
        Arm7tdmi* core = nullptr;
        std::vector<std::string> calls;
    };
    const std::vector<std::uint32_t> program = {
        0xE3A07004,  // mov   r7, #4
        0xEB000003,  // l: bl f
        0xE2577001,  // subs  r7, r7, #1
        0x1AFFFFFC,  // bne   l
        0xEA000002,  // b     g
        B_SELF,
        0xE2811001,  // f: add r1, r1, #1
        0xE12FFF1E,  // bx    lr
        0xE2822001,  // g: add r2, r2, #1
        0xE92D4000,  // stmfd sp!, {lr}
        0xE8BD8000,  // ldmfd sp!, {pc}
    };
    Log logs[2];
    Machine steps(program), blocks(program);
    for (int k = 0; k < 2; ++k) {
        Machine& m = k ? blocks : steps;
        Log& log = logs[k];
        log.core = &m.core;
        m.core.jump_user = &log;
        m.core.jump_hook = [](void* user) {
            auto& l = *static_cast<Log*>(user);
            char b[96];
            std::snprintf(b, sizeof b, "pc=%08X cycles=%llu insns=%llu", l.core->r(15),
                static_cast<unsigned long long>(l.core->cycles), static_cast<unsigned long long>(l.core->instructions));
            l.calls.push_back(b);
            return l.calls.size() % 3 == 0;
        };
        if (!k) m.core.enable_profile(true);  // one step at a time, the hook after each jump
        while (m.core.cycles < 200) m.core.run(200, true);
    }
    EXPECT_EQ(logs[1].calls, logs[0].calls);
    EXPECT_GT(logs[0].calls.size(), 12u);
    EXPECT_EQ(blocks.state(), steps.state());
}

INSTANTIATE_TEST_SUITE_P(JitAndHandlers, CpuBlocks, testing::Bool(),
    [](const testing::TestParamInfo<bool>& param) { return param.param ? "Jit" : "Handlers"; });

}  // namespace
