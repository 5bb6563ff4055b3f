// Parallel Input/Output controller (PIO) register map of the AT91SAM7S256 (see at91/regs.h
// for the convention). Each register has one bit per line.
#pragma once

#include <stdint.h>

#include "at91/regs.h"

// PIO controller A, the chip's only one.
constexpr uint32_t PIOA_BASE = 0xFFFFF400u;

constexpr uint32_t PIO_PER = 0x00u;  // PIO enable (line under PIO control)
constexpr uint32_t PIO_PDR = 0x04u;  // PIO disable (line to a peripheral)
constexpr uint32_t PIO_PSR = 0x08u;  // PIO status
constexpr uint32_t PIO_OER = 0x10u;  // output enable
constexpr uint32_t PIO_ODR = 0x14u;  // output disable
constexpr uint32_t PIO_OSR = 0x18u;  // output status
constexpr uint32_t PIO_IFER = 0x20u;  // glitch input filter enable
constexpr uint32_t PIO_IFDR = 0x24u;  // glitch input filter disable
constexpr uint32_t PIO_IFSR = 0x28u;  // glitch input filter status
constexpr uint32_t PIO_SODR = 0x30u;  // set output data
constexpr uint32_t PIO_CODR = 0x34u;  // clear output data
constexpr uint32_t PIO_ODSR = 0x38u;  // output data status (writable through OWSR)
constexpr uint32_t PIO_PDSR = 0x3Cu;  // pin data status
constexpr uint32_t PIO_IER = 0x40u;  // input change interrupt enable
constexpr uint32_t PIO_IDR = 0x44u;  // input change interrupt disable
constexpr uint32_t PIO_IMR = 0x48u;  // input change interrupt mask
constexpr uint32_t PIO_ISR = 0x4Cu;  // input change status, cleared by reading
constexpr uint32_t PIO_MDER = 0x50u;  // multi-driver enable
constexpr uint32_t PIO_MDDR = 0x54u;  // multi-driver disable
constexpr uint32_t PIO_MDSR = 0x58u;  // multi-driver status
constexpr uint32_t PIO_PUDR = 0x60u;  // pull-up disable
constexpr uint32_t PIO_PUER = 0x64u;  // pull-up enable
constexpr uint32_t PIO_PUSR = 0x68u;  // pull-up status (1 = pull-up disabled)
constexpr uint32_t PIO_ASR = 0x70u;  // peripheral A select
constexpr uint32_t PIO_BSR = 0x74u;  // peripheral B select
constexpr uint32_t PIO_ABSR = 0x78u;  // peripheral A/B status (1 = B)
constexpr uint32_t PIO_OWER = 0xA0u;  // output write enable
constexpr uint32_t PIO_OWDR = 0xA4u;  // output write disable
constexpr uint32_t PIO_OWSR = 0xA8u;  // output write status
