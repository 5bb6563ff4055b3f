// SSC register map with its PDC channel (AT91SAM7S256 datasheet, "SSC User Interface"
// and "PDC User Interface"). Offsets from the SSC's base address.
#pragma once

#include <stdint.h>

constexpr uint32_t SSC_BASE = 0xFFFD4000u;
constexpr uint32_t ID_SSC = 8u;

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
constexpr uint32_t SSC_RPR = 0x100u;  // receive pointer
constexpr uint32_t SSC_RCR = 0x104u;  // receive counter
constexpr uint32_t SSC_TPR = 0x108u;  // transmit pointer
constexpr uint32_t SSC_TCR = 0x10Cu;  // transmit counter
constexpr uint32_t SSC_RNPR = 0x110u;  // receive next pointer
constexpr uint32_t SSC_RNCR = 0x114u;  // receive next counter
constexpr uint32_t SSC_TNPR = 0x118u;  // transmit next pointer
constexpr uint32_t SSC_TNCR = 0x11Cu;  // transmit next counter
constexpr uint32_t SSC_PTCR = 0x120u;  // transfer control
constexpr uint32_t SSC_PTSR = 0x124u;  // transfer status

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

// SSC_PTCR / SSC_PTSR
constexpr uint32_t PDC_RXTEN = 1u << 0;
constexpr uint32_t PDC_RXTDIS = 1u << 1;
constexpr uint32_t PDC_TXTEN = 1u << 8;
constexpr uint32_t PDC_TXTDIS = 1u << 9;

// A register of the SSC at 'base'.
inline volatile uint32_t& ssc_reg(uint32_t base, uint32_t offset)
{
    return *reinterpret_cast<volatile uint32_t*>(base + offset);
}
