// The chip: the AT91SAM7S256 as the simulator models it. It owns the CPU core,
// the memory map with the remap alias, the scheduler, the log, the register-access
// trace and the peripheral models, and gives each model its sim::Services.
// Models are created in Chip::build_models() (chip.cpp), one line each. What is
// round the chip is the board's (board/assembly.h): it connects its parts to the
// chip's lines, to the SSC's receiver and to the UDP's bus, and then powers it on.
#pragma once

#include "chip/crystal.h"
#include "chip/idle_watch.h"
#include "chip/memory_map.h"
#include "chip/model.h"
#include "chip/scheduler.h"
#include "cpu/arm7tdmi.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace sim {

class Aic;
class Pmc;
class Mc;
class Pio;
class Rstc;
class Ssc;
class Udp;

constexpr std::uint64_t SLOW_CLOCK_HZ = 32'768;

// How the run was set up. `settings` carries the options of the board parts
// (capture, USB) by option name, as the command line or a test gives them.
struct Config {
    std::uint64_t crystal_hz = DEFAULT_CRYSTAL_HZ;
    bool record_trace = false;  // keep the register-access trace in memory
    std::string trace_path;  // and/or stream it to this file
    std::map<std::string, std::string> settings;
    // Skip ahead over a polling loop that has reached a fixed point (same registers,
    // same SRAM, no register access, nothing scheduled meanwhile) up to the next
    // event. The run is the same as without it, cycle for cycle; only faster.
    bool fast_forward_idle = true;
};

struct TraceEntry {
    Cycle cycle;
    bool write;
    std::uint32_t address;
    std::uint32_t value;
};
// `<cycle> <R|W> <address> <value>`, address and value as 8 hex digits.
std::string format_trace(const TraceEntry& e);

enum class AbortKind { Prefetch, Data };
struct AbortRecord {
    AbortKind kind;
    std::uint32_t address;  // the address that had nothing behind it
    std::uint32_t pc;  // the instruction that made the access
    bool write;
    Cycle cycle;
};

struct FlashWrite {
    std::uint32_t address;
    std::uint32_t value;
    unsigned size;
    Cycle cycle;
};

struct ConsoleChar {
    char c;
    bool on_pin;  // PA10 was routed to the debug unit when the character left
    Cycle cycle;
};

enum class StopReason {
    None,
    CyclesDone,  // the cycle or time bound was reached
    Condition,  // the run-until predicate became true
    ProgramExited,  // semihosting ReportException(ApplicationExit)
    Requested,  // request_stop() (signals, tests)
    CpuError,  // the CPU failed in a way the model cannot take as an exception
    Breakpoint,  // the PC reached a breakpoint; that instruction has not run
    Watchpoint,  // an instruction's data access hit a watchpoint; it has completed
    Stepped,  // step() finished its one boundary
};
const char* to_string(StopReason r);

// CPU modes (CPSR M[4:0]).
using Mode = cpu::Mode;

enum class WatchKind { Write, Read, Access };
struct WatchHit {
    std::uint32_t address;
    bool write;
    std::uint32_t pc;  // the accessing instruction
};

// A part the board attaches to the chip that is not a register window (converter,
// USB host, pty bridge): it hears of the chip's resets and of the end of the run.
class BoardPart {
public:
    virtual ~BoardPart() = default;
    virtual void reset() { }  // chip reset (power-on or watchdog)
    virtual void finish() { }  // the run ends: flush and close
};

class Chip final : public IrqInput, public Dma, public Log, public ClockGate, private cpu::Host {
public:
    // The chip with its models, not yet running: power_on_reset() starts it, once the
    // board has connected its parts. Throws std::runtime_error for a trace file it
    // cannot write.
    explicit Chip(Config cfg = {});
    ~Chip() override;
    Chip(const Chip&) = delete;
    Chip& operator=(const Chip&) = delete;

    const Config& config() const { return cfg_; }
    Services& services() { return services_; }

    // --- models -----------------------------------------------------------------
    Peripheral& add(std::unique_ptr<Peripheral> p);
    BoardPart& add_part(std::unique_ptr<BoardPart> p);
    // The first board part of type T, or nullptr.
    template <class T> T* find_part() const
    {
        for (const auto& p : parts_) {
            if (auto* t = dynamic_cast<T*>(p.get())) return t;
        }
        return nullptr;
    }
    // The PIO model takes over the board's lines from the stub (all inputs, pulled up).
    void set_lines(Lines* lines);
    Lines& lines() { return *lines_; }
    Peripheral* peripheral(const std::string& name) const;
    Aic& aic() { return *aic_; }
    // The models the board connects to: the receiver's RD (the SSC), the bus (the UDP).
    Ssc& ssc() { return *ssc_; }
    Udp& udp() { return *udp_; }

    // --- image and memory -------------------------------------------------------
    // Places the image at the start of the flash. False (with `error`) if too large.
    bool load_flash(const std::vector<std::uint8_t>& image, std::string& error);
    bool read_mem(std::uint32_t address, void* out, std::size_t n);
    bool write_mem(std::uint32_t address, const void* in, std::size_t n);  // flash too (loader's path)
    bool sram_at_zero() const { return map_.sram_at_zero(); }

    // --- CPU --------------------------------------------------------------------
    cpu::Arm7tdmi& core() { return core_; }
    // r0..r14 of the current mode, 15 = the address of the next instruction.
    std::uint32_t reg(unsigned n) const { return core_.r(n); }
    void set_reg(unsigned n, std::uint32_t v);
    std::uint32_t cpsr() const { return core_.cpsr(); }
    void set_cpsr(std::uint32_t v);  // switches the register banks as the mode changes
    std::uint32_t spsr() const { return core_.spsr(); }
    void set_spsr(std::uint32_t v);
    // Banked registers of any mode: 8..14 (13 = SP, 14 = LR), -1 = SPSR (not for Usr/Sys).
    std::uint32_t banked(Mode m, int which) const { return core_.banked(m, which); }
    void set_banked(Mode m, int which, std::uint32_t v);
    // Called with the PC before every instruction (tools; slows the run down).
    void set_instruction_hook(std::function<void(std::uint32_t pc)> fn);

    // --- debugging ------------------------------------------------------------------
    // Breakpoints: the run stops at the boundary before the instruction at `address`
    // (bit 0 ignored) executes. The image is not modified.
    void add_breakpoint(std::uint32_t address);
    void remove_breakpoint(std::uint32_t address);
    void clear_breakpoints();
    // Watchpoints on the CPU's data accesses (not DMA, not fetches) overlapping
    // [address, address+length). The run stops after the accessing instruction completes.
    void add_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind);
    void remove_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind);
    void clear_watchpoints();
    const WatchHit& last_watch_hit() const { return watch_hit_; }
    // One instruction boundary: a pending enabled IRQ/FIQ (or a reset) is entered, else
    // exactly one instruction runs (events that fall due during it run as usual).
    StopReason step();
    // Per-PC master-clock cycles and instruction counts while enabled (exception entry
    // cycles charged to the vector address).
    void enable_profile(bool on);
    void for_each_profile_entry(
        const std::function<void(std::uint32_t pc, std::uint64_t cycles, std::uint64_t instructions)>& fn) const;

    // --- running ----------------------------------------------------------------
    // Runs until `cycle_bound` (absolute, master-clock cycles) or a stop. `pred` (may
    // be empty) is checked after every instruction that jumps and after events.
    // Resuming from a stop samples pending interrupts first. A run that resumes from a
    // stop at a breakpoint executes that instruction before the breakpoint can stop it;
    // any other run that starts at a breakpoint stops there at once.
    StopReason run(Cycle cycle_bound, const std::function<bool()>& pred);
    void request_stop() { stop_requested_.store(true); }  // async-signal-safe
    void power_on_reset();  // a new run from the reset vector, peripherals reset
    // Host signals (SIGUSR1, ...) are handed to the run loop, which calls the part's handler.
    void on_host_signal(int signo, std::function<void()> fn);
    void post_host_signal(int signo);  // async-signal-safe

    // --- what the run produced ----------------------------------------------------
    const std::vector<TraceEntry>& trace() const { return trace_; }
    const std::vector<std::string>& faults() const { return faults_; }
    // The most recent log lines (LOG_LINES_KEPT of them); older ones are only in the
    // log stream, so that a long run does not grow without bound.
    static constexpr std::size_t LOG_LINES_KEPT = 100'000;
    const std::deque<std::string>& log_lines() const { return log_lines_; }
    const std::vector<AbortRecord>& aborts() const { return aborts_; }
    const std::vector<FlashWrite>& flash_writes() const { return flash_writes_; }
    const std::vector<ConsoleChar>& console() const { return console_; }
    void set_log_sink(std::FILE* f) { log_sink_ = f; }
    StopReason last_stop() const { return last_stop_; }
    Cycle fast_forwarded_cycles() const { return idle_.skipped_cycles(); }
    void finish();  // flush the trace and the parts' outputs

    // --- time --------------------------------------------------------------------
    // The event queue on the master clock (the models' sim::Scheduler).
    EventScheduler& scheduler() { return sched_; }
    Picos now() const { return sched_.now(); }
    Cycle cycles() const { return core_.cycles; }
    std::uint64_t mck_hz() const { return sched_.mck_hz(); }

    // --- sim::IrqInput (the AIC gets it) --------------------------------------------
    void set_irq_line(unsigned source, bool level) override;

    // --- sim::Dma ---------------------------------------------------------------
    bool dma_write32(std::uint32_t address, std::uint32_t value) override;
    bool dma_read32(std::uint32_t address, std::uint32_t& value) override;

    // --- sim::ClockGate (answered by the PMC model) ----------------------------------
    bool peripheral_clock(unsigned pid) const override;
    bool system_clock(std::uint32_t mask) const override;
    std::uint64_t usb_clock_hz() const override;

    // --- sim::Log ---------------------------------------------------------------
    void info(const std::string& line) override;
    void unsupported(const std::string& what) override;

private:
    struct StubLines;
    struct LinesRouter;

    void build_models();
    // The system interrupt (source 1) is the OR of the system peripherals' lines.
    enum SysPart : unsigned { SYS_DBGU, SYS_RTT, SYS_PIT, SYS_WDT, SYS_PMC, SYS_MC };
    void set_system_irq(SysPart part, bool level);
    void request_remap_toggle();  // MC_RCR RCB
    void watchdog_reset();  // the watchdog expired: reset with a log line
    void add_console_char(char c, bool on_pin);
    void do_reset();
    void dispatch_host_signals();
    void record(const TraceEntry& e)
    {
        if (cfg_.record_trace || trace_file_) record_entry(e);
    }
    void record_entry(const TraceEntry& e);
    void data_abort(std::uint32_t address, unsigned size, bool write, bool misaligned);
    void push_watchpoints();
    bool on_jump();
    std::uint64_t activity() const { return activity_ + core_.exceptions + core_.mode_changes; }
    std::string stamp() const;

    // cpu::Host: the memory controller's part of every access the page table does not serve.
    bool read(std::uint32_t address, unsigned size, std::uint32_t& value) override;
    bool write(std::uint32_t address, unsigned size, std::uint32_t value) override;
    bool fetch(std::uint32_t address, unsigned size, std::uint32_t& value) override;
    bool swi(std::uint32_t comment, bool thumb) override;
    void undefined(std::uint32_t pc, std::uint32_t insn, bool thumb) override;
    void unpredictable(const char* what, std::uint32_t pc) override;
    void watch_hit(std::uint32_t address, unsigned size, bool write) override;

    Config cfg_;
    cpu::Arm7tdmi core_;
    MemoryMap map_;

    // time
    Cycle& cycles_ = core_.cycles;
    EventScheduler sched_;
    Cycle run_bound_ = ~Cycle{0};
    const std::function<bool()>* pred_ = nullptr;
    std::uint32_t sys_irq_bits_ = 0;

    IdleWatch idle_;  // the idle fast-forward
    std::uint64_t activity_ = 0;  // register accesses, writes from outside, DMA
    std::unordered_set<std::string> fault_seen_;

    // debugging
    std::vector<std::uint32_t> breakpoints_;
    bool stopped_at_breakpoint_ = false;  // the last run stopped at one, at this PC
    std::uint32_t breakpoint_stop_pc_ = 0;
    struct Watchpoint {
        std::uint32_t address, length;
        WatchKind kind;
    };
    std::vector<Watchpoint> watchpoints_;
    WatchHit watch_hit_{};
    std::function<void(std::uint32_t)> instruction_hook_;

    // interrupts
    bool exited_ = false;
    bool reset_pending_ = false;
    std::atomic<bool> stop_requested_{false};
    std::atomic<std::uint32_t> host_signals_{0};  // which signals have arrived
    std::atomic<std::uint32_t> host_signal_counts_[32] = {};  // how many times each
    std::map<int, std::vector<std::function<void()>>> signal_handlers_;
    StopReason last_stop_ = StopReason::None;

    // models
    std::unique_ptr<StubLines> stub_lines_;
    std::unique_ptr<LinesRouter> router_;
    Lines* lines_ = nullptr;
    Services services_;
    std::vector<std::unique_ptr<Peripheral>> peripherals_;
    std::vector<std::unique_ptr<BoardPart>> parts_;
    Aic* aic_ = nullptr;
    Pmc* pmc_ = nullptr;
    Mc* mc_ = nullptr;
    Ssc* ssc_ = nullptr;
    Udp* udp_ = nullptr;
    Rstc* rstc_ = nullptr;

    // outputs
    std::vector<TraceEntry> trace_;
    std::FILE* trace_file_ = nullptr;
    std::vector<std::string> faults_;
    std::deque<std::string> log_lines_;
    std::vector<AbortRecord> aborts_;
    std::vector<FlashWrite> flash_writes_;
    std::vector<ConsoleChar> console_;
    std::FILE* log_sink_ = nullptr;
};

}  // namespace sim
