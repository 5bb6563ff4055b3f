// Debug Unit (DBGU) at 0xFFFFF200: the console UART. The transmitter is paced by
// the baud rate MCK / (16 * CD); each character is captured, with whether PA10
// was routed to the DBGU when it left (text on the pin, or lost).
#pragma once

#include "chip/model.h"
#include "chip/pdc.h"
#include "chip/reg_field.h"

#include <functional>

namespace sim {

namespace dbgu_reg {
constexpr std::uint32_t DBGU_CR = 0x00, DBGU_MR = 0x04, DBGU_IER = 0x08, DBGU_IDR = 0x0C, DBGU_IMR = 0x10,
                        DBGU_SR = 0x14, DBGU_RHR = 0x18, DBGU_THR = 0x1C, DBGU_BRGR = 0x20, DBGU_CIDR = 0x40,
                        DBGU_EXID = 0x44, DBGU_FNR = 0x48;
// Its PDC channel (not modelled: only PTCR and PTSR answer)
constexpr std::uint32_t DBGU_RPR = pdc_reg::PDC_RPR, DBGU_PTCR = pdc_reg::PDC_PTCR, DBGU_PTSR = pdc_reg::PDC_PTSR;
// DBGU_CR
constexpr std::uint32_t RSTRX = 1u << 2, RSTTX = 1u << 3, RXEN = 1u << 4, RXDIS = 1u << 5, TXEN = 1u << 6,
                        TXDIS = 1u << 7, RSTSTA = 1u << 8;
// DBGU_MR
constexpr std::uint32_t PAR = 7u << 9, CHMODE = 3u << 14;
constexpr std::uint32_t PAR_EVEN = 0, PAR_ODD = 1, PAR_SPACE = 2, PAR_MARK = 3, PAR_NONE = 4;  // PAR = 1xx: none
constexpr std::uint32_t CHMODE_NORMAL = 0, CHMODE_AUTOMATIC_ECHO = 1, CHMODE_LOCAL_LOOPBACK = 2,
                        CHMODE_REMOTE_LOOPBACK = 3;
// DBGU_SR, DBGU_IER, DBGU_IDR, DBGU_IMR
constexpr std::uint32_t RXRDY = 1u << 0, TXRDY = 1u << 1, ENDRX = 1u << 3, ENDTX = 1u << 4, OVRE = 1u << 5,
                        FRAME = 1u << 6, PARE = 1u << 7, TXEMPTY = 1u << 9, TXBUFE = 1u << 11, RXBUFF = 1u << 12,
                        COMMTX = 1u << 30, COMMRX = 1u << 31;
// DBGU_THR
constexpr std::uint32_t TXCHR = 0xFFu << 0;
// DBGU_BRGR
constexpr std::uint32_t CD = 0xFFFFu << 0;
// DBGU_CIDR of the AT91SAM7S256
constexpr std::uint32_t CIDR_AT91SAM7S256 = 0x270D0940;
}  // namespace dbgu_reg
constexpr std::uint32_t DBGU_BASE = 0xFFFFF200, DBGU_SIZE = 0x200;
constexpr unsigned DTXD_LINE = 10;  // PA10, peripheral A

class Dbgu final : public Peripheral {
public:
    // `sent` gets every character as it starts on the line, with the routing of PA10.
    Dbgu(Services& s, std::function<void(char, bool)> sent, std::function<void(bool)> irq);
    std::uint32_t read(std::uint32_t offset) override;
    std::uint32_t peek(std::uint32_t offset) override;
    void write(std::uint32_t offset, std::uint32_t value) override;
    void reset() override;

private:
    std::uint32_t status() const;
    Cycle frame_cycles() const;
    void start_shift(std::uint8_t c);
    void shift_done();
    void update_irq();

    Services& s_;
    std::function<void(char, bool)> sent_;
    std::function<void(bool)> irq_;
    std::uint32_t mr_ = 0, brgr_ = 0, imr_ = 0;
    bool tx_enabled_ = false;
    bool holding_full_ = false, shifting_ = false;
    bool told_lost_ = false;
    std::uint8_t holding_ = 0;
    Scheduler::Id ev_ = 0;
};

}  // namespace sim
