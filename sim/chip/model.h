// The simulator's internal contracts: time, the services a peripheral model gets
// from the chip, and the register-window base class every model implements.
// One peripheral a file; models reach each other only through these interfaces.
#pragma once

#include "chip/listeners.h"

#include <cstdint>
#include <functional>
#include <string>

namespace sim {

// Simulated time in picoseconds since power-on (2^64 ps is about 213 days).
using Picos = std::uint64_t;
// Master-clock cycles since power-on.
using Cycle = std::uint64_t;
constexpr Picos NEVER = ~Picos{0};

// Time-ordered events. The CPU runs until the earliest pending event, which then
// runs; callbacks may schedule or cancel further events. Same inputs, same order:
// events due at the same time run in the order they were scheduled.
class Scheduler {
public:
    using Id = std::uint64_t;
    virtual ~Scheduler() = default;
    virtual Picos now() const = 0;
    virtual Cycle cycles() const = 0;  // master-clock cycles so far
    virtual std::uint64_t mck_hz() const = 0;  // current master clock
    virtual Picos cycles_to_picos(Cycle n) const = 0;  // n cycles at the current MCK
    virtual Id at(Picos when, std::function<void()> fn) = 0;
    // The same for a plain function and its argument: a model's own recurring events,
    // with nothing to copy or move per event.
    using Callback = void (*)(void* user);
    virtual Id at(Picos when, Callback fn, void* user)
    {
        return at(when, std::function<void()>([fn, user] { fn(user); }));
    }
    Id after(Picos delay, std::function<void()> fn) { return at(now() + delay, std::move(fn)); }
    Id after_cycles(Cycle n, std::function<void()> fn) { return after(cycles_to_picos(n), std::move(fn)); }
    virtual void cancel(Id id) = 0;  // no effect on an event that has run or was cancelled
};

// The AIC's inputs: one line per peripheral source (0..31). Level-sensitive
// sources follow the level; edge-triggered ones latch the active edge.
class IrqInput {
public:
    virtual ~IrqInput() = default;
    virtual void set_irq_line(unsigned source, bool level) = 0;
};

// The PMC's gates, as the models need them.
class ClockGate {
public:
    virtual ~ClockGate() = default;
    virtual bool peripheral_clock(unsigned pid) const = 0;  // PMC_PCSR bit pid
    virtual bool system_clock(std::uint32_t mask) const = 0;  // PMC_SCSR bits (UDP = bit 7)
    virtual std::uint64_t mck_hz() const = 0;
    virtual std::uint64_t usb_clock_hz() const = 0;  // UDPCK: PLLCK / (USBDIV+1), 0 when off
};

// The lines of PIO controller A (PA0..PA31) as the board sees them.
class Lines {
public:
    enum : int { RELEASED = -1 };
    virtual ~Lines() = default;
    // The pin's level: from the PIO's output, the owning peripheral, an external
    // driver, or the pull-up, in that order of strength (the model decides).
    virtual bool level(unsigned line) const = 0;
    // True when the PIO has handed the line to peripheral 'A' or 'B'.
    virtual bool peripheral_owns(unsigned line, char periph) const = 0;
    // A board part (converter, bus power) drives the pin: 0, 1, or RELEASED.
    virtual void drive_external(unsigned line, int level) = 0;
    // A peripheral drives its own output on the pin (counts only while it owns it).
    virtual void peripheral_output(unsigned line, char periph, bool level) = 0;
    // Observers of pin level changes (LEDs, pull-up, SYNC): called with the new level
    // until the returned handle goes.
    [[nodiscard]] virtual Subscription watch(std::function<void(unsigned line, bool level)> fn) = 0;
};

// Bus-master access to memory for the DMA (PDC). False: nothing at that address.
class Dma {
public:
    virtual ~Dma() = default;
    virtual bool dma_write32(std::uint32_t address, std::uint32_t value) = 0;
    virtual bool dma_read32(std::uint32_t address, std::uint32_t& value) = 0;
};

// The run's log. Every line is stamped with the simulated time by the chip.
class Log {
public:
    virtual ~Log() = default;
    virtual void info(const std::string& line) = 0;
    // A register setting or use that the model does not cover. Recorded as a
    // fault of the run (tests and the command line see it); never silently accepted.
    virtual void unsupported(const std::string& what) = 0;
};

// What a peripheral model is given by the chip.
struct Services {
    Scheduler& sched;
    IrqInput& irq;
    ClockGate& clocks;
    Lines& lines;
    Dma& dma;
    Log& log;
};

// A peripheral's register window. Accesses are 32-bit and word-aligned; offsets are
// from base(). The chip records each access in the trace before calling the model.
class Peripheral {
public:
    // `log` takes the reports of accesses the model does not cover (see reserved()).
    Peripheral(std::string name, std::uint32_t base, std::uint32_t size, Log& log)
        : name_(std::move(name)), base_(base), size_(size), log_(&log)
    {
    }
    virtual ~Peripheral() = default;
    const std::string& name() const { return name_; }
    std::uint32_t base() const { return base_; }
    std::uint32_t size() const { return size_; }

    virtual std::uint32_t read(std::uint32_t offset) = 0;
    virtual void write(std::uint32_t offset, std::uint32_t value) = 0;
    // A side-effect-free read, as a debugger's: status registers cleared by reading
    // and AIC_IVR keep their state. Models whose reads have side effects override it.
    virtual std::uint32_t peek(std::uint32_t offset) { return read(offset); }
    // Chip reset (power-on or watchdog).
    virtual void reset() { }

protected:
    // The one path for an access the register map does not give a meaning: a read of a
    // write-only or reserved offset, a write to a read-only or reserved one. Reported as
    // unsupported; a read gives 0. Every model's default case ends here.
    std::uint32_t reserved(std::uint32_t offset, bool write, std::uint32_t value = 0);

private:
    std::string name_;
    std::uint32_t base_;
    std::uint32_t size_;
    Log* log_;  // never null
};

inline std::uint32_t Peripheral::reserved(std::uint32_t offset, bool write, std::uint32_t value)
{
    std::string text = name_ + (write ? ": write of 0x" : ": read of ");
    static const char digits[] = "0123456789ABCDEF";
    auto hex = [&](std::uint32_t v, int width) {
        for (int i = width - 1; i >= 0; --i) text += digits[(v >> (4 * i)) & 0xF];
    };
    if (write) {
        hex(value, 8);
        text += " to a read-only or reserved offset 0x";
    } else {
        text += "a write-only or reserved offset 0x";
    }
    hex(offset, offset > 0xFFF ? 4 : 3);
    log_->unsupported(text);
    return 0;
}

// AT91SAM7S peripheral identifiers (AIC sources and PMC_PCER bits).
namespace pid {
constexpr unsigned FIQ = 0, SYSC = 1, PIOA = 2, ADC = 4, SPI = 5, US0 = 6, US1 = 7, SSC = 8, TWI = 9, PWMC = 10,
                   UDP = 11, TC0 = 12, TC1 = 13, TC2 = 14, IRQ0 = 30, IRQ1 = 31;
}

}  // namespace sim
