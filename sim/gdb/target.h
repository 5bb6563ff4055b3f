// What the stub needs of the board it debugs. The simulator's side is sim_target.h;
// the stub itself knows nothing of the chip, so its protocol is tested on its own.
#pragma once

#include "description.h"

#include <cstdint>
#include <string>

namespace sim::gdb {

enum class WatchType { Write, Read, Access };

// Why the board stopped, as the stub reports it.
enum class Halt {
    Breakpoint,  // the PC reached a breakpoint; that instruction has not run
    Watchpoint,  // an instruction's data access hit a watchpoint (it has completed)
    Stepped,  // one instruction boundary
    Interrupted,  // the debugger's Ctrl-C
    Attached,  // halted before the first instruction, or when a debugger attached
    Fault,  // the CPU could not go on
};

struct WatchAccess {
    std::uint32_t address;
    bool write;
};

class Target {
public:
    virtual ~Target() = default;

    virtual std::uint32_t core_register(unsigned index) = 0;  // r0..r15 of the current mode
    virtual void set_core_register(unsigned index, std::uint32_t value) = 0;
    virtual std::uint32_t cpsr() = 0;
    virtual void set_cpsr(std::uint32_t value) = 0;  // switches the register banks
    // 13 (SP), 14 (LR), -1 (SPSR; not of User or System mode) of any mode.
    virtual std::uint32_t banked(CpuMode mode, int which) = 0;
    virtual void set_banked(CpuMode mode, int which, std::uint32_t value) = 0;

    // Memory as the CPU sees it; peripheral registers read without side effects.
    // Writes reach the flash too (the debugger's loader path). False: nothing there.
    virtual bool read_memory(std::uint32_t address, std::uint8_t* out, std::size_t n) = 0;
    virtual bool write_memory(std::uint32_t address, const std::uint8_t* in, std::size_t n) = 0;

    virtual bool add_breakpoint(std::uint32_t address) = 0;  // false: this target has none
    virtual void remove_breakpoint(std::uint32_t address) = 0;
    virtual bool add_watchpoint(std::uint32_t address, std::uint32_t length, WatchType type) = 0;
    virtual void remove_watchpoint(std::uint32_t address, std::uint32_t length, WatchType type) = 0;
    virtual void clear_breakpoints_and_watchpoints() = 0;
    virtual WatchAccess last_watch_access() = 0;

    virtual void power_on_reset() = 0;
    // One line for `monitor`: where the run stands (simulated time, cycles).
    virtual std::string status() = 0;
    // Simulated seconds so far: the stamps of the stub's messages in the log's throttle.
    virtual double seconds() { return 0; }
};

}  // namespace sim::gdb
