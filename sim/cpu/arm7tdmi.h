// An ARM7TDMI core (ARMv4T, ARM and Thumb state), written from the ARM Architecture
// Reference Manual and the ARM7TDMI Technical Reference Manual.
//
// The core knows nothing of the chip around it. Memory is a page table of 64 KiB
// pages: a page either points straight at host memory (flash, SRAM) or goes to the
// host's slow path (peripherals, undefined addresses, stores to read-only pages,
// misaligned accesses). The host decides what an access does, and whether it aborts.
//
// Time is counted in processor cycles (the chip's MCK), instruction by instruction,
// from the TRM's S/N/I cycle counts with each memory cycle charged 1 + the wait
// states of the page it goes to (see timing.h for the whole model).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

namespace sim::cpu {

constexpr std::uint32_t PAGE_BITS = 16;
constexpr std::uint32_t PAGES = 1u << (32 - PAGE_BITS);
constexpr std::uint32_t PAGE_MASK = (1u << PAGE_BITS) - 1;

constexpr std::uint32_t FLAG_N = 1u << 31, FLAG_Z = 1u << 30, FLAG_C = 1u << 29, FLAG_V = 1u << 28;
constexpr std::uint32_t FLAG_I = 1u << 7, FLAG_F = 1u << 6, FLAG_T = 1u << 5;

// What the chip gives the core for the accesses the page table does not serve.
class Host {
public:
    virtual ~Host() = default;
    // A data access of `size` bytes (1, 2, 4) at the address the instruction made
    // (not aligned by the core). False: the access aborts (a data abort).
    virtual bool read(std::uint32_t address, unsigned size, std::uint32_t& value) = 0;
    virtual bool write(std::uint32_t address, unsigned size, std::uint32_t value) = 0;
    // An instruction fetch from a page without memory. False: prefetch abort.
    virtual bool fetch(std::uint32_t address, unsigned size, std::uint32_t& value) = 0;
    // SWI with its comment field. True: the host served it (the core goes on after
    // the instruction, no exception); false: the SWI exception is taken.
    virtual bool swi(std::uint32_t comment, bool thumb) = 0;
    // Reports for the log: an undefined instruction about to be taken, an encoding
    // the architecture leaves unpredictable (what the core did is in the text).
    virtual void undefined(std::uint32_t pc, std::uint32_t insn, bool thumb) = 0;
    virtual void unpredictable(const char* what, std::uint32_t pc) = 0;
    // A watchpoint matched a data access (only called while watchpoints are set).
    virtual void watch_hit(std::uint32_t address, unsigned size, bool write) = 0;
};

class Arm7tdmi;
struct Jit;
using Handler = void (*)(Arm7tdmi&, std::uint32_t insn);
struct Block;

struct Page {
    std::uint8_t* read = nullptr;  // host bytes for loads and fetches, or null: slow path
    std::uint8_t* write = nullptr;  // host bytes for stores, or null: slow path
    // The decoded blocks of ARM code starting in the page, per word (made at the first
    // run from the page). A block checks itself against the memory before it runs, so
    // stores into code, remaps and loads need no invalidation.
    Block** blocks = nullptr;
    std::uint8_t* logged = nullptr;  // the write bytes while the page's stores are logged
    std::uint8_t wait = 0;  // wait states of every access to the page
};

enum class Mode : std::uint32_t { Usr = 0x10, Fiq = 0x11, Irq = 0x12, Svc = 0x13, Abt = 0x17, Und = 0x1B, Sys = 0x1F };

enum class Exception { Reset, Undefined, Swi, PrefetchAbort, DataAbort, Irq, Fiq };

class Arm7tdmi {
public:
    explicit Arm7tdmi(Host& host);
    ~Arm7tdmi();
    Arm7tdmi(const Arm7tdmi&) = delete;
    Arm7tdmi& operator=(const Arm7tdmi&) = delete;

    // --- memory map -------------------------------------------------------------
    // Pages span [first, first + bytes) in whole pages; `mem` null: slow path.
    void map(std::uint32_t first, std::uint32_t bytes, std::uint8_t* read, std::uint8_t* write, unsigned wait);
    void set_wait(std::uint32_t first, std::uint32_t bytes, unsigned wait);
    const Page& page(std::uint32_t address) const { return pages_[address >> PAGE_BITS]; }

    // Stores into the host bytes [mem, mem + bytes) (at any address they are mapped at)
    // are logged while on: each word's value before its first store, up to WRITE_LOG
    // words (more: the log overflows). Their pages send stores the slow way meanwhile.
    // Turning it on starts an empty log; a map() of a logged page overflows it.
    static constexpr std::size_t WRITE_LOG = 64;
    void log_writes(const std::uint8_t* mem, std::size_t bytes, bool on);
    bool write_log_overflowed() const { return log_overflow_; }
    // True when every logged word holds its value from before the log began.
    bool logged_words_unchanged() const;

    // Memory may change behind the core's back (DMA, a loader, a debugger): by default
    // the core assumes it may have at every run and at every call to the host, and its
    // decoded code compares itself with the memory again (at once in the running block,
    // at its next run in memory the core maps without stores, as the flash). A host that
    // reports every change it makes to mapped memory with code_written(), at whatever
    // time it makes it, turns that assumption off; map() counts as a change either way.
    void set_code_writes_reported(bool on)
    {
        code_writes_reported_ = on;
        all_code_may_have_changed();
    }
    void code_written(std::uint32_t address, std::uint32_t bytes)
    {
        ++code_stamp_;
        const std::uint64_t end = std::uint64_t{address} + (bytes ? bytes : 1);
        const std::uint64_t last = std::min<std::uint64_t>((end - 1) >> PAGE_BITS, PAGES - 1);
        for (std::uint64_t pg = address >> PAGE_BITS; pg <= last; ++pg)
            if (!pages_[pg].write && !pages_[pg].logged) {
                ++read_only_stamp_;  // memory the core cannot store into
                return;
            }
    }

    // --- registers ----------------------------------------------------------------
    // r(15) is the address of the next instruction to execute.
    std::uint32_t r(unsigned n) const { return n == 15 ? pc_ : r_[n]; }
    void set_r(unsigned n, std::uint32_t v);
    std::uint32_t cpsr() const { return cpsr_; }
    void set_cpsr(std::uint32_t v);  // switches banks as the mode changes
    std::uint32_t spsr() const;  // of the current mode (CPSR in User/System)
    void set_spsr(std::uint32_t v);
    // Banked registers of any mode: 8..14 (8..12 differ only in FIQ), -1 = SPSR.
    std::uint32_t banked(Mode m, int which) const;
    void set_banked(Mode m, int which, std::uint32_t v);
    bool thumb() const { return (cpsr_ & FLAG_T) != 0; }

    // --- interrupts and exceptions ---------------------------------------------------
    void set_nirq(bool active)
    {
        lines_ = active ? (lines_ | FLAG_I) : (lines_ & ~FLAG_I);
        update_attention();
    }
    void set_nfiq(bool active)
    {
        lines_ = active ? (lines_ | FLAG_F) : (lines_ & ~FLAG_F);
        update_attention();
    }
    bool interrupt_pending() const { return (lines_ & ~cpsr_) != 0; }
    // Enters the exception: LR = return_address, SPSR, mode, I (F for FIQ/reset), ARM state, vector.
    void enter(Exception e, std::uint32_t return_address);
    // Takes a pending enabled FIQ or IRQ (FIQ first). True if one was taken.
    bool take_interrupt();
    void reset();

    // --- running ----------------------------------------------------------------------
    // Executes instructions until `cycles` reaches `limit`, stop() is called, or (with
    // stop_at_jump) after an instruction that did not continue sequentially. Pending
    // interrupts are sampled before every instruction. `resume`: the first boundary is
    // exempt from breakpoints (resuming from one runs its instruction). `single`: one
    // boundary only.
    void run(std::uint64_t limit, bool stop_at_jump, bool resume = true, bool single = false);
    void stop() { limit_ = 0; }
    // With stop_at_jump: called after each instruction that jumped; the run stops when it
    // returns true (none set: it always stops there).
    bool (*jump_hook)(void* user) = nullptr;
    void* jump_user = nullptr;
    void lower_limit(std::uint64_t l)
    {
        if (l < limit_) limit_ = l;
    }
    std::uint64_t cycles = 0;
    std::uint64_t instructions = 0;
    std::uint64_t exceptions = 0;  // every exception entry
    std::uint64_t mode_changes = 0;  // every change of the mode bits
    bool jumped = false;  // the last instruction wrote PC (or took an exception)

    // --- debugging ------------------------------------------------------------------
    // The run stops before an instruction at a breakpoint; with run()'s `resume` the
    // first boundary is exempt (resuming from a stop at the breakpoint runs it).
    void set_breakpoints(const std::vector<std::uint32_t>& addresses);
    bool breakpoint_hit() const { return bp_hit_; }
    // Watched byte ranges (the host decides kinds and reports). Empty: none.
    struct Watch {
        std::uint32_t address, length;
        bool read, write;
    };
    void set_watchpoints(std::vector<Watch> w);
    bool watch_hit() const { return wp_hit_; }
    // Per-PC profile: cycles and instructions (exception entries charged to the vector).
    void enable_profile(bool on);
    struct ProfileEntry {
        std::uint64_t cycles = 0, instructions = 0;
    };
    const std::unordered_map<std::uint32_t, ProfileEntry>& profile() const { return profile_; }
    // Called before each instruction when set (slow: tools only).
    void (*trace_hook)(void* user, std::uint32_t pc) = nullptr;
    void* trace_user = nullptr;

    // Native code for ARM blocks, on x86-64 hosts: on by default there, unless the
    // environment sets DRAVELIN_JIT=0. Off, blocks run through their handlers. The same
    // behaviour either way. `arena_bytes`: the size of the code arena (0: the default; it
    // always holds one block's code at least).
    void set_jit(bool on, std::size_t arena_bytes = 0);
    bool jit() const { return jit_on_; }
    std::uint64_t jit_flushes() const;  // times the full code arena was emptied

    // Address of the instruction being executed (valid inside Host callbacks).
    std::uint32_t current_pc() const { return cur_pc_; }

private:
    friend struct ArmExec;
    friend struct ThumbExec;
    friend struct BlockExec;
    // Out of the instructions' way: an encoding the architecture leaves unpredictable.
    [[gnu::cold, gnu::noinline]] void report_unpredictable(Arm7tdmi& c, const char* what);
    // An LDM/STM encoding run as ARM (the Thumb multiple transfers are these).
    void execute_arm_block(Arm7tdmi& c, std::uint32_t insn);
    friend void execute_arm_block(Arm7tdmi& c, std::uint32_t insn);
    friend void report_unpredictable(Arm7tdmi& c, const char* what);

    void step();
    void exec_arm(std::uint32_t insn);
    void exec_thumb(std::uint32_t insn);
    bool fetch(std::uint32_t& insn);
    bool fetch_memory(std::uint32_t& insn);
    // An LDM/STM list and its span in bytes (an empty list: R15 alone, 64 bytes, reported).
    std::uint32_t transfer_list(std::uint32_t list, std::uint32_t& span);
    // R15 as an STM stores it: the instruction's address + 12, or + 6 in Thumb state
    // (the Thumb forms reach it only with an empty list).
    std::uint32_t stored_pc() const { return cur_pc_ + ((cpsr_ & FLAG_T) ? 6 : 12); }
    void update_debug_flag();
    void bank_switch(std::uint32_t old_mode, std::uint32_t new_mode);

    // Data accesses. `ok` false after an abort (the value is then 0).
    std::uint32_t load(std::uint32_t a, unsigned size, bool& ok)
    {
        const Page& p = pt_[a >> PAGE_BITS];
        cycles += 1u + p.wait;
        if (p.read && (a & (size - 1)) == 0 && !debug_) [[likely]] {
            const std::uint8_t* b = p.read + (a & PAGE_MASK);
            if (size == 4) {
                std::uint32_t v;
                std::memcpy(&v, b, 4);
                return v;
            }
            if (size == 2) {
                std::uint16_t v;
                std::memcpy(&v, b, 2);
                return v;
            }
            return *b;
        }
        return load_slow(a, size, ok);
    }
    bool store(std::uint32_t a, unsigned size, std::uint32_t v)
    {
        if (a - cur_pc_ < block_reach_) [[unlikely]]
            pipeline_store(a, size);
        const Page& p = pt_[a >> PAGE_BITS];
        cycles += 1u + p.wait;
        if (p.write && (a & (size - 1)) == 0 && !debug_) [[likely]] {
            std::uint8_t* b = p.write + (a & PAGE_MASK);
            if (size == 4) {
                std::memcpy(b, &v, 4);
            } else if (size == 2) {
                const auto h = static_cast<std::uint16_t>(v);
                std::memcpy(b, &h, 2);
            } else {
                *b = static_cast<std::uint8_t>(v);
            }
            return true;
        }
        return store_slow(a, size, v);
    }
    // The two instructions after the executing one are already fetched: a store into
    // them keeps their old words for the fetch that would execute them, until a jump
    // refills the pipeline. `a` is near the executing instruction.
    [[gnu::cold, gnu::noinline]] void pipeline_store(std::uint32_t a, unsigned size);
    void pipeline_flush()
    {
        if (prefetched_n_) {
            prefetched_n_ = 0;
            update_attention();
        }
    }
    std::uint32_t load_slow(std::uint32_t a, unsigned size, bool& ok);
    bool store_slow(std::uint32_t a, unsigned size, std::uint32_t v);
    // Runs the decoded block at pc_ (ARM state, nothing pending, no debugging): up to
    // its end, a jump, an abort, the limit or anything that needs the run loop's
    // attention. True: the jump hook asked the run to stop.
    bool run_block(bool stop_at_jump);
    Block* build_block(Block*& slot, const Page& p, std::uint32_t address);
    void fill_block(Block& b, const Page& p, std::uint32_t address);
    bool resumes(Block& b, const Page& p) const;
    void watch_check(std::uint32_t a, unsigned size, bool write);
    void data_abort() { abort_ = true; }

    // Timing.
    unsigned fetch_cost(std::uint32_t a) const { return 1u + pages_[a >> PAGE_BITS].wait; }
    unsigned data_cost(std::uint32_t a) const { return 1u + pages_[a >> PAGE_BITS].wait; }
    // N + S fetch at the new PC. Thumb: the second halfword comes from the flash's
    // prefetch buffer when it is in the word just read.
    void charge_refill(std::uint32_t target)
    {
        const Page& p = pt_[target >> PAGE_BITS];
        const unsigned c = 1u + p.wait;
        if (cpsr_ & FLAG_T) [[unlikely]]
            cycles += c + ((target & 2) == 0 && p.wait ? 1 : c);
        else
            cycles += 2 * c;
    }
    // A branch: the refill charged, T unchanged.
    void write_pc(std::uint32_t v)
    {
        pc_ = v & ((cpsr_ & FLAG_T) ? ~1u : ~3u);
        jumped = true;
        charge_refill(pc_);
    }
    void write_pc_interworking(std::uint32_t v);
    void exception_return();  // CPSR = SPSR for S-form PC writes

    Host& host_;
    std::vector<Page> pages_;
    Page* pt_ = nullptr;  // pages_.data()
    void log_store(std::uint8_t* at);
    std::vector<std::uint32_t> writable_pages_;  // pages with host bytes for stores
    struct LoggedWord {
        std::uint8_t* at;
        std::uint32_t before;
    };
    std::array<LoggedWord, WRITE_LOG> log_{};
    std::size_t log_n_ = 0;
    bool log_overflow_ = false, logging_ = false;
    const std::uint8_t* log_lo_ = nullptr;
    std::size_t log_bytes_ = 0;
    std::vector<std::unique_ptr<Block*[]>> block_tables_;
    std::vector<std::unique_ptr<Block>> blocks_;
    std::unique_ptr<Jit> jit_;  // made at the first block compiled
    bool jit_on_ = false;
    std::size_t jit_bytes_ = 0;
    // Kept by native code that goes on from block to block: the block it is in, the code
    // stamp when that block began, and whether it may go on after a jump (!stop_at_jump).
    Block* jit_block_ = nullptr;
    std::uint64_t jit_stamp_ = 0;
    bool jit_chain_ = false;
    // The block the last run of blocks ended in: a run that starts inside it (a run that
    // stopped at its limit goes on where it stopped) goes on in it.
    Block* last_block_ = nullptr;
    // The running block's words [block_lo_, block_hi_): a store into them past the
    // pipeline ends the block (stale_block_), which then checks itself anew. Stores
    // within block_reach_ of the executing instruction are looked at (pipeline_store).
    std::uint32_t block_lo_ = 0, block_hi_ = 0, block_reach_ = 12;
    bool stale_block_ = false;
    // Counts the chances anything but the core's own stores had to change memory: each
    // run, each call to the host, each map(). The running block compares its words again
    // when it moved.
    std::uint64_t code_stamp_ = 1;
    // The same for the memory mapped without stores, where the host reports its changes
    // (code_written()), else as code_stamp_: a block in such a page need not compare its
    // words before it runs while this count stays where it was.
    std::uint64_t read_only_stamp_ = 1;
    bool code_writes_reported_ = false;
    void all_code_may_have_changed()
    {
        ++code_stamp_;
        ++read_only_stamp_;
    }
    // Before anything outside the core gets a chance to change memory.
    void outside_may_write()
    {
        if (!code_writes_reported_) all_code_may_have_changed();
    }

    std::array<std::uint32_t, 16> r_{};  // r_[15] unused: pc_ holds the next instruction
    std::uint32_t pc_ = 0;
    std::uint32_t cur_pc_ = 0;
    std::uint32_t cpsr_ = 0xD3;
    std::uint32_t lines_ = 0;  // nIRQ as FLAG_I, nFIQ as FLAG_F
    // Non-zero sends the run loop to its slow path: Thumb state, an interrupt to take,
    // debugging. Kept current wherever the T, I or F bits, the lines or debugging change.
    std::uint32_t attention_ = 0;
    void update_attention()
    {
        attention_ = (cpsr_ & FLAG_T) | (lines_ & ~cpsr_) | (debug_ ? 1u : 0u) | (prefetched_n_ ? 2u : 0u) |
            (stale_block_ ? 4u : 0u);
    }
    // Words in the pipeline that a store has changed in memory since they were fetched.
    struct Prefetched {
        std::uint32_t address, word;
    };
    std::array<Prefetched, 2> prefetched_{};
    unsigned prefetched_n_ = 0;
    // Banked: index 0 User/System, 1 FIQ, 2 IRQ, 3 Supervisor, 4 Abort, 5 Undefined.
    std::array<std::array<std::uint32_t, 2>, 6> bank_r13_14_{};
    std::array<std::uint32_t, 5> usr_r8_12_{}, fiq_r8_12_{};
    std::array<std::uint32_t, 6> spsr_{};

    std::uint64_t limit_ = 0;
    bool abort_ = false;
    bool debug_ = false;  // breakpoints, watchpoints, profile or trace hook active
    bool first_of_run_ = false;
    bool bp_hit_ = false, wp_hit_ = false;
    std::vector<std::uint32_t> breakpoints_;
    std::vector<Watch> watches_;
    bool profiling_ = false;
    std::unordered_map<std::uint32_t, ProfileEntry> profile_;
};

int bank_of(std::uint32_t mode);
// The handler of an ARM instruction (its condition checked by the caller), and whether
// it ends a block (it may write PC, or is undefined).
Handler arm_handler(std::uint32_t insn);
bool arm_ends_block(std::uint32_t insn);
// Out of the instructions' way: an encoding the architecture leaves unpredictable.
[[gnu::cold, gnu::noinline]] void report_unpredictable(Arm7tdmi& c, const char* what);
// An LDM/STM encoding run as ARM (the Thumb multiple transfers are these).
void execute_arm_block(Arm7tdmi& c, std::uint32_t insn);

}  // namespace sim::cpu
