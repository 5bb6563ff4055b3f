// DBGU model (transmitter and control; the receiver has no input on this board).
// A character takes 1 start + 8 data + parity (unless PAR = no parity) + 1 stop
// bits at MCK / (16 x CD). THR feeds a holding register and a shift register:
// TXRDY is set while the holding register is free, TXEMPTY while both are empty.
// Each character is handed on when it starts shifting, with whether PA10 (DTXD,
// peripheral A) was routed to the DBGU at that moment.
// The PDC channel is not modelled: its counters stay 0, so ENDRX, ENDTX, RXBUFF
// and TXBUFE read 1 as on the chip, and raise the interrupt if enabled.
#include "chip/dbgu.h"

namespace sim {

using namespace dbgu_reg;

namespace {
constexpr std::uint32_t INTERRUPTS =
    COMMRX | COMMTX | RXBUFF | TXBUFE | TXEMPTY | PARE | FRAME | OVRE | ENDTX | ENDRX | TXRDY | RXRDY;
}  // namespace

Dbgu::Dbgu(Services& s, std::function<void(char, bool)> sent, std::function<void(bool)> irq)
    : Peripheral("DBGU", DBGU_BASE, DBGU_SIZE, s.log), s_(s), sent_(std::move(sent)), irq_(std::move(irq))
{
    reset();
}

void Dbgu::reset()
{
    mr_ = 0;
    brgr_ = 0;
    imr_ = 0;
    tx_enabled_ = false;
    holding_full_ = shifting_ = false;
    told_lost_ = false;
    ev_ = 0;
    irq_(false);
}

std::uint32_t Dbgu::status() const
{
    std::uint32_t sr = ENDRX | ENDTX | TXBUFE | RXBUFF;  // both PDC counters are 0
    if (tx_enabled_ && !holding_full_) sr |= TXRDY;
    if (tx_enabled_ && !holding_full_ && !shifting_) sr |= TXEMPTY;
    return sr;
}

void Dbgu::update_irq()
{
    irq_((status() & imr_) != 0);
}

Cycle Dbgu::frame_cycles() const
{
    const bool parity = !(field_get(mr_, PAR) & PAR_NONE);  // PAR = 1xx: no parity bit
    const Cycle bits = parity ? 11 : 10;
    return bits * 16 * Cycle{field_get(brgr_, CD)};
}

void Dbgu::start_shift(std::uint8_t c)
{
    shifting_ = true;
    sent_(static_cast<char>(c), s_.lines.peripheral_owns(DTXD_LINE, 'A'));
    ev_ = s_.sched.after_cycles(frame_cycles(), [this] { shift_done(); });
}

void Dbgu::shift_done()
{
    ev_ = 0;
    shifting_ = false;
    if (holding_full_) {
        holding_full_ = false;
        start_shift(holding_);
    }
    update_irq();
}

std::uint32_t Dbgu::peek(std::uint32_t off)
{
    switch (off) {
    case DBGU_MR: return mr_;
    case DBGU_IMR: return imr_;
    case DBGU_SR: return status();
    case DBGU_RHR: return 0;
    case DBGU_BRGR: return brgr_;
    case DBGU_CIDR: return CIDR_AT91SAM7S256;
    case DBGU_EXID: return 0;
    case DBGU_FNR: return 0;
    case DBGU_PTSR: return 0;  // both PDC directions off
    default: return 0;  // reported by read(); a debugger's look stays quiet
    }
}

std::uint32_t Dbgu::read(std::uint32_t off)
{
    switch (off) {
    case DBGU_MR:
    case DBGU_IMR:
    case DBGU_SR:
    case DBGU_RHR:
    case DBGU_BRGR:
    case DBGU_CIDR:
    case DBGU_EXID:
    case DBGU_FNR:
    case DBGU_PTSR: return peek(off);
    default: break;
    }
    if (off >= DBGU_RPR && off < DBGU_PTCR) {
        s_.log.unsupported("DBGU: its PDC channel");
        return 0;
    }
    return reserved(off, false);
}

void Dbgu::write(std::uint32_t off, std::uint32_t v)
{
    switch (off) {
    case DBGU_CR:
        if (v & RSTTX) {
            if (ev_) s_.sched.cancel(ev_);
            ev_ = 0;
            holding_full_ = shifting_ = false;
            tx_enabled_ = false;
        }
        // RSTRX, RXEN and RXDIS: the receiver has no input on this board, nothing to change.
        if (v & TXEN) tx_enabled_ = true;
        if (v & TXDIS) tx_enabled_ = false;
        update_irq();
        return;
    case DBGU_MR:
        mr_ = v & (CHMODE | PAR);
        if (field_get(mr_, CHMODE) != CHMODE_NORMAL)
            s_.log.unsupported("DBGU: channel modes other than normal (CHMODE)");
        return;
    case DBGU_IER:
        imr_ |= v & INTERRUPTS;
        update_irq();
        return;
    case DBGU_IDR:
        imr_ &= ~v;
        update_irq();
        return;
    case DBGU_THR: {
        if (!tx_enabled_) {
            if (!told_lost_) s_.log.info("DBGU: characters written with the transmitter disabled are lost");
            told_lost_ = true;
            return;
        }
        if (field_get(brgr_, CD) == 0) {
            s_.log.unsupported("DBGU: transmit with the baud rate clock off (CD = 0)");
            return;
        }
        const auto c = static_cast<std::uint8_t>(field_get(v, TXCHR));
        if (!shifting_) {
            start_shift(c);
        } else if (!holding_full_) {
            holding_ = c;
            holding_full_ = true;
        } else {
            // THR written while TXRDY was 0: the character in the holding register is overwritten.
            s_.log.unsupported("DBGU: DBGU_THR written while TXRDY = 0");
            holding_ = c;
        }
        update_irq();
        return;
    }
    case DBGU_BRGR: brgr_ = v & CD; return;
    case DBGU_PTCR:  // the PDC is not modelled, so only turning it off is covered
        if (v & (pdc_reg::RXTEN | pdc_reg::TXTEN))
            s_.log.unsupported("DBGU: its PDC channel enabled (PTCR RXTEN/TXTEN)");
        return;
    default: break;
    }
    if (off >= DBGU_RPR && off < DBGU_PTCR)
        s_.log.unsupported("DBGU: its PDC channel");
    else
        reserved(off, true, v);
}

}  // namespace sim
