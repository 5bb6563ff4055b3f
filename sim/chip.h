// The chip: the AT91SAM7S256 as the simulator models it. It owns the CPU (Unicorn),
// the memory map with the remap alias, the scheduler, the log, the register-access
// trace and the peripheral models, and gives each model its sim::Services.
// Models are created in Chip::build_models() (chip.cpp), one line each.
#pragma once

#include "core.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <deque>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

struct uc_struct;

namespace sim {

class Aic;
class Pmc;
class Mc;
class Wdt;
class Dbgu;
class Rtt;
class Rstc;
class Pit;

// Memory map (AT91SAM7S256).
constexpr std::uint32_t kFlashBase = 0x00100000, kFlashSize = 256 * 1024;
constexpr std::uint32_t kSramBase = 0x00200000, kSramSize = 64 * 1024;
constexpr std::uint32_t kPeripheralBase = 0xFFFA0000;
constexpr std::uint64_t kDefaultCrystalHz = 18'432'000;
constexpr std::uint64_t kSlowClockHz = 32'768;

// How the run was set up. `settings` carries the options of the board parts
// (capture, USB) by option name, as the command line or a test gives them.
struct Config {
    std::uint64_t crystal_hz = kDefaultCrystalHz;
    bool record_trace = false;   // keep the register-access trace in memory
    std::string trace_path;      // and/or stream it to this file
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
    std::uint32_t pc;       // the instruction that made the access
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
    CyclesDone,     // the cycle or time bound was reached
    Condition,      // the run-until predicate became true
    ProgramExited,  // semihosting ReportException(ApplicationExit)
    Requested,      // request_stop() (signals, tests)
    CpuError,       // the CPU engine failed in a way the model cannot take as an exception
};
const char* to_string(StopReason r);

// CPU modes (CPSR M[4:0]).
enum class Mode : std::uint32_t { Usr = 0x10, Fiq = 0x11, Irq = 0x12, Svc = 0x13, Abt = 0x17, Und = 0x1B, Sys = 0x1F };

// A board part that is not a register window (converter, USB host, pty bridge).
class BoardPart {
public:
    virtual ~BoardPart() = default;
    virtual void reset() {}  // chip reset (power-on or watchdog)
    virtual void finish() {} // the run ends: flush and close
};

class Chip final : public Scheduler, public IrqInput, public Dma, public Log, public ClockGate {
public:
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
    template <class T>
    T* find_part() const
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
    Pmc& pmc() { return *pmc_; }
    Mc& mc() { return *mc_; }
    Dbgu& dbgu() { return *dbgu_; }

    // --- image and memory -------------------------------------------------------
    // Places the image at the start of the flash. False (with `error`) if too large.
    bool load_flash(const std::vector<std::uint8_t>& image, std::string& error);
    bool read_mem(std::uint32_t address, void* out, std::size_t n);
    bool write_mem(std::uint32_t address, const void* in, std::size_t n);  // flash too (loader's path)
    std::uint8_t* flash() { return flash_.get(); }
    std::uint8_t* sram() { return sram_.get(); }
    bool sram_at_zero() const { return sram_at_zero_; }
    // MC_RCR RCB: toggles the mapping at address 0 once the current instruction is done.
    void request_remap_toggle();

    // --- CPU --------------------------------------------------------------------
    uc_struct* uc() { return uc_; }
    std::uint32_t reg(int uc_reg);
    void set_reg(int uc_reg, std::uint32_t v);
    std::uint32_t cpsr();
    void set_cpsr(std::uint32_t v);  // switches the register banks as the mode changes
    // Banked registers of any mode: 13 = SP, 14 = LR, -1 = SPSR (not for Usr/Sys).
    std::uint32_t banked(Mode m, int which);
    void set_banked(Mode m, int which, std::uint32_t v);
    // Takes an exception as the core does: LR, SPSR, mode, I (and F for FIQ/reset), vector.
    enum class Exception { Reset, Undefined, Swi, PrefetchAbort, DataAbort, Irq, Fiq };
    void take_exception(Exception e, std::uint32_t return_address);

    // --- running ----------------------------------------------------------------
    // Runs until `cycle_bound` (absolute, master-clock cycles) or a stop. `pred` (may
    // be empty) is checked at block boundaries and after events.
    StopReason run(Cycle cycle_bound, const std::function<bool()>& pred);
    void request_stop() { stop_requested_.store(true); }  // async-signal-safe
    void power_on_reset();   // a new run from the reset vector, peripherals reset
    void watchdog_reset();   // the watchdog expired: reset with a log line
    // Host signals (SIGUSR1, ...) are handed to the run loop, which calls the part's handler.
    void on_host_signal(int signo, std::function<void()> fn);
    void post_host_signal(int signo);  // async-signal-safe

    // --- what the run produced ----------------------------------------------------
    const std::vector<TraceEntry>& trace() const { return trace_; }
    const std::vector<std::string>& faults() const { return faults_; }
    // The most recent log lines (kLogLinesKept of them); older ones are only in the
    // log stream, so that a long run does not grow without bound.
    static constexpr std::size_t kLogLinesKept = 100'000;
    const std::deque<std::string>& log_lines() const { return log_lines_; }
    const std::vector<AbortRecord>& aborts() const { return aborts_; }
    const std::vector<FlashWrite>& flash_writes() const { return flash_writes_; }
    const std::vector<ConsoleChar>& console() const { return console_; }
    void add_console_char(char c, bool on_pin);
    void set_log_sink(std::FILE* f) { log_sink_ = f; }
    StopReason last_stop() const { return last_stop_; }
    Cycle fast_forwarded_cycles() const { return skipped_cycles_; }
    void finish();  // flush the trace and the parts' outputs

    // --- sim::Scheduler -----------------------------------------------------------
    Picos now() const override;
    Cycle cycles() const override { return cycles_; }
    std::uint64_t mck_hz() const override { return mck_hz_; }
    Picos cycles_to_picos(Cycle n) const override;
    Id at(Picos when, std::function<void()> fn) override;
    void cancel(Id id) override;
    // The PMC calls this when MCK changes; time stays continuous.
    void set_mck(std::uint64_t hz);
    Picos picos_at(Cycle c) const;
    Cycle first_cycle_at_or_after(Picos t) const;

    // --- sim::IrqInput (the AIC gets it), nIRQ/nFIQ from the AIC -------------------
    void set_irq_line(unsigned source, bool level) override;
    void set_nirq(bool active) { nirq_ = active; }
    void set_nfiq(bool active) { nfiq_ = active; }
    // The system interrupt (source 1) is the OR of the system peripherals' lines.
    enum SysPart : unsigned { kSysDbgu, kSysRtt, kSysPit, kSysWdt, kSysPmc, kSysMc };
    void set_system_irq(SysPart part, bool level);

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

    // Called by the CPU glue; public for the hooks only.
    void on_block(std::uint64_t address, std::uint32_t size);
    struct Page;
    std::uint64_t on_page_read(const Page& page, std::uint64_t offset, unsigned size);
    void on_page_write(const Page& page, std::uint64_t offset, unsigned size, std::uint64_t value);
    bool on_invalid(int type, std::uint64_t address, int size, std::int64_t value);
    bool on_swi(std::uint32_t intno);

private:
    struct Event {
        Picos when;
        std::uint64_t seq;
        Id id;
        std::function<void()> fn;
    };
    struct StubLines;
    struct LinesRouter;
    struct CostSlot { std::uint64_t key = ~std::uint64_t{0}; std::uint32_t cost = 0; bool mode = false; };

    void build_models();
    void map_memory();
    void map_alias();
    void run_due_events();
    void recompute_deadline();
    void do_reset();
    void map_peripheral(Peripheral& p);
    void step_over_flash_write(std::uint32_t pc, bool thumb);
    void handle_swi(std::uint32_t pc);
    void data_abort(std::uint32_t address, bool write, std::uint32_t pc, unsigned size);
    void dispatch_host_signals();
    Peripheral* find_window(const Page& page, std::uint32_t address);
    void record(const TraceEntry& e);
    void data_abort_in_page(std::uint32_t address, bool write, unsigned size);
    const CostSlot& block_cost(std::uint32_t address, std::uint32_t size);
    void idle_check(std::uint64_t address);
    void idle_arm(std::uint64_t address);
    void idle_back_off();
    std::string stamp() const;

    Config cfg_;
    uc_struct* uc_ = nullptr;
    std::unique_ptr<std::uint8_t[]> flash_;
    std::unique_ptr<std::uint8_t[]> sram_;
    std::vector<std::uint8_t> flash_image_;  // what the loader put there (flash writes are undone)
    bool sram_at_zero_ = false;
    bool remap_pending_ = false;

    // time
    Cycle cycles_ = 0;          // cycles at the start of the block being run
    std::uint32_t pending_cost_ = 0;  // cost of the block now running
    std::uint64_t mck_hz_ = kSlowClockHz;
    Cycle base_cycle_ = 0;
    Picos base_picos_ = 0;
    std::vector<Event> events_;  // a binary heap on (when, seq)
    std::uint64_t event_seq_ = 0;
    Id next_id_ = 1;
    std::unordered_set<Id> live_;
    Cycle next_deadline_ = ~Cycle{0};
    Cycle run_bound_ = ~Cycle{0};
    const std::function<bool()>* pred_ = nullptr;
    std::uint64_t prev_end_ = ~std::uint64_t{0};
    bool swi_pending_ = false;
    bool mmio_abort_ = false;
    AbortRecord mmio_abort_rec_{};
    std::uint32_t sys_irq_bits_ = 0;

    // idle fast-forward (see idle_check)
    struct IdleWatch {
        enum Phase { Off, Armed, Copied, Verified } phase = Off;
        Cycle pass = 0;
        std::uint64_t block = 0;
        Cycle cycles = 0;
        std::uint64_t activity = 0;
        std::array<std::uint32_t, 17> regs{};
        unsigned misses = 0;
        std::uint64_t resume_at = 0;  // block count before which the watch rests
        std::uint64_t rest = 1024;
        std::vector<std::uint8_t> sram;
    } idle_;
    std::uint64_t activity_ = 0;  // register accesses, events, exceptions, mode changes
    std::uint64_t blocks_ = 0;
    bool check_mode_ = false;
    Cycle skipped_cycles_ = 0;
    std::unordered_set<std::string> fault_seen_;
    std::vector<std::unique_ptr<Page>> pages_;
    unsigned mmio_abort_size_ = 4;
    std::uint32_t last_invalid_address_ = 0;
    unsigned last_invalid_size_ = 4;
    std::uint64_t last_invalid_value_ = 0;
    std::vector<void*> hooks_;

    // block cost cache (direct-mapped on the block address)
    std::vector<CostSlot> cost_cache_;
    std::uint32_t fws_ = 0;  // flash wait states from MC_FMR

    // interrupts
    bool nirq_ = false;
    bool nfiq_ = false;
    bool exited_ = false;
    bool reset_pending_ = false;
    std::atomic<bool> stop_requested_{false};
    std::atomic<std::uint32_t> host_signals_{0};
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
    Wdt* wdt_ = nullptr;
    Dbgu* dbgu_ = nullptr;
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
