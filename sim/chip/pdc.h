// The Peripheral DMA Controller (PDC): its registers stand at the same offsets in the
// window of every peripheral with a channel (DBGU, SSC, USARTs, SPI, ADC). A channel
// direction is a current and a next pointer/counter pair; the next pair takes over
// when the current counter is 0.
#pragma once

#include <cstdint>

namespace sim {

namespace pdc_reg {
constexpr std::uint32_t PDC_RPR = 0x100, PDC_RCR = 0x104, PDC_TPR = 0x108, PDC_TCR = 0x10C, PDC_RNPR = 0x110,
                        PDC_RNCR = 0x114, PDC_TNPR = 0x118, PDC_TNCR = 0x11C, PDC_PTCR = 0x120, PDC_PTSR = 0x124;
// PDC_RCR, PDC_RNCR, PDC_TCR, PDC_TNCR
constexpr std::uint32_t CTR = 0xFFFFu << 0;
// PDC_PTCR (PDC_PTSR: RXTEN and TXTEN)
constexpr std::uint32_t RXTEN = 1u << 0, RXTDIS = 1u << 1, TXTEN = 1u << 8, TXTDIS = 1u << 9;
}  // namespace pdc_reg

// One direction of a channel: RPR/RCR with RNPR/RNCR, or TPR/TCR with TNPR/TNCR.
struct PdcDirection {
    std::uint32_t pointer = 0, counter = 0, next_pointer = 0, next_counter = 0;

    // With the current counter at 0, the next buffer becomes the current one.
    // False: nothing to take over.
    bool take_next()
    {
        if (counter != 0 || next_counter == 0) return false;
        pointer = next_pointer;
        counter = next_counter;
        next_counter = 0;
        return true;
    }
};

}  // namespace sim
