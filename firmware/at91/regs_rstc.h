// Reset Controller (RSTC) register map of the AT91SAM7S256 (see at91/regs.h for the convention).
#pragma once

#include <stdint.h>

#include "at91/regs.h"

constexpr uint32_t RSTC_BASE = 0xFFFFFD00u;
constexpr uint32_t RSTC_CR = 0x00u;
constexpr uint32_t RSTC_SR = 0x04u;
constexpr uint32_t RSTC_MR = 0x08u;
