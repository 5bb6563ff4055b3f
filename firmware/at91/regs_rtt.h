// Real-time Timer (RTT) register map of the AT91SAM7S256 (see at91/regs.h for the convention).
#pragma once

#include <stdint.h>

#include "at91/regs.h"

constexpr uint32_t RTT_BASE = 0xFFFFFD20u;
constexpr uint32_t RTT_MR = 0x00u;
constexpr uint32_t RTT_AR = 0x04u;
constexpr uint32_t RTT_VR = 0x08u;
constexpr uint32_t RTT_SR = 0x0Cu;
// RTT_MR
constexpr uint32_t RTT_RTPRES = 0xFFFFu << 0;
constexpr uint32_t RTT_ALMIEN = 1u << 16;
constexpr uint32_t RTT_RTTINCIEN = 1u << 17;
constexpr uint32_t RTT_RTTRST = 1u << 18;
// RTT_SR
constexpr uint32_t RTT_ALMS = 1u << 0;
constexpr uint32_t RTT_RTTINC = 1u << 1;
