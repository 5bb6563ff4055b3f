// MC model: MC_RCR toggles the remap, MC_FMR sets the flash wait states that the
// core charges, MC_ASR/MC_AASR report the last aborted access (an undefined
// address, or a misaligned one) (the flags clear when MC_ASR is read). Flash programming (MC_FCR) is
// not modelled.
#include "chip/mc.h"

namespace sim {

using namespace mc_reg;

Mc::Mc(Services& s, std::function<void()> remap, std::function<void(unsigned)> fws)
    : Peripheral("MC", MC_BASE, MC_SIZE, s.log), s_(s), remap_(std::move(remap)), fws_(std::move(fws))
{
}

void Mc::reset()
{
    fmr_ = 0;
    asr_ = 0;
    aasr_ = 0;
    fws_(0);
}

void Mc::record_abort(std::uint32_t address, unsigned size_bytes, unsigned type, bool misaligned)
{
    const std::uint32_t sz = size_bytes == 1 ? ABTSZ_BYTE : size_bytes == 2 ? ABTSZ_HALF_WORD : ABTSZ_WORD;
    const bool again = (asr_ & (UNDADD | MISADD)) != 0;  // an earlier abort not yet read
    asr_ = (misaligned ? MISADD : UNDADD) | field_put(sz, ABTSZ) | field_put(type, ABTTYP) | MST0 /*the CPU*/ |
        (again ? SVMST0 : 0u);
    aasr_ = address;
}

std::uint32_t Mc::peek(std::uint32_t off)
{
    switch (off) {
    case MC_ASR: return asr_;
    case MC_AASR: return aasr_;
    case MC_FMR: return fmr_;
    case MC_FSR: return FRDY;  // no programming ever runs
    default: return 0;  // reported by read(); a debugger's look stays quiet
    }
}

std::uint32_t Mc::read(std::uint32_t off)
{
    if (off != MC_ASR && off != MC_AASR && off != MC_FMR && off != MC_FSR) return reserved(off, false);
    const std::uint32_t v = peek(off);
    if (off == MC_ASR) asr_ = 0;
    return v;
}

void Mc::write(std::uint32_t off, std::uint32_t v)
{
    switch (off) {
    case MC_RCR:
        if (v & RCB) remap_();
        return;
    case MC_FMR:
        fmr_ = v & (FMCN | FWS | NEBP | PROGE | LOCKE | FRDY);
        fws_(field_get(fmr_, FWS));
        return;
    case MC_FCR: s_.log.unsupported("MC: flash commands (MC_FCR)"); return;
    default: reserved(off, true, v);
    }
}

}  // namespace sim
