// Synchronous Serial Controller (SSC) register map of the AT91SAM7S256 with its PDC
// channel (see at91/regs.h for the convention).
#pragma once

#include <stdint.h>

#include "at91/regs.h"
#include "at91/regs_pdc.h"

constexpr uint32_t SSC_BASE = 0xFFFD4000u;

constexpr uint32_t SSC_CR = 0x00u;  // control
constexpr uint32_t SSC_CMR = 0x04u;  // clock mode (divider)
constexpr uint32_t SSC_RCMR = 0x10u;  // receive clock mode
constexpr uint32_t SSC_RFMR = 0x14u;  // receive frame mode
constexpr uint32_t SSC_TCMR = 0x18u;  // transmit clock mode
constexpr uint32_t SSC_TFMR = 0x1Cu;  // transmit frame mode
constexpr uint32_t SSC_RHR = 0x20u;  // receive holding
constexpr uint32_t SSC_THR = 0x24u;  // transmit holding
constexpr uint32_t SSC_RSHR = 0x30u;  // receive sync holding
constexpr uint32_t SSC_TSHR = 0x34u;  // transmit sync holding
constexpr uint32_t SSC_RC0R = 0x38u;  // receive compare 0
constexpr uint32_t SSC_RC1R = 0x3Cu;  // receive compare 1
constexpr uint32_t SSC_SR = 0x40u;  // status
constexpr uint32_t SSC_IER = 0x44u;  // interrupt enable
constexpr uint32_t SSC_IDR = 0x48u;  // interrupt disable
constexpr uint32_t SSC_IMR = 0x4Cu;  // interrupt mask

// The SSC's PDC channel.
constexpr uint32_t SSC_RPR = PDC_RPR;
constexpr uint32_t SSC_RCR = PDC_RCR;
constexpr uint32_t SSC_TPR = PDC_TPR;
constexpr uint32_t SSC_TCR = PDC_TCR;
constexpr uint32_t SSC_RNPR = PDC_RNPR;
constexpr uint32_t SSC_RNCR = PDC_RNCR;
constexpr uint32_t SSC_TNPR = PDC_TNPR;
constexpr uint32_t SSC_TNCR = PDC_TNCR;
constexpr uint32_t SSC_PTCR = PDC_PTCR;
constexpr uint32_t SSC_PTSR = PDC_PTSR;

// SSC_CR
constexpr uint32_t SSC_CR_RXEN = 1u << 0;
constexpr uint32_t SSC_CR_RXDIS = 1u << 1;
constexpr uint32_t SSC_CR_TXEN = 1u << 8;
constexpr uint32_t SSC_CR_TXDIS = 1u << 9;
constexpr uint32_t SSC_CR_SWRST = 1u << 15;

// SSC_SR, SSC_IER/IDR/IMR
constexpr uint32_t SSC_SR_TXRDY = 1u << 0;
constexpr uint32_t SSC_SR_TXEMPTY = 1u << 1;
constexpr uint32_t SSC_SR_ENDTX = 1u << 2;
constexpr uint32_t SSC_SR_TXBUFE = 1u << 3;
constexpr uint32_t SSC_SR_RXRDY = 1u << 4;
constexpr uint32_t SSC_SR_OVRUN = 1u << 5;
constexpr uint32_t SSC_SR_ENDRX = 1u << 6;
constexpr uint32_t SSC_SR_RXBUFF = 1u << 7;
constexpr uint32_t SSC_SR_CP0 = 1u << 8;
constexpr uint32_t SSC_SR_CP1 = 1u << 9;
constexpr uint32_t SSC_SR_TXSYN = 1u << 10;
constexpr uint32_t SSC_SR_RXSYN = 1u << 11;
constexpr uint32_t SSC_SR_TXEN = 1u << 16;  // SR.TXEN: transmitter enabled
constexpr uint32_t SSC_SR_RXEN = 1u << 17;  // SR.RXEN: receiver enabled
