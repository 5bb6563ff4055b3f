// melvorn-sim's public API: the simulated board for tests and the command line.
// Deterministic: the same image and inputs give the same run and the same trace.
#pragma once

#include "chip/chip.h"

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

// A bad image or file: what the command line reports in one line (exit status 2).
class SimError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Symbol {
    std::string name;
    std::uint32_t value;
    std::uint32_t size;
};

// Core registers as the API names them: r0..r15, cpsr, spsr (of the current mode).
enum class Reg : int { R0, R1, R2, R3, R4, R5, R6, R7, R8, R9, R10, R11, R12, SP, LR, PC, CPSR, SPSR };

class BoardAssembly;

class Simulator {
public:
    explicit Simulator(Config cfg = {});
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Loads FILE.bin into the flash and, when FILE.elf lies beside it, its symbols.
    // A path ending in .elf loads the .bin beside it. Throws SimError.
    void load_image(const std::string& path);
    // Raw words or bytes at the start of the flash (tests); no symbols.
    void load_bytes(const std::vector<std::uint8_t>& image);
    void load_words(const std::vector<std::uint32_t>& words);
    void load_symbols(const std::string& elf_path);  // throws SimError
    std::optional<std::uint32_t> symbol(const std::string& name) const;
    const std::vector<Symbol>& symbols() const { return symbols_; }

    // Runs n more master-clock cycles (or until a stop).
    StopReason run_cycles(Cycle n);
    // Runs until `pred` holds (checked after jumps and events), at most `bound` cycles.
    StopReason run_until(const std::function<bool()>& pred, Cycle bound);
    StopReason run_for_seconds(double seconds);
    void request_stop() { chip_->request_stop(); }
    void reset() { chip_->power_on_reset(); }

    // Memory as the CPU sees it (the alias at 0 included). Peripheral windows are
    // read with peek(), without side effects; writes to them go to the model.
    std::uint32_t read32(std::uint32_t address);
    void write32(std::uint32_t address, std::uint32_t value);
    std::vector<std::uint8_t> read_bytes(std::uint32_t address, std::size_t n);
    void write_bytes(std::uint32_t address, const std::vector<std::uint8_t>& bytes);

    std::uint32_t reg(Reg r);
    void set_reg(Reg r, std::uint32_t v);
    std::uint32_t banked(Mode m, int which) { return chip_->banked(m, which); }  // 13 SP, 14 LR, -1 SPSR
    void set_banked(Mode m, int which, std::uint32_t v) { chip_->set_banked(m, which, v); }
    Mode mode();

    // Debugging (see Chip): breakpoints, watchpoints, one boundary at a time, profile.
    void add_breakpoint(std::uint32_t address) { chip_->add_breakpoint(address); }
    void remove_breakpoint(std::uint32_t address) { chip_->remove_breakpoint(address); }
    void clear_breakpoints() { chip_->clear_breakpoints(); }
    void add_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind)
    {
        chip_->add_watchpoint(address, length, kind);
    }
    void remove_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind)
    {
        chip_->remove_watchpoint(address, length, kind);
    }
    void clear_watchpoints() { chip_->clear_watchpoints(); }
    const WatchHit& last_watch_hit() const { return chip_->last_watch_hit(); }
    StopReason step() { return chip_->step(); }
    void enable_profile(bool on) { chip_->enable_profile(on); }
    void for_each_profile_entry(
        const std::function<void(std::uint32_t pc, std::uint64_t cycles, std::uint64_t instructions)>& fn) const
    {
        chip_->for_each_profile_entry(fn);
    }

    Cycle cycles() const { return chip_->cycles(); }
    Picos now() const { return chip_->now(); }
    std::uint64_t mck_hz() const { return chip_->mck_hz(); }
    StopReason stop_reason() const { return chip_->last_stop(); }

    const std::vector<TraceEntry>& trace() const { return chip_->trace(); }
    std::vector<std::string> trace_lines() const;
    std::string console_text() const;  // everything the debug unit sent
    std::string console_text_on_pin() const;  // what reached PA10
    const std::vector<ConsoleChar>& console() const { return chip_->console(); }
    const std::vector<std::string>& faults() const { return chip_->faults(); }
    const std::vector<AbortRecord>& aborts() const { return chip_->aborts(); }
    const std::vector<FlashWrite>& flash_writes() const { return chip_->flash_writes(); }
    const std::deque<std::string>& log_lines() const { return chip_->log_lines(); }

    Lines& lines() { return chip_->lines(); }
    Chip& chip() { return *chip_; }
    const Chip& chip() const { return *chip_; }

private:
    std::unique_ptr<BoardAssembly> board_;
    Chip* chip_ = nullptr;  // the board's
    std::vector<Symbol> symbols_;
};

// ELF32 little-endian symbol table (STT_FUNC/STT_OBJECT/STT_NOTYPE with a name).
std::vector<Symbol> read_elf_symbols(const std::vector<std::uint8_t>& elf, std::string& error);

}  // namespace sim
