// The stub's target: the simulated board (sim::Simulator), and how the run loop maps
// the chip's stops onto what the stub reports.
#pragma once

#include "simulator.h"
#include "target.h"

#include <optional>

namespace sim::gdb {

class SimTarget final : public Target {
public:
    explicit SimTarget(Simulator& s) : s_(s) { }

    std::uint32_t core_register(unsigned index) override;
    void set_core_register(unsigned index, std::uint32_t value) override;
    std::uint32_t cpsr() override;
    void set_cpsr(std::uint32_t value) override;
    std::uint32_t banked(CpuMode mode, int which) override;
    void set_banked(CpuMode mode, int which, std::uint32_t value) override;
    bool read_memory(std::uint32_t address, std::uint8_t* out, std::size_t n) override;
    bool write_memory(std::uint32_t address, const std::uint8_t* in, std::size_t n) override;
    bool add_breakpoint(std::uint32_t address) override;
    void remove_breakpoint(std::uint32_t address) override;
    bool add_watchpoint(std::uint32_t address, std::uint32_t length, WatchType type) override;
    void remove_watchpoint(std::uint32_t address, std::uint32_t length, WatchType type) override;
    void clear_breakpoints_and_watchpoints() override;
    WatchAccess last_watch_access() override;
    void power_on_reset() override;
    std::string status() override;
    double seconds() override;

    // One instruction boundary (or the entry of a pending interrupt).
    StopReason step();

private:
    Simulator& s_;
};

// The stub's name for a stop of the chip; nullopt for the stops that end the run
// (time limit, program exit, a signal) or are not a stop (a finished slice).
std::optional<Halt> halt_for(StopReason why);

}  // namespace sim::gdb
