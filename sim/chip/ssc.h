// SSC receiver with its PDC channel. The receive clock is the divided clock, the frame
// pulse on RF comes from the receiver's own frame-sync generator, and each word lands in
// SRAM through the PDC at the receive-clock edge that completes it. The transmitter is
// not modelled: enabling it, or a receive setting outside what is modelled, is reported.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <string>

#include "chip/model.h"

namespace sim {

// The device on RD: what it shifts out after a frame pulse, most significant bit first.
class SerialSource {
public:
    struct Frame {
        std::array<std::uint32_t, 16> words{};  // right-aligned
        unsigned word_bits = 0;  // bits per word
        unsigned count = 0;  // words; 0: RD stays low
    };
    virtual ~SerialSource() = default;
    // A pulse on RF. 'clocked': RK and RF reach the device (routed and running).
    virtual Frame frame_pulse(bool clocked) = 0;
};

class Ssc final : public Peripheral {
public:
    static constexpr std::uint32_t BASE = 0xFFFD4000;
    static constexpr std::uint32_t SIZE = 0x4000;

    enum : std::uint32_t {
        SSC_CR = 0x00,
        SSC_CMR = 0x04,
        SSC_RCMR = 0x10,
        SSC_RFMR = 0x14,
        SSC_TCMR = 0x18,
        SSC_TFMR = 0x1C,
        SSC_RHR = 0x20,
        SSC_THR = 0x24,
        SSC_RSHR = 0x30,
        SSC_TSHR = 0x34,
        SSC_RC0R = 0x38,
        SSC_RC1R = 0x3C,
        SSC_SR = 0x40,
        SSC_IER = 0x44,
        SSC_IDR = 0x48,
        SSC_IMR = 0x4C,
        SSC_RPR = 0x100,
        SSC_RCR = 0x104,
        SSC_TPR = 0x108,
        SSC_TCR = 0x10C,
        SSC_RNPR = 0x110,
        SSC_RNCR = 0x114,
        SSC_TNPR = 0x118,
        SSC_TNCR = 0x11C,
        SSC_PTCR = 0x120,
        SSC_PTSR = 0x124,
    };
    enum : std::uint32_t {
        SR_TXRDY = 1u << 0,
        SR_TXEMPTY = 1u << 1,
        SR_ENDTX = 1u << 2,
        SR_TXBUFE = 1u << 3,
        SR_RXRDY = 1u << 4,
        SR_OVRUN = 1u << 5,
        SR_ENDRX = 1u << 6,
        SR_RXBUFF = 1u << 7,
        SR_CP0 = 1u << 8,
        SR_CP1 = 1u << 9,
        SR_TXSYN = 1u << 10,
        SR_RXSYN = 1u << 11,
        SR_TXEN = 1u << 16,
        SR_RXEN = 1u << 17,
    };
    enum : std::uint32_t {
        CR_RXEN = 1u << 0,
        CR_RXDIS = 1u << 1,
        CR_TXEN = 1u << 8,
        CR_TXDIS = 1u << 9,
        CR_SWRST = 1u << 15,
        PTCR_RXTEN = 1u << 0,
        PTCR_RXTDIS = 1u << 1,
        PTCR_TXTEN = 1u << 8,
        PTCR_TXTDIS = 1u << 9,
    };

    Ssc(const Services& services, SerialSource& source);
    ~Ssc() override;

    std::uint32_t read(std::uint32_t offset) override;
    std::uint32_t peek(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;
    void reset() override;

    // Received words that never reached memory: replaced in RHR before the PDC or the CPU
    // took them (DMA off or both counts 0).
    std::uint64_t words_lost() const { return words_lost_; }
    std::uint64_t words_received() const { return words_received_; }
    std::uint64_t frames_received() const { return frames_received_; }

private:
    std::uint32_t status() const;
    std::uint32_t read_register(std::uint32_t offset, bool side_effects);
    void soft_reset();
    void update_irq();
    // Checks the receive settings against what is modelled; reports each new gap once.
    bool receive_settings_ok();
    void report(const std::string& what);
    // (Re)starts the frame-sync generator from now, as the programmed values give it.
    void restart_generator();
    void stop_generator();
    void on_frame_pulse();
    void on_word_complete();
    void deliver(std::uint32_t word);
    bool pdc_transfer(std::uint32_t word);  // false: the PDC cannot take it now
    void service_pdc();
    Cycle rk_period_cycles() const { return 2ull * (cmr_ & 0xFFF); }

    Scheduler& sched_;
    IrqInput& irq_;
    ClockGate& clocks_;
    Lines& lines_;
    Dma& dma_;
    Log& log_;
    SerialSource& source_;

    // SSC registers.
    std::uint32_t cmr_ = 0, rcmr_ = 0, rfmr_ = 0, tcmr_ = 0, tfmr_ = 0, rhr_ = 0, imr_ = 0;
    std::uint32_t rc0r_ = 0, rc1r_ = 0;
    bool rx_enabled_ = false;
    bool rxrdy_ = false, ovrun_ = false, rxsyn_ = false;
    // PDC receive channel.
    std::uint32_t rpr_ = 0, rcr_ = 0, rnpr_ = 0, rncr_ = 0;
    // PDC transmit channel: its registers only (nothing moves without the transmitter).
    std::uint32_t tpr_ = 0, tcr_ = 0, tnpr_ = 0, tncr_ = 0;
    bool rx_dma_ = false;
    bool endrx_ = true, rxbuff_ = true;  // both counts are 0 after reset

    // Frame-sync generator and the frame being received.
    Scheduler::Id pulse_event_ = 0, word_event_ = 0;
    bool pulse_pending_ = false, word_pending_ = false;
    Picos pulse_at_ = 0, word_at_ = 0;  // when the pending pulse and word are due
    SerialSource::Frame frame_{};
    unsigned next_word_ = 0;
    unsigned stream_offset_ = 0;  // stream bit where the next word starts

    bool irq_level_ = false;
    std::set<std::string> reported_;
    std::uint64_t words_lost_ = 0, words_received_ = 0, frames_received_ = 0;
};

}  // namespace sim
