// Power Management Controller (PMC) and its clock generator (CKGR) register map of the AT91SAM7S256 (see at91/regs.h for the convention).
#pragma once

#include <stdint.h>

#include "at91/regs.h"

constexpr uint32_t PMC_BASE = 0xFFFFFC00u;
constexpr uint32_t PMC_SCER = 0x00u;
constexpr uint32_t PMC_SCDR = 0x04u;
constexpr uint32_t PMC_SCSR = 0x08u;
constexpr uint32_t PMC_PCER = 0x10u;
constexpr uint32_t PMC_PCDR = 0x14u;
constexpr uint32_t PMC_PCSR = 0x18u;
constexpr uint32_t CKGR_MOR = 0x20u;
constexpr uint32_t CKGR_MCFR = 0x24u;
constexpr uint32_t CKGR_PLLR = 0x2Cu;
constexpr uint32_t PMC_MCKR = 0x30u;
constexpr uint32_t PMC_PCKR0 = 0x40u;
constexpr uint32_t PMC_PCKR1 = 0x44u;
constexpr uint32_t PMC_PCKR2 = 0x48u;
constexpr uint32_t PMC_IER = 0x60u;
constexpr uint32_t PMC_IDR = 0x64u;
constexpr uint32_t PMC_SR = 0x68u;
constexpr uint32_t PMC_IMR = 0x6Cu;

// PMC_SCER/SCDR/SCSR
constexpr uint32_t PMC_PCK = 1u << 0;
constexpr uint32_t PMC_UDP = 1u << 7;
constexpr uint32_t PMC_PCK0 = 1u << 8;
constexpr uint32_t PMC_PCK1 = 1u << 9;
constexpr uint32_t PMC_PCK2 = 1u << 10;
// CKGR_MOR
constexpr uint32_t CKGR_MOSCEN = 1u << 0;
constexpr uint32_t CKGR_OSCBYPASS = 1u << 1;
constexpr uint32_t CKGR_OSCOUNT = 0xFFu << 8;
constexpr uint32_t CKGR_OSCOUNT_SHIFT = 8;
// CKGR_MCFR
constexpr uint32_t CKGR_MAINF = 0xFFFFu << 0;
constexpr uint32_t CKGR_MAINRDY = 1u << 16;
// CKGR_PLLR
constexpr uint32_t CKGR_DIV = 0xFFu << 0;
constexpr uint32_t CKGR_DIV_SHIFT = 0;
constexpr uint32_t CKGR_PLLCOUNT = 0x3Fu << 8;
constexpr uint32_t CKGR_PLLCOUNT_SHIFT = 8;
constexpr uint32_t CKGR_OUT = 0x3u << 14;
constexpr uint32_t CKGR_OUT_SHIFT = 14;
constexpr uint32_t CKGR_MUL = 0x7FFu << 16;
constexpr uint32_t CKGR_MUL_SHIFT = 16;
constexpr uint32_t CKGR_USBDIV = 0x3u << 28;
constexpr uint32_t CKGR_USBDIV_SHIFT = 28;
// PMC_MCKR
constexpr uint32_t PMC_CSS = 0x3u << 0;
constexpr uint32_t PMC_CSS_SLOW_CLK = 0x0u;
constexpr uint32_t PMC_CSS_MAIN_CLK = 0x1u;
constexpr uint32_t PMC_CSS_PLL_CLK = 0x3u;
constexpr uint32_t PMC_PRES = 0x7u << 2;
constexpr uint32_t PMC_PRES_CLK = 0x0u << 2;
constexpr uint32_t PMC_PRES_CLK_2 = 0x1u << 2;
constexpr uint32_t PMC_PRES_CLK_4 = 0x2u << 2;
constexpr uint32_t PMC_PRES_CLK_8 = 0x3u << 2;
constexpr uint32_t PMC_PRES_CLK_16 = 0x4u << 2;
constexpr uint32_t PMC_PRES_CLK_32 = 0x5u << 2;
constexpr uint32_t PMC_PRES_CLK_64 = 0x6u << 2;
// PMC_SR, PMC_IER/IDR/IMR
constexpr uint32_t PMC_MOSCS = 1u << 0;
constexpr uint32_t PMC_LOCK = 1u << 2;
constexpr uint32_t PMC_MCKRDY = 1u << 3;
constexpr uint32_t PMC_PCKRDY0 = 1u << 8;
constexpr uint32_t PMC_PCKRDY1 = 1u << 9;
constexpr uint32_t PMC_PCKRDY2 = 1u << 10;
