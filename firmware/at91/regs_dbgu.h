// Debug Unit (DBGU) register map of the AT91SAM7S256 (see at91/regs.h for the convention).
#pragma once

#include <stdint.h>

#include "at91/regs.h"
#include "at91/regs_pdc.h"

constexpr uint32_t DBGU_BASE = 0xFFFFF200u;
constexpr uint32_t DBGU_CR = 0x00u;
constexpr uint32_t DBGU_MR = 0x04u;
constexpr uint32_t DBGU_IER = 0x08u;
constexpr uint32_t DBGU_IDR = 0x0Cu;
constexpr uint32_t DBGU_IMR = 0x10u;
constexpr uint32_t DBGU_SR = 0x14u;
constexpr uint32_t DBGU_RHR = 0x18u;
constexpr uint32_t DBGU_THR = 0x1Cu;
constexpr uint32_t DBGU_BRGR = 0x20u;
constexpr uint32_t DBGU_CIDR = 0x40u;
constexpr uint32_t DBGU_EXID = 0x44u;
constexpr uint32_t DBGU_FNR = 0x48u;
// The debug unit's PDC channel
constexpr uint32_t DBGU_RPR = PDC_RPR;
constexpr uint32_t DBGU_RCR = PDC_RCR;
constexpr uint32_t DBGU_TPR = PDC_TPR;
constexpr uint32_t DBGU_TCR = PDC_TCR;
constexpr uint32_t DBGU_RNPR = PDC_RNPR;
constexpr uint32_t DBGU_RNCR = PDC_RNCR;
constexpr uint32_t DBGU_TNPR = PDC_TNPR;
constexpr uint32_t DBGU_TNCR = PDC_TNCR;
constexpr uint32_t DBGU_PTCR = PDC_PTCR;
constexpr uint32_t DBGU_PTSR = PDC_PTSR;

// DBGU_CR
constexpr uint32_t DBGU_RSTRX = 1u << 2;
constexpr uint32_t DBGU_RSTTX = 1u << 3;
constexpr uint32_t DBGU_RXEN = 1u << 4;
constexpr uint32_t DBGU_RXDIS = 1u << 5;
constexpr uint32_t DBGU_TXEN = 1u << 6;
constexpr uint32_t DBGU_TXDIS = 1u << 7;
constexpr uint32_t DBGU_RSTSTA = 1u << 8;
// DBGU_MR
constexpr uint32_t DBGU_PAR = 0x7u << 9;
constexpr uint32_t DBGU_PAR_EVEN = 0x0u << 9;
constexpr uint32_t DBGU_PAR_ODD = 0x1u << 9;
constexpr uint32_t DBGU_PAR_SPACE = 0x2u << 9;
constexpr uint32_t DBGU_PAR_MARK = 0x3u << 9;
constexpr uint32_t DBGU_PAR_NONE = 0x4u << 9;
constexpr uint32_t DBGU_CHMODE = 0x3u << 14;
constexpr uint32_t DBGU_CHMODE_NORMAL = 0x0u << 14;
constexpr uint32_t DBGU_CHMODE_AUTO = 0x1u << 14;
constexpr uint32_t DBGU_CHMODE_LOCAL = 0x2u << 14;
constexpr uint32_t DBGU_CHMODE_REMOTE = 0x3u << 14;
// DBGU_RHR
constexpr uint32_t DBGU_RXCHR = 0xFFu << 0;  // received character
// DBGU_SR, DBGU_IER/IDR/IMR
constexpr uint32_t DBGU_RXRDY = 1u << 0;
constexpr uint32_t DBGU_TXRDY = 1u << 1;
constexpr uint32_t DBGU_ENDRX = 1u << 3;
constexpr uint32_t DBGU_ENDTX = 1u << 4;
constexpr uint32_t DBGU_OVRE = 1u << 5;
constexpr uint32_t DBGU_FRAME = 1u << 6;
constexpr uint32_t DBGU_PARE = 1u << 7;
constexpr uint32_t DBGU_TXEMPTY = 1u << 9;
constexpr uint32_t DBGU_TXBUFE = 1u << 11;
constexpr uint32_t DBGU_RXBUFF = 1u << 12;
constexpr uint32_t DBGU_COMMTX = 1u << 30;
constexpr uint32_t DBGU_COMMRX = 1u << 31;
