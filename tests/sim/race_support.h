// Races made to happen: run the real firmware until the PC reaches a chosen instruction,
// make an event happen there (bus power, a command byte, a bus reset, a SETUP, a capture
// buffer completing, anything else), so that its interrupt is taken before that
// instruction runs, then go on and check the outcome. Built on the core's breakpoints,
// watchpoints and single steps; a test is a table of (where, what, expected outcome).
//
//     race::Facility f(board);
//     ASSERT_TRUE(f.run_to(race::at("Spusteni", 0x20)));
//     ASSERT_TRUE(f.act(race::command('E')));
//     board.run_for(0.002);  // and check
#pragma once

#include "usb_firmware_support.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace race {

using usbfw::Melvorn;

// A place in the run: the instruction at a symbol plus offset, or the one after the
// instruction of `function` that reads (or writes) `variable`; taken only where `when` holds.
struct Where {
    std::string symbol;
    std::uint32_t offset = 0;
    std::string access_of;  // set: the instruction after the access of this variable in `symbol`
    std::uint32_t access_at = 0, access_length = 0;  // or of these bytes (a register)
    bool write = false;  // the access is a write
    std::function<bool(Melvorn&)> when;
    std::string name;  // for messages
};
Where at(const std::string& symbol, std::uint32_t offset = 0);
Where at_address(std::uint32_t address);
Where after_read(const std::string& variable, const std::string& function);
Where after_write(const std::string& variable, const std::string& function);
Where after_write_to(std::uint32_t address, std::uint32_t length, const std::string& function);
// Only in the main loop's context (no interrupt being served).
Where in_main(Where w);
// Only while `cond` holds as well.
Where when(Where w, std::function<bool(Melvorn&)> cond, const std::string& what);

// An event, set going at the stop. `arrived` says when its request has reached the chip
// (an interrupt line, a flag); until then the CPU is held where it stopped.
struct What {
    std::string name;
    std::function<void(Melvorn&)> start;
    std::function<bool(Melvorn&)> arrived;  // empty: nothing to wait for
    double bound = 0.05;  // simulated seconds to wait for it at most
};
What vbus(bool on);
What command(char c);  // one byte on the bulk OUT endpoint
What bus_reset();
What setup(const sim::SetupPacket& s);
What endrx();  // the converter completes the buffer the DMA is filling
What call(const std::string& name, std::function<void(Melvorn&)> fn);

class Facility {
public:
    explicit Facility(Melvorn& board);

    // Address of a function or variable (names in the firmware's anonymous namespaces too).
    std::uint32_t address(const std::string& symbol) const;
    std::uint32_t size(const std::string& symbol) const;
    // The instructions of a function (ARM code), from its symbol's size, without the
    // literal pool words its PC-relative loads read.
    std::vector<std::uint32_t> instructions(const std::string& function);

    // Runs until the PC reaches `w`, the instruction there not yet run; false when it did
    // not within `seconds` of simulated time. Already there: true at once.
    bool run_to(const Where& w, double seconds = 0.05);
    // Makes `what` happen at the stop: the CPU is held (parked with interrupts masked,
    // its registers kept) while the event gets under way, then put back, so that the
    // interrupt it raises is taken before the instruction at the stop. False when it did
    // not arrive within its bound (the CPU is put back all the same).
    bool act(const What& what);
    // run_to, then act.
    bool at(const Where& w, const What& what, double seconds = 0.05);

    // The address the function that is running now returns to, read at its entry.
    std::uint32_t return_address() const;

    // Whether an interrupt is being served (the AIC's current level).
    bool in_interrupt() const;

private:
    bool run_stopping(const std::function<bool()>& stop_here, double seconds);
    std::uint32_t park_address() const;

    Melvorn& board_;
    sim::Simulator& sim_;
};

// Peripheral state read without side effects.
bool aic_pending(Melvorn& board, unsigned source);
bool ssc_receiving(Melvorn& board);  // receiver enabled and its DMA on

}  // namespace race
