// Advanced Interrupt Controller (AIC) at 0xFFFFF000: 32 sources, an eight-level
// priority stack, protect mode, level and edge triggering. Drives nIRQ/nFIQ.
#pragma once

#include "chip/model.h"
#include "chip/reg_field.h"

#include <array>
#include <functional>

namespace sim {

namespace aic_reg {
constexpr std::uint32_t AIC_SMR = 0x000, AIC_SVR = 0x080, AIC_IVR = 0x100, AIC_FVR = 0x104, AIC_ISR = 0x108,
                        AIC_IPR = 0x10C, AIC_IMR = 0x110, AIC_CISR = 0x114, AIC_IECR = 0x120, AIC_IDCR = 0x124,
                        AIC_ICCR = 0x128, AIC_ISCR = 0x12C, AIC_EOICR = 0x130, AIC_SPU = 0x134, AIC_DCR = 0x138,
                        AIC_FFER = 0x140, AIC_FFDR = 0x144, AIC_FFSR = 0x148;
constexpr unsigned SOURCES = 32;  // AIC_SMR and AIC_SVR: one register a source
// AIC_SMR
constexpr std::uint32_t PRIOR = 7u << 0, SRCTYPE = 3u << 5;
// SRCTYPE of an internal source (bit 1 is not used) and of an external one (FIQ, IRQ0, IRQ1)
constexpr std::uint32_t SRCTYPE_INT_LEVEL_SENSITIVE = 0, SRCTYPE_INT_EDGE_TRIGGERED = 1;
constexpr std::uint32_t SRCTYPE_EXT_LOW_LEVEL = 0, SRCTYPE_EXT_NEGATIVE_EDGE = 1, SRCTYPE_EXT_HIGH_LEVEL = 2,
                        SRCTYPE_EXT_POSITIVE_EDGE = 3;
// AIC_ISR
constexpr std::uint32_t IRQID = 0x1Fu << 0;
// AIC_CISR
constexpr std::uint32_t NFIQ = 1u << 0, NIRQ = 1u << 1;
// AIC_DCR
constexpr std::uint32_t PROT = 1u << 0, GMSK = 1u << 1;
}  // namespace aic_reg
constexpr std::uint32_t AIC_BASE = 0xFFFFF000, AIC_SIZE = 0x200;

class Aic final : public Peripheral, public IrqInput {
public:
    // `nirq`/`nfiq` are told every change of the core's interrupt lines.
    Aic(Services& s, std::function<void(bool)> nirq, std::function<void(bool)> nfiq);
    std::uint32_t read(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;
    std::uint32_t peek(std::uint32_t offset) override;
    void reset() override;
    void set_irq_line(unsigned source, bool level) override;

    bool nirq() const { return nirq_; }
    bool nfiq() const { return nfiq_; }
    int current_level() const { return depth_ == 0 ? -1 : stack_[depth_ - 1].prio; }
    unsigned stack_depth() const { return depth_; }

private:
    unsigned prior(unsigned src) const { return field_get(smr_[src], aic_reg::PRIOR); }
    bool edge(unsigned src) const;
    bool active_level(unsigned src, bool line) const;
    void update_source_masks();
    std::uint32_t pending() const;
    int best_source() const;  // highest-priority pending enabled IRQ source, -1 if none
    bool fiq_ready() const;  // nFIQ: the FIQ source pending and enabled, and not masked by GMSK
    void update();
    std::uint32_t vector_for_read(bool change_state);
    void acknowledge(int src);
    void push_spurious();
    void take(int candidate);

    Services& s_;
    std::function<void(bool)> nirq_out_, nfiq_out_;
    std::array<std::uint32_t, aic_reg::SOURCES> smr_{}, svr_{};
    std::uint32_t lines_ = 0;  // raw input levels
    std::uint32_t latched_ = 0;  // edge-triggered pending
    // From SMR: the edge-triggered sources, and the level sources active while low.
    std::uint32_t edge_ = 0, inverted_ = 0;
    std::uint32_t imr_ = 0;
    std::uint32_t spu_ = 0;
    std::uint32_t dcr_ = 0;
    std::uint32_t isr_ = 0;
    // Protect mode: what the last IVR read selected, for the IVR write to push.
    static constexpr int NO_READ = -1, SPURIOUS = -2;
    int read_candidate_ = NO_READ;
    // One level of the priority stack. A spurious IVR read pushes the level being
    // served again (prio -1: none), so that the spurious handler's EOICR pops only that.
    struct Level {
        unsigned src;
        int prio;
    };
    std::array<Level, 8> stack_{};
    unsigned depth_ = 0;
    bool nirq_ = false, nfiq_ = false;
};

}  // namespace sim
