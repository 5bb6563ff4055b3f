// Memory Controller (MC) at 0xFFFFFF00: the remap command, the flash mode
// (wait states) and the abort status of accesses to nothing.
#pragma once

#include "chip/model.h"

#include <functional>

namespace sim {

namespace mc_reg {
constexpr std::uint32_t MC_RCR = 0x00, MC_ASR = 0x04, MC_AASR = 0x08, MC_FMR = 0x60, MC_FCR = 0x64, MC_FSR = 0x68;
}
constexpr std::uint32_t MC_BASE = 0xFFFFFF00;

class Mc final : public Peripheral {
public:
    // `remap` toggles the mapping at 0; `fws` is told the flash wait states.
    Mc(Services& s, std::function<void()> remap, std::function<void(unsigned)> fws);
    std::uint32_t read(std::uint32_t offset) override;
    std::uint32_t peek(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;
    void reset() override;
    // An aborted access of the CPU (master 0): to an undefined address, or misaligned.
    // type: 0 read, 1 write, 2 fetch.
    void record_abort(std::uint32_t address, unsigned size_bytes, unsigned type, bool misaligned);
    unsigned fws() const { return (fmr_ >> 8) & 3; }

private:
    Services& s_;
    std::function<void()> remap_;
    std::function<void(unsigned)> fws_;
    std::uint32_t fmr_ = 0, asr_ = 0, aasr_ = 0;
};

}  // namespace sim
