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

// SSC_CMR
constexpr uint32_t SSC_DIV = 0xFFFu << 0;  // divided clock = MCK / (2 x DIV); 0: off

// SSC_RCMR (SSC_TCMR has the same fields; its clock and frame lines are TK and TF)
constexpr uint32_t SSC_CKS = 0x3u << 0;  // receive clock selection
constexpr uint32_t SSC_CKS_DIV = 0x0u << 0;  // the divided clock
constexpr uint32_t SSC_CKS_TK = 0x1u << 0;  // the transmit clock
constexpr uint32_t SSC_CKS_RK = 0x2u << 0;  // the RK pin
constexpr uint32_t SSC_CKO = 0x7u << 2;  // clock output mode
constexpr uint32_t SSC_CKO_NONE = 0x0u << 2;  // RK an input
constexpr uint32_t SSC_CKO_CONTINUOUS = 0x1u << 2;  // RK an output, running continuously
constexpr uint32_t SSC_CKO_TRANSFER = 0x2u << 2;  // RK an output during data transfers only
constexpr uint32_t SSC_CKI = 1u << 5;  // clock inversion: data and frame sampled on the rising edge
constexpr uint32_t SSC_CKG = 0x3u << 6;  // clock gating
constexpr uint32_t SSC_CKG_NONE = 0x0u << 6;
constexpr uint32_t SSC_CKG_LOW = 0x1u << 6;  // clock runs while RF is low
constexpr uint32_t SSC_CKG_HIGH = 0x2u << 6;  // clock runs while RF is high
constexpr uint32_t SSC_START = 0xFu << 8;  // start selection
constexpr uint32_t SSC_START_CONTINUOUS = 0x0u << 8;  // as soon as the receiver is enabled
constexpr uint32_t SSC_START_TX = 0x1u << 8;  // with the transmitter's start
constexpr uint32_t SSC_START_LOW_RF = 0x2u << 8;
constexpr uint32_t SSC_START_HIGH_RF = 0x3u << 8;
constexpr uint32_t SSC_START_FALL_RF = 0x4u << 8;
constexpr uint32_t SSC_START_RISE_RF = 0x5u << 8;
constexpr uint32_t SSC_START_LEVEL_RF = 0x6u << 8;
constexpr uint32_t SSC_START_EDGE_RF = 0x7u << 8;
constexpr uint32_t SSC_START_CMP_0 = 0x8u << 8;  // on a match with SSC_RC0R
constexpr uint32_t SSC_STOP = 1u << 12;  // with SSC_START_CMP_0: stop on a match with SSC_RC1R
constexpr uint32_t SSC_STTDLY = 0xFFu << 16;  // start delay, in clock periods
constexpr uint32_t SSC_STTDLY_SHIFT = 16;
constexpr uint32_t SSC_PERIOD = 0xFFu << 24;  // frame-sync pulse every 2 x (PERIOD + 1) clock periods
constexpr uint32_t SSC_PERIOD_SHIFT = 24;

// SSC_RFMR (SSC_TFMR has DATLEN, MSBF, DATNB, FSLEN, FSOS and FSEDGE at the same places)
constexpr uint32_t SSC_DATLEN = 0x1Fu << 0;  // bits per word, minus 1
constexpr uint32_t SSC_DATLEN_SHIFT = 0;
constexpr uint32_t SSC_LOOP = 1u << 5;  // receive from TD instead of RD
constexpr uint32_t SSC_MSBF = 1u << 7;  // most significant bit first
constexpr uint32_t SSC_DATNB = 0xFu << 8;  // words per frame, minus 1
constexpr uint32_t SSC_DATNB_SHIFT = 8;
constexpr uint32_t SSC_FSLEN = 0xFu << 16;  // frame-sync pulse length, minus 1
constexpr uint32_t SSC_FSLEN_SHIFT = 16;
constexpr uint32_t SSC_FSOS = 0x7u << 20;  // frame-sync output
constexpr uint32_t SSC_FSOS_NONE = 0x0u << 20;  // RF an input
constexpr uint32_t SSC_FSOS_NEGATIVE = 0x1u << 20;  // negative pulse
constexpr uint32_t SSC_FSOS_POSITIVE = 0x2u << 20;  // positive pulse
constexpr uint32_t SSC_FSOS_LOW = 0x3u << 20;  // low during the transfer
constexpr uint32_t SSC_FSOS_HIGH = 0x4u << 20;  // high during the transfer
constexpr uint32_t SSC_FSOS_TOGGLING = 0x5u << 20;  // toggling at each start
constexpr uint32_t SSC_FSEDGE = 1u << 24;  // frame-sync edge detection: 0 positive, 1 negative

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
