// Memory Controller (MC) at 0xFFFFFF00: the remap command, the flash mode
// (wait states) and the abort status of accesses to nothing.
#pragma once

#include "chip/model.h"
#include "chip/reg_field.h"

#include <functional>

namespace sim {

namespace mc_reg {
constexpr std::uint32_t MC_RCR = 0x00, MC_ASR = 0x04, MC_AASR = 0x08, MC_FMR = 0x60, MC_FCR = 0x64, MC_FSR = 0x68;
// MC_RCR
constexpr std::uint32_t RCB = 1u << 0;
// MC_ASR
constexpr std::uint32_t UNDADD = 1u << 0, MISADD = 1u << 1, ABTSZ = 3u << 8, ABTTYP = 3u << 10, MST0 = 1u << 16,
                        MST1 = 1u << 17, SVMST0 = 1u << 24, SVMST1 = 1u << 25;
constexpr std::uint32_t ABTSZ_BYTE = 0, ABTSZ_HALF_WORD = 1, ABTSZ_WORD = 2;
constexpr std::uint32_t ABTTYP_DATA_READ = 0, ABTTYP_DATA_WRITE = 1, ABTTYP_CODE_FETCH = 2;
// MC_FMR (FRDY, LOCKE and PROGE enable the interrupts of the MC_FSR flags of the same names)
constexpr std::uint32_t FRDY = 1u << 0, LOCKE = 1u << 2, PROGE = 1u << 3, NEBP = 1u << 7, FWS = 3u << 8,
                        FMCN = 0xFFu << 16;
}  // namespace mc_reg
constexpr std::uint32_t MC_BASE = 0xFFFFFF00, MC_SIZE = 0x100;

class Mc final : public Peripheral {
public:
    // `remap` toggles the mapping at 0; `fws` is told the flash wait states.
    Mc(Services& s, std::function<void()> remap, std::function<void(unsigned)> fws);
    std::uint32_t read(std::uint32_t offset) override;
    std::uint32_t peek(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;
    void reset() override;
    // An aborted access of the CPU (master 0): to an undefined address, or misaligned.
    // type: ABTTYP, 0 read, 1 write, 2 fetch.
    void record_abort(std::uint32_t address, unsigned size_bytes, unsigned type, bool misaligned);

private:
    Services& s_;
    std::function<void()> remap_;
    std::function<void(unsigned)> fws_;
    std::uint32_t fmr_ = 0, asr_ = 0, aasr_ = 0;
};

}  // namespace sim
