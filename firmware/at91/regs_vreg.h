// Voltage Regulator Mode Controller (VREG) register map of the AT91SAM7S256 (see at91/regs.h for the convention).
#pragma once

#include <stdint.h>

#include "at91/regs.h"

constexpr uint32_t VREG_BASE = 0xFFFFFD60u;
constexpr uint32_t VREG_MR = 0x00u;
