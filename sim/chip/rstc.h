// Reset Controller (RSTC) at 0xFFFFFD00: the software reset command, the status of
// the last reset's cause, the mode register (user reset on NRST).
#pragma once

#include "chip/model.h"
#include "chip/reg_field.h"

#include <functional>

namespace sim {

namespace rstc_reg {
constexpr std::uint32_t RSTC_CR = 0x00, RSTC_SR = 0x04, RSTC_MR = 0x08;
// RSTC_CR and RSTC_MR: the password in KEY
constexpr std::uint32_t KEY_FIELD = 0xFFu << 24, KEY = 0xA5u << 24;
// RSTC_CR
constexpr std::uint32_t PROCRST = 1u << 0, PERRST = 1u << 2, EXTRST = 1u << 3;
// RSTC_SR
constexpr std::uint32_t URSTS = 1u << 0, BODSTS = 1u << 1, RSTTYP = 7u << 8, NRSTL = 1u << 16, SRCMP = 1u << 17;
// RSTC_MR
constexpr std::uint32_t URSTEN = 1u << 0, URSTIEN = 1u << 4, ERSTL = 0xFu << 8, BODIEN = 1u << 16;
constexpr unsigned ERSTL_SHIFT = 8;
}  // namespace rstc_reg
constexpr std::uint32_t RSTC_BASE = 0xFFFFFD00, RSTC_SIZE = 0x10;

class Rstc final : public Peripheral {
public:
    // RSTC_SR's RSTTYP values.
    enum class Cause : std::uint32_t { PowerUp = 0, Watchdog = 2, Software = 3, User = 4 };
    Rstc(Services& s, std::function<void()> chip_reset);
    std::uint32_t read(std::uint32_t offset) override;
    std::uint32_t peek(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;
    void reset() override;
    // The chip tells the controller why it is being reset, before reset().
    void set_cause(Cause c) { cause_ = c; }

private:
    Services& s_;
    std::function<void()> chip_reset_;
    Cause cause_ = Cause::PowerUp;
    std::uint32_t mr_ = 0;
};

}  // namespace sim
