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
#include "chip/pdc.h"
#include "chip/reg_field.h"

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

namespace ssc_reg {
constexpr std::uint32_t SSC_CR = 0x00, SSC_CMR = 0x04, SSC_RCMR = 0x10, SSC_RFMR = 0x14, SSC_TCMR = 0x18,
                        SSC_TFMR = 0x1C, SSC_RHR = 0x20, SSC_THR = 0x24, SSC_RSHR = 0x30, SSC_TSHR = 0x34,
                        SSC_RC0R = 0x38, SSC_RC1R = 0x3C, SSC_SR = 0x40, SSC_IER = 0x44, SSC_IDR = 0x48, SSC_IMR = 0x4C;
// Its PDC channel
constexpr std::uint32_t SSC_RPR = pdc_reg::PDC_RPR, SSC_RCR = pdc_reg::PDC_RCR, SSC_TPR = pdc_reg::PDC_TPR,
                        SSC_TCR = pdc_reg::PDC_TCR, SSC_RNPR = pdc_reg::PDC_RNPR, SSC_RNCR = pdc_reg::PDC_RNCR,
                        SSC_TNPR = pdc_reg::PDC_TNPR, SSC_TNCR = pdc_reg::PDC_TNCR, SSC_PTCR = pdc_reg::PDC_PTCR,
                        SSC_PTSR = pdc_reg::PDC_PTSR;
// SSC_CR
constexpr std::uint32_t CR_RXEN = 1u << 0, CR_RXDIS = 1u << 1, CR_TXEN = 1u << 8, CR_TXDIS = 1u << 9,
                        CR_SWRST = 1u << 15;
// SSC_CMR
constexpr std::uint32_t DIV = 0xFFFu << 0;
// SSC_RCMR and SSC_TCMR (STOP: the receiver's only)
constexpr std::uint32_t CKS = 3u << 0, CKO = 7u << 2, CKI = 1u << 5, CKG = 3u << 6, START = 0xFu << 8, STOP = 1u << 12,
                        STTDLY = 0xFFu << 16, PERIOD = 0xFFu << 24;
constexpr std::uint32_t CKS_DIVIDED = 0, CKS_TK = 1, CKS_RK = 2;
constexpr std::uint32_t CKO_NONE = 0, CKO_CONTINUOUS = 1, CKO_TRANSFER = 2;
constexpr std::uint32_t CKG_NONE = 0;
constexpr std::uint32_t START_CONTINUOUS = 0, START_TRANSMIT = 1, START_RF_LOW = 2, START_RF_HIGH = 3,
                        START_RF_FALLING = 4, START_RF_RISING = 5, START_RF_LEVEL = 6, START_RF_EDGE = 7,
                        START_CMP_0 = 8;
// SSC_RFMR and SSC_TFMR (LOOP: the receiver's; DATDEF, FSDEN: the transmitter's)
constexpr std::uint32_t DATLEN = 0x1Fu << 0, LOOP = 1u << 5, DATDEF = 1u << 5, MSBF = 1u << 7, DATNB = 0xFu << 8,
                        FSLEN = 0xFu << 16, FSOS = 7u << 20, FSDEN = 1u << 23, FSEDGE = 1u << 24;
constexpr std::uint32_t FSOS_NONE = 0, FSOS_NEGATIVE = 1, FSOS_POSITIVE = 2, FSOS_LOW = 3, FSOS_HIGH = 4,
                        FSOS_TOGGLING = 5;
// SSC_RC0R, SSC_RC1R
constexpr std::uint32_t CP = 0xFFFFu << 0;
// SSC_SR, SSC_IER, SSC_IDR, SSC_IMR (TXEN and RXEN: SSC_SR only)
constexpr std::uint32_t SR_TXRDY = 1u << 0, SR_TXEMPTY = 1u << 1, SR_ENDTX = 1u << 2, SR_TXBUFE = 1u << 3,
                        SR_RXRDY = 1u << 4, SR_OVRUN = 1u << 5, SR_ENDRX = 1u << 6, SR_RXBUFF = 1u << 7,
                        SR_CP0 = 1u << 8, SR_CP1 = 1u << 9, SR_TXSYN = 1u << 10, SR_RXSYN = 1u << 11,
                        SR_TXEN = 1u << 16, SR_RXEN = 1u << 17;
constexpr std::uint32_t INTERRUPTS = 0xFFFu;  // SR bits 0 to 11
}  // namespace ssc_reg
constexpr std::uint32_t SSC_BASE = 0xFFFD4000, SSC_SIZE = 0x4000;

class Ssc final : public Peripheral {
public:
    // Until a device is connected nothing drives RD: every frame reads as zeros.
    explicit Ssc(const Services& services);
    Ssc(const Services& services, SerialSource& source);
    ~Ssc() override;
    void connect(SerialSource& source) { source_ = &source; }

    std::uint32_t read(std::uint32_t offset) override;
    std::uint32_t peek(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;
    void reset() override;

    // Received words that never reached memory: replaced in RHR before the PDC or the CPU
    // took them (DMA off or both counts 0).
    std::uint64_t words_lost() const { return words_lost_; }
    std::uint64_t words_received() const { return words_received_; }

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
    static void frame_pulse_event(void* self) { static_cast<Ssc*>(self)->on_frame_pulse(); }
    static void word_complete_event(void* self) { static_cast<Ssc*>(self)->on_word_complete(); }
    std::uint32_t stream_bits(unsigned first, unsigned n) const;
    void deliver(std::uint32_t word);
    bool pdc_transfer(std::uint32_t word);  // false: the PDC cannot take it now
    void service_pdc();
    Cycle rk_period_cycles() const { return 2ull * field_get(cmr_, ssc_reg::DIV); }

    Scheduler& sched_;
    IrqInput& irq_;
    ClockGate& clocks_;
    Lines& lines_;
    Dma& dma_;
    Log& log_;
    SerialSource* source_;

    // SSC registers.
    std::uint32_t cmr_ = 0, rcmr_ = 0, rfmr_ = 0, tcmr_ = 0, tfmr_ = 0, rhr_ = 0, imr_ = 0;
    std::uint32_t rc0r_ = 0, rc1r_ = 0;
    bool rx_enabled_ = false;
    bool rxrdy_ = false, ovrun_ = false, rxsyn_ = false;
    // PDC receive channel.
    PdcDirection rx_{};
    // PDC transmit channel: its registers only (nothing moves without the transmitter).
    PdcDirection tx_{};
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
    std::uint64_t words_lost_ = 0, words_received_ = 0;
};

}  // namespace sim
