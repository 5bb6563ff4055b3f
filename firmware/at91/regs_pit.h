// Periodic Interval Timer (PIT) register map of the AT91SAM7S256 (see at91/regs.h for the convention).
#pragma once

#include <stdint.h>

#include "at91/regs.h"

constexpr uint32_t PIT_BASE = 0xFFFFFD30u;
constexpr uint32_t PIT_MR = 0x00u;
constexpr uint32_t PIT_SR = 0x04u;
constexpr uint32_t PIT_PIVR = 0x08u;
constexpr uint32_t PIT_PIIR = 0x0Cu;
// PIT_MR
constexpr uint32_t PIT_PIV = 0xFFFFFu << 0;
constexpr uint32_t PIT_PITEN = 1u << 24;
constexpr uint32_t PIT_PITIEN = 1u << 25;
// PIT_SR
constexpr uint32_t PIT_PITS = 1u << 0;
