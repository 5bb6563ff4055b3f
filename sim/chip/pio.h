// PIO controller A: the register window and the pins' levels as the board sees them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "chip/model.h"
#include "chip/reg_field.h"

namespace sim {

namespace pio_reg {
// Each register has one bit a line, PA0 to PA31.
constexpr std::uint32_t PIO_PER = 0x00, PIO_PDR = 0x04, PIO_PSR = 0x08, PIO_OER = 0x10, PIO_ODR = 0x14, PIO_OSR = 0x18,
                        PIO_IFER = 0x20, PIO_IFDR = 0x24, PIO_IFSR = 0x28, PIO_SODR = 0x30, PIO_CODR = 0x34,
                        PIO_ODSR = 0x38, PIO_PDSR = 0x3C, PIO_IER = 0x40, PIO_IDR = 0x44, PIO_IMR = 0x48,
                        PIO_ISR = 0x4C, PIO_MDER = 0x50, PIO_MDDR = 0x54, PIO_MDSR = 0x58, PIO_PUDR = 0x60,
                        PIO_PUER = 0x64, PIO_PUSR = 0x68, PIO_ASR = 0x70, PIO_BSR = 0x74, PIO_ABSR = 0x78,
                        PIO_OWER = 0xA0, PIO_OWDR = 0xA4, PIO_OWSR = 0xA8;
constexpr unsigned LINES = 32;
// Reset value: every line under PIO control
constexpr std::uint32_t PSR_RESET = 0xFFFFFFFF;
}  // namespace pio_reg
constexpr std::uint32_t PIOA_BASE = 0xFFFFF400, PIOA_SIZE = 0x200;

class Pio final : public Peripheral, public Lines {
public:
    Pio(IrqInput& irq, ClockGate& clocks, Log& log);

    // Peripheral
    std::uint32_t read(std::uint32_t offset) override;
    std::uint32_t peek(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;
    void reset() override;

    // Lines
    bool level(unsigned line) const override;
    bool peripheral_owns(unsigned line, char periph) const override;
    void drive_external(unsigned line, int level) override;
    void peripheral_output(unsigned line, char periph, bool level) override;
    Subscription watch(std::function<void(unsigned line, bool level)> fn) override;

    // All 32 levels, bit n = PAn.
    std::uint32_t levels() const { return levels_; }

private:
    std::uint32_t compute_levels() const;
    // Recomputes the pins after any change of a driver: watchers, change detection, IRQ.
    void update();
    // Samples the pins into PDSR and the change detector when the controller is clocked;
    // 'before' stands for the previous sample when there is none yet.
    void sample(std::uint32_t before);
    void update_irq();
    std::uint32_t read_register(std::uint32_t offset, bool side_effects);

    IrqInput& irq_;
    ClockGate& clocks_;
    Listeners<unsigned, bool> watchers_;

    // Registers (reset values from the chip manual).
    std::uint32_t psr_ = pio_reg::PSR_RESET;
    std::uint32_t osr_ = 0, ifsr_ = 0, odsr_ = 0, imr_ = 0, isr_ = 0;
    std::uint32_t mdsr_ = 0, pusr_ = 0, absr_ = 0, owsr_ = 0;

    // External drivers (board parts) and peripheral outputs.
    std::uint32_t ext_driven_ = 0, ext_level_ = 0;
    std::array<std::uint32_t, 2> periph_driven_{}, periph_level_{};  // [0] A, [1] B

    std::uint32_t levels_ = 0;  // current pin levels
    std::uint32_t sampled_ = 0;  // levels as last seen by the clocked input logic
    bool sampled_valid_ = false;
    bool irq_level_ = false;
};

}  // namespace sim
