// A peripheral of the AT91SAM7S256 that the simulator does not model (timers,
// USARTs, TWI, PWM, ADC, SPI, the voltage regulator): its window exists on the
// chip, so an access is no abort, but each use is reported as unsupported.
#pragma once

#include "chip/model.h"

namespace sim {

class Unmodelled final : public Peripheral {
public:
    Unmodelled(Services& s, std::string name, std::uint32_t base, std::uint32_t size)
        : Peripheral(std::move(name), base, size, s.log), s_(s)
    {
    }
    std::uint32_t read(std::uint32_t offset) override;
    std::uint32_t peek(std::uint32_t) override { return 0; }
    void write(std::uint32_t offset, std::uint32_t value) override;

private:
    Services& s_;
};

// The chip's windows of peripherals without a model, by name, base and size.
struct Window {
    const char* name;
    std::uint32_t base, size;
};
extern const Window UNMODELLED_WINDOWS[];
extern const std::size_t UNMODELLED_WINDOW_COUNT;

}  // namespace sim
