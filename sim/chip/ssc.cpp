// SSC receiver and its PDC channel.
//
// Timing: the receive clock RK is the divided clock, MCK / (2 x CMR.DIV). While the
// receiver is enabled its frame-sync generator puts a pulse on RF every 2 x (PERIOD + 1)
// RK periods, the first one receive-clock period after RXEN. A pulse is the start
// condition (START = rising edge on RF); the words of the frame follow STTDLY periods
// later, DATLEN + 1 bits each, DATNB + 1 of them, and each goes to SRAM through the PDC
// at the RK edge that completes it. The PDC takes over the next pointer/counter pair when
// the current counter reaches zero; ENDRX and RXBUFF latch there and clear when RCR or
// RNCR is written with a non-zero count. A word the PDC cannot take waits in RHR (RXRDY)
// until the PDC or the CPU takes it; the next word replaces it (OVRUN), and the replaced
// word is counted as lost. A next counter written while the current one is 0 is taken
// over at once. The transmit channel's registers read back as written; the transmitter
// is not modelled, so its counts never move (a non-zero count is reported).
#include "chip/ssc.h"

#include <algorithm>
#include <cstdio>

namespace sim {

using namespace ssc_reg;

namespace {

constexpr unsigned RD = 18, RK = 19, RF = 20;  // PA18..PA20, peripheral A

std::string hex_text(const char* format, unsigned value)
{
    char text[128];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::uint32_t reverse_bits(std::uint32_t v)
{
    v = ((v >> 1) & 0x55555555u) | ((v & 0x55555555u) << 1);
    v = ((v >> 2) & 0x33333333u) | ((v & 0x33333333u) << 2);
    v = ((v >> 4) & 0x0F0F0F0Fu) | ((v & 0x0F0F0F0Fu) << 4);
    v = ((v >> 8) & 0x00FF00FFu) | ((v & 0x00FF00FFu) << 8);
    return (v >> 16) | (v << 16);
}

// Nothing on RD: it stays low.
struct NoDevice final : SerialSource {
    Frame frame_pulse(bool) override { return {}; }
};
NoDevice no_device;

}  // namespace

Ssc::Ssc(const Services& services) : Ssc(services, no_device) { }

Ssc::Ssc(const Services& services, SerialSource& source)
    : Peripheral("SSC", SSC_BASE, SSC_SIZE, services.log),
      sched_(services.sched),
      irq_(services.irq),
      clocks_(services.clocks),
      lines_(services.lines),
      dma_(services.dma),
      log_(services.log),
      source_(&source)
{
}

Ssc::~Ssc()
{
    stop_generator();
}

void Ssc::report(const std::string& what)
{
    if (reported_.insert(what).second) {
        log_.unsupported(what);
    }
}

void Ssc::reset()
{
    soft_reset();
    rx_ = {};
    tx_ = {};
    rx_dma_ = false;
    endrx_ = rxbuff_ = true;
    update_irq();
}

void Ssc::soft_reset()
{
    stop_generator();
    cmr_ = rcmr_ = rfmr_ = tcmr_ = tfmr_ = rhr_ = imr_ = rc0r_ = rc1r_ = 0;
    rx_enabled_ = false;
    rxrdy_ = ovrun_ = rxsyn_ = false;
}

std::uint32_t Ssc::status() const
{
    std::uint32_t sr = 0;
    if (tx_.counter == 0) sr |= SR_ENDTX;
    if (tx_.counter == 0 && tx_.next_counter == 0) sr |= SR_TXBUFE;
    if (rxrdy_) sr |= SR_RXRDY;
    if (ovrun_) sr |= SR_OVRUN;
    if (endrx_) sr |= SR_ENDRX;
    if (rxbuff_) sr |= SR_RXBUFF;
    if (rxsyn_) sr |= SR_RXSYN;
    if (rx_enabled_) sr |= SR_RXEN;
    return sr;
}

void Ssc::update_irq()
{
    const bool level = (status() & imr_) != 0;
    if (level != irq_level_) {
        irq_level_ = level;
        irq_.set_irq_line(pid::SSC, level);
    }
}

bool Ssc::receive_settings_ok()
{
    bool ok = true;
    const unsigned cks = field_get(rcmr_, CKS), cko = field_get(rcmr_, CKO), cki = field_get(rcmr_, CKI);
    const unsigned ckg = field_get(rcmr_, CKG), start = field_get(rcmr_, START), stop = field_get(rcmr_, STOP);
    const unsigned sttdly = field_get(rcmr_, STTDLY), period = field_get(rcmr_, PERIOD);
    const unsigned datlen = field_get(rfmr_, DATLEN), loop = field_get(rfmr_, LOOP), datnb = field_get(rfmr_, DATNB);
    const unsigned fslen = field_get(rfmr_, FSLEN), fsos = field_get(rfmr_, FSOS), fsedge = field_get(rfmr_, FSEDGE);
    if (cks != CKS_DIVIDED) {
        report(hex_text("SSC_RCMR.CKS=%u: receive clock from TK or the RK pin is not modelled", cks));
        ok = false;
    }
    if (cko != CKO_NONE && cko != CKO_CONTINUOUS) {
        report(hex_text("SSC_RCMR.CKO=%u: only none or a continuous RK output is modelled", cko));
        ok = false;
    }
    if (cki == 0) {
        report("SSC_RCMR.CKI=0: sampling RD on the falling edge of RK is not modelled");
        ok = false;
    }
    if (ckg != CKG_NONE) {
        report(hex_text("SSC_RCMR.CKG=%u: receive clock gating is not modelled", ckg));
        ok = false;
    }
    if (start != START_RF_RISING) {
        report(hex_text("SSC_RCMR.START=%u: only a start on a rising edge of RF is modelled", start));
        ok = false;
    }
    if (stop != 0) {
        report("SSC_RCMR.STOP=1: compare-based stop is not modelled");
        ok = false;
    }
    if (datlen < 16) {
        report(hex_text("SSC_RFMR.DATLEN=%u: PDC byte and halfword transfers are not modelled", datlen));
        ok = false;
    }
    if (loop != 0) {
        report("SSC_RFMR.LOOP=1: loop mode is not modelled");
        ok = false;
    }
    if (fsos != FSOS_POSITIVE) {
        report(hex_text("SSC_RFMR.FSOS=%u: only a positive frame-sync pulse on RF is modelled", fsos));
        ok = false;
    }
    if (fslen != 0) {
        report(hex_text("SSC_RFMR.FSLEN=%u: only a frame-sync pulse of one RK period is modelled", fslen));
        ok = false;
    }
    if (fsedge != 0) {
        report("SSC_RFMR.FSEDGE=1: RXSYN on the falling edge of RF is not modelled");
        ok = false;
    }
    if (period != 0 && sttdly + (datnb + 1) * (datlen + 1) > 2 * (period + 1)) {
        report("SSC receive frame longer than its frame period is not modelled");
        ok = false;
    }
    return ok;
}

void Ssc::stop_generator()
{
    if (pulse_pending_) {
        sched_.cancel(pulse_event_);
        pulse_pending_ = false;
    }
    if (word_pending_) {
        sched_.cancel(word_event_);
        word_pending_ = false;
    }
}

void Ssc::restart_generator()
{
    stop_generator();
    if (!rx_enabled_ || rk_period_cycles() == 0 || field_get(rcmr_, PERIOD) == 0) {
        return;  // no receive clock or no frame sync: the receiver waits for ever
    }
    if (!receive_settings_ok()) {
        return;
    }
    pulse_pending_ = true;
    pulse_at_ = sched_.now() + sched_.cycles_to_picos(rk_period_cycles());
    pulse_event_ = sched_.at(pulse_at_, frame_pulse_event, this);
}

void Ssc::on_frame_pulse()
{
    // Events run when the CPU reaches them; the frame clock keeps to its own times.
    const Picos pulse = pulse_at_;
    const Picos rk = sched_.cycles_to_picos(rk_period_cycles());
    const unsigned period = field_get(rcmr_, PERIOD);
    pulse_pending_ = true;
    pulse_at_ = pulse + 2ull * (period + 1) * rk;
    pulse_event_ = sched_.at(pulse_at_, frame_pulse_event, this);
    if (!clocks_.peripheral_clock(pid::SSC)) {
        return;  // an unclocked SSC does nothing
    }
    if (word_pending_) {
        sched_.cancel(word_event_);
        word_pending_ = false;
    }
    rxsyn_ = true;
    const bool rk_out = field_get(rcmr_, CKO) == CKO_CONTINUOUS && lines_.peripheral_owns(RK, 'A');
    const bool rf_out = lines_.peripheral_owns(RF, 'A');
    frame_ = source_->frame_pulse(rk_out && rf_out);
    if (!lines_.peripheral_owns(RD, 'A')) {
        frame_.count = 0;  // RD is not connected to the receiver
        report("SSC receiving with PA18 (RD) not routed to the SSC: it reads zeros");
    }
    if (!rk_out || !rf_out) {
        report("SSC receiving with RK (PA19) or RF (PA20) not reaching the converter");
    }
    next_word_ = 0;
    stream_offset_ = field_get(rcmr_, STTDLY);
    const unsigned word_bits = field_get(rfmr_, DATLEN) + 1;
    word_pending_ = true;
    word_at_ = pulse + (stream_offset_ + word_bits) * rk;
    word_event_ = sched_.at(word_at_, word_complete_event, this);
    update_irq();
}

// The `n` bits (n <= 32) of the frame on RD from stream bit `first`, as the receiver
// assembles them: the first bit on RD lands in the most significant bit with MSBF, in
// bit 0 without. Past the frame's words RD is low.
std::uint32_t Ssc::stream_bits(unsigned first, unsigned n) const
{
    const unsigned source_bits = frame_.word_bits;
    std::uint64_t bits = 0;
    unsigned k = first, left = n;
    while (left != 0) {
        if (source_bits == 0 || k / source_bits >= frame_.count) {
            bits <<= left;  // RD low for the rest
            break;
        }
        // The run of bits from source word k / source_bits, most significant first.
        const unsigned in_word = k % source_bits, take = std::min(left, source_bits - in_word);
        const std::uint64_t source = frame_.words[k / source_bits];
        const std::uint64_t run = (source >> (source_bits - in_word - take)) & ((std::uint64_t{1} << take) - 1);
        bits = (bits << take) | run;
        k += take;
        left -= take;
    }
    auto word = static_cast<std::uint32_t>(bits);
    if (!(rfmr_ & MSBF)) {
        word = reverse_bits(word) >> (32 - n);  // LSB first: the first bit on RD lands in bit 0
    }
    return word;
}

void Ssc::on_word_complete()
{
    word_pending_ = false;
    if (!rx_enabled_ || !clocks_.peripheral_clock(pid::SSC)) {
        return;
    }
    const unsigned word_bits = field_get(rfmr_, DATLEN) + 1;
    const std::uint32_t word = stream_bits(stream_offset_, word_bits);
    stream_offset_ += word_bits;
    deliver(word);
    ++next_word_;
    if (next_word_ <= field_get(rfmr_, DATNB)) {
        word_pending_ = true;
        word_at_ += word_bits * sched_.cycles_to_picos(rk_period_cycles());
        word_event_ = sched_.at(word_at_, word_complete_event, this);
    }
}

bool Ssc::pdc_transfer(std::uint32_t word)
{
    if (!rx_dma_ || rx_.counter == 0) {
        return false;
    }
    if (!dma_.dma_write32(rx_.pointer, word)) {
        report(hex_text("SSC PDC write to 0x%08X, where there is no memory", rx_.pointer));
    }
    rx_.pointer += 4;
    --rx_.counter;
    if (rx_.counter == 0) {
        endrx_ = true;
        if (!rx_.take_next()) {
            rxbuff_ = true;
        }
    }
    return true;
}

void Ssc::deliver(std::uint32_t word)
{
    ++words_received_;
    rhr_ = word;
    const bool endrx = endrx_, rxbuff = rxbuff_;
    if (pdc_transfer(word)) {
        // Taken by the PDC: the status changes only where a buffer ends.
        if (endrx_ != endrx || rxbuff_ != rxbuff) update_irq();
        return;
    }
    // The word waits in RHR; the one it replaces is lost.
    if (rxrdy_) {
        ovrun_ = true;
        ++words_lost_;
    }
    rxrdy_ = true;
    update_irq();
}

void Ssc::service_pdc()
{
    // The PDC answers the receiver's request (RXRDY) as soon as it can take a word.
    if (rxrdy_ && pdc_transfer(rhr_)) {
        rxrdy_ = false;
    }
}

std::uint32_t Ssc::read_register(std::uint32_t offset, bool side_effects)
{
    switch (offset) {
    case SSC_CMR: return cmr_;
    case SSC_RCMR: return rcmr_;
    case SSC_RFMR: return rfmr_;
    case SSC_TCMR: return tcmr_;
    case SSC_TFMR: return tfmr_;
    case SSC_RHR:
        if (side_effects) {
            rxrdy_ = false;
            update_irq();
        }
        return rhr_;
    case SSC_RSHR: return 0;
    case SSC_RC0R: return rc0r_;
    case SSC_RC1R: return rc1r_;
    case SSC_SR: {
        const std::uint32_t sr = status();
        if (side_effects) {
            ovrun_ = false;
            rxsyn_ = false;
            update_irq();
        }
        return sr;
    }
    case SSC_IMR: return imr_;
    case SSC_RPR: return rx_.pointer;
    case SSC_RCR: return rx_.counter;
    case SSC_RNPR: return rx_.next_pointer;
    case SSC_RNCR: return rx_.next_counter;
    case SSC_TPR: return tx_.pointer;
    case SSC_TCR: return tx_.counter;
    case SSC_TNPR: return tx_.next_pointer;
    case SSC_TNCR: return tx_.next_counter;
    case SSC_PTSR: return rx_dma_ ? pdc_reg::RXTEN : 0u;
    default:  // write-only or reserved
        return side_effects ? reserved(offset, false) : 0;
    }
}

std::uint32_t Ssc::read(std::uint32_t offset)
{
    return read_register(offset, true);
}
std::uint32_t Ssc::peek(std::uint32_t offset)
{
    return read_register(offset, false);
}

void Ssc::write(std::uint32_t offset, std::uint32_t value)
{
    if (!clocks_.peripheral_clock(pid::SSC)) {
        report(hex_text("SSC register write at offset 0x%03X with its clock off in the PMC (ignored)", offset));
        return;
    }
    switch (offset) {
    case SSC_CR:
        if (value & CR_SWRST) {
            if (value & (CR_RXEN | CR_RXDIS | CR_TXEN | CR_TXDIS)) {
                report("SSC_CR: SWRST together with RXEN/RXDIS/TXEN/TXDIS in one write");
            }
            soft_reset();
        }
        if (value & CR_TXEN) {
            report("SSC transmitter enabled: the transmitter is not modelled");
        }
        if (value & CR_RXDIS) {
            rx_enabled_ = false;
            stop_generator();
        } else if ((value & CR_RXEN) && !rx_enabled_) {
            rx_enabled_ = true;
            restart_generator();
        }
        break;
    case SSC_CMR:
        cmr_ = value & DIV;
        if (rx_enabled_) restart_generator();
        break;
    case SSC_RCMR:
        rcmr_ = value;
        if (rx_enabled_) restart_generator();
        break;
    case SSC_RFMR:
        rfmr_ = value;
        if (rx_enabled_) restart_generator();
        break;
    case SSC_TCMR: tcmr_ = value; break;
    case SSC_TFMR: tfmr_ = value; break;
    case SSC_RC0R: rc0r_ = value & CP; break;
    case SSC_RC1R: rc1r_ = value & CP; break;
    case SSC_IER:
        if (value & (SR_TXRDY | SR_TXEMPTY | SR_CP0 | SR_CP1 | SR_TXSYN)) {
            report(hex_text("SSC_IER 0x%08X: transmit and compare interrupts are not modelled", value));
        }
        imr_ |= value & INTERRUPTS;
        break;
    case SSC_IDR: imr_ &= ~value; break;
    case SSC_RPR: rx_.pointer = value; break;
    case SSC_RCR:
        rx_.counter = value & pdc_reg::CTR;
        if (rx_.counter != 0) endrx_ = rxbuff_ = false;
        break;
    case SSC_RNPR: rx_.next_pointer = value; break;
    case SSC_RNCR:
        rx_.next_counter = value & pdc_reg::CTR;
        if (rx_.next_counter != 0) endrx_ = rxbuff_ = false;
        rx_.take_next();  // no current buffer: the next one becomes it now
        break;
    case SSC_TPR: tx_.pointer = value; break;
    case SSC_TNPR: tx_.next_pointer = value; break;
    case SSC_TCR:
    case SSC_TNCR:
        (offset == SSC_TCR ? tx_.counter : tx_.next_counter) = value & pdc_reg::CTR;
        tx_.take_next();
        if (value & pdc_reg::CTR) report("SSC transmit PDC counts: the transmitter is not modelled");
        break;
    case SSC_PTCR:
        if (value & pdc_reg::RXTDIS) {
            rx_dma_ = false;
        } else if (value & pdc_reg::RXTEN) {
            rx_dma_ = true;
        }
        if ((value & pdc_reg::TXTEN) && !(value & pdc_reg::TXTDIS)) {
            report("SSC_PTCR.TXTEN: the transmit PDC channel is not modelled");
        }
        break;
    case SSC_THR:
    case SSC_TSHR: report("SSC transmit holding register written: the transmitter is not modelled"); break;
    default: reserved(offset, true, value); return;
    }
    service_pdc();
    update_irq();
}

}  // namespace sim
