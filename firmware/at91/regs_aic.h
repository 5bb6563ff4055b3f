// Advanced Interrupt Controller (AIC) register map of the AT91SAM7S256 (see at91/regs.h for the convention).
#pragma once

#include <stdint.h>

#include "at91/regs.h"

constexpr uint32_t AIC_BASE = 0xFFFFF000u;
constexpr uint32_t AIC_SMR = 0x000u;  // source mode, one per source (32)
constexpr uint32_t AIC_SVR = 0x080u;  // source vector, one per source (32)
constexpr uint32_t AIC_IVR = 0x100u;
constexpr uint32_t AIC_FVR = 0x104u;
constexpr uint32_t AIC_ISR = 0x108u;
constexpr uint32_t AIC_IPR = 0x10Cu;
constexpr uint32_t AIC_IMR = 0x110u;
constexpr uint32_t AIC_CISR = 0x114u;
constexpr uint32_t AIC_IECR = 0x120u;
constexpr uint32_t AIC_IDCR = 0x124u;
constexpr uint32_t AIC_ICCR = 0x128u;
constexpr uint32_t AIC_ISCR = 0x12Cu;
constexpr uint32_t AIC_EOICR = 0x130u;
constexpr uint32_t AIC_SPU = 0x134u;
constexpr uint32_t AIC_DCR = 0x138u;
constexpr uint32_t AIC_FFER = 0x140u;
constexpr uint32_t AIC_FFDR = 0x144u;
constexpr uint32_t AIC_FFSR = 0x148u;

// AIC_SMR
constexpr uint32_t AIC_PRIOR = 0x7u << 0;
constexpr uint32_t AIC_PRIOR_LOWEST = 0x0u;
constexpr uint32_t AIC_PRIOR_HIGHEST = 0x7u;
constexpr uint32_t AIC_SRCTYPE = 0x3u << 5;
constexpr uint32_t AIC_SRCTYPE_INT_LEVEL_SENSITIVE = 0x0u << 5;
constexpr uint32_t AIC_SRCTYPE_INT_EDGE_TRIGGERED = 0x1u << 5;
constexpr uint32_t AIC_SRCTYPE_EXT_LOW_LEVEL = 0x0u << 5;
constexpr uint32_t AIC_SRCTYPE_EXT_NEGATIVE_EDGE = 0x1u << 5;
constexpr uint32_t AIC_SRCTYPE_EXT_HIGH_LEVEL = 0x2u << 5;
constexpr uint32_t AIC_SRCTYPE_EXT_POSITIVE_EDGE = 0x3u << 5;
// AIC_CISR
constexpr uint32_t AIC_NFIQ = 1u << 0;
constexpr uint32_t AIC_NIRQ = 1u << 1;
// AIC_DCR
constexpr uint32_t AIC_DCR_PROT = 1u << 0;
constexpr uint32_t AIC_DCR_GMSK = 1u << 1;
