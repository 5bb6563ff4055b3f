// Watchdog Timer (WDT) register map of the AT91SAM7S256 (see at91/regs.h for the convention).
#pragma once

#include <stdint.h>

#include "at91/regs.h"

constexpr uint32_t WDT_BASE = 0xFFFFFD40u;
constexpr uint32_t WDT_CR = 0x00u;
constexpr uint32_t WDT_MR = 0x04u;
constexpr uint32_t WDT_SR = 0x08u;
// WDT_CR
constexpr uint32_t WDT_WDRSTT = 1u << 0;
constexpr uint32_t WDT_KEY = 0xA5u << 24;
// WDT_MR
constexpr uint32_t WDT_WDV = 0xFFFu << 0;
constexpr uint32_t WDT_WDFIEN = 1u << 12;
constexpr uint32_t WDT_WDRSTEN = 1u << 13;
constexpr uint32_t WDT_WDRPROC = 1u << 14;
constexpr uint32_t WDT_WDDIS = 1u << 15;
constexpr uint32_t WDT_WDD = 0xFFFu << 16;
constexpr uint32_t WDT_WDD_SHIFT = 16;
constexpr uint32_t WDT_WDDBGHLT = 1u << 28;
constexpr uint32_t WDT_WDIDLEHLT = 1u << 29;
// WDT_SR
constexpr uint32_t WDT_WDUNF = 1u << 0;
constexpr uint32_t WDT_WDERR = 1u << 1;
