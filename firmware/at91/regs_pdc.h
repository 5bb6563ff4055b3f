// Peripheral DMA Controller (PDC) channel register map of the AT91SAM7S256 (see
// at91/regs.h for the convention). The channel sits at the same offsets in every
// peripheral that has one (DBGU, SSC, ...); the peripheral's own map names them too.
#pragma once

#include <stdint.h>

#include "at91/regs.h"

constexpr uint32_t PDC_RPR = 0x100u;  // receive pointer
constexpr uint32_t PDC_RCR = 0x104u;  // receive counter
constexpr uint32_t PDC_TPR = 0x108u;  // transmit pointer
constexpr uint32_t PDC_TCR = 0x10Cu;  // transmit counter
constexpr uint32_t PDC_RNPR = 0x110u;  // receive next pointer
constexpr uint32_t PDC_RNCR = 0x114u;  // receive next counter
constexpr uint32_t PDC_TNPR = 0x118u;  // transmit next pointer
constexpr uint32_t PDC_TNCR = 0x11Cu;  // transmit next counter
constexpr uint32_t PDC_PTCR = 0x120u;  // transfer control
constexpr uint32_t PDC_PTSR = 0x124u;  // transfer status

// PDC_PTCR / PDC_PTSR
constexpr uint32_t PDC_RXTEN = 1u << 0;
constexpr uint32_t PDC_RXTDIS = 1u << 1;
constexpr uint32_t PDC_TXTEN = 1u << 8;
constexpr uint32_t PDC_TXTDIS = 1u << 9;
