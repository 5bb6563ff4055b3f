// Memory Controller (MC) register map of the AT91SAM7S256 (see at91/regs.h for the convention).
#pragma once

#include <stdint.h>

#include "at91/regs.h"

constexpr uint32_t MC_BASE = 0xFFFFFF00u;
constexpr uint32_t MC_RCR = 0x00u;
constexpr uint32_t MC_ASR = 0x04u;
constexpr uint32_t MC_AASR = 0x08u;
constexpr uint32_t MC_FMR = 0x60u;
constexpr uint32_t MC_FCR = 0x64u;
constexpr uint32_t MC_FSR = 0x68u;
// MC_RCR
constexpr uint32_t MC_RCB = 1u << 0;
// MC_FMR
constexpr uint32_t MC_FRDY = 1u << 0;
constexpr uint32_t MC_LOCKE = 1u << 2;
constexpr uint32_t MC_PROGE = 1u << 3;
constexpr uint32_t MC_NEBP = 1u << 7;
constexpr uint32_t MC_FWS = 0x3u << 8;
constexpr uint32_t MC_FWS_0FWS = 0x0u << 8;
constexpr uint32_t MC_FWS_1FWS = 0x1u << 8;
constexpr uint32_t MC_FWS_2FWS = 0x2u << 8;
constexpr uint32_t MC_FWS_3FWS = 0x3u << 8;
constexpr uint32_t MC_FMCN = 0xFFu << 16;
constexpr uint32_t MC_FMCN_SHIFT = 16;
