// A bench for one peripheral model without the CPU: the chip's scheduler with a clock
// of its own, clock gates the test sets, a recording interrupt input, a RAM for the DMA
// and a log that keeps what it is told.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "chip/model.h"
#include "chip/pio.h"
#include "chip/scheduler.h"

namespace capture_test {

constexpr std::uint64_t MCK = 48'000'000;

class FakeClocks final : public sim::ClockGate {
public:
    bool peripheral_clock(unsigned pid) const override { return (pcsr >> pid) & 1u; }
    bool system_clock(std::uint32_t) const override { return false; }
    std::uint64_t mck_hz() const override { return MCK; }
    std::uint64_t usb_clock_hz() const override { return 0; }
    std::uint32_t pcsr = 0;
};

class FakeIrq final : public sim::IrqInput {
public:
    void set_irq_line(unsigned source, bool level) override { lines[source] = level; }
    bool line(unsigned source) const
    {
        auto it = lines.find(source);
        return it != lines.end() && it->second;
    }
    std::map<unsigned, bool> lines;
};

class FakeDma final : public sim::Dma {
public:
    static constexpr std::uint32_t BASE = 0x00200000;
    bool dma_write32(std::uint32_t address, std::uint32_t value) override
    {
        if (address < BASE || address + 4 > BASE + ram.size() * 4 || address % 4) return false;
        ram[(address - BASE) / 4] = value;
        writes.push_back({address, value});
        return true;
    }
    bool dma_read32(std::uint32_t address, std::uint32_t& value) override
    {
        if (address < BASE || address + 4 > BASE + ram.size() * 4 || address % 4) return false;
        value = ram[(address - BASE) / 4];
        return true;
    }
    std::uint32_t word(std::uint32_t address) const { return ram[(address - BASE) / 4]; }
    struct Write {
        std::uint32_t address, value;
    };
    std::vector<std::uint32_t> ram = std::vector<std::uint32_t>(4096, 0);
    std::vector<Write> writes;
};

class FakeLog final : public sim::Log {
public:
    void info(const std::string& line) override { infos.push_back(line); }
    void unsupported(const std::string& what) override { faults.push_back(what); }
    bool fault_mentions(const std::string& text) const
    {
        for (auto& f : faults)
            if (f.find(text) != std::string::npos) return true;
        return false;
    }
    std::vector<std::string> infos, faults;
};

// The services with a real PIO model as the lines.
struct Bench {
    sim::EventScheduler sched{MCK};
    FakeIrq irq;
    FakeClocks clocks;
    FakeDma dma;
    FakeLog log;
    sim::Pio pio{irq, clocks, log};
    sim::Services services{sched, irq, clocks, pio, dma, log};
};

}  // namespace capture_test
