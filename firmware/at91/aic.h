// Advanced Interrupt Controller: installing and enabling interrupt handlers.
// The dispatcher (irqHandler in board_cstartup) calls the installed handler with
// higher priorities unmasked and writes AIC_EOICR itself; handlers never do.
#pragma once

#include <stdint.h>

#include "at91/regs_aic.h"

// mode: priority in bits 0-2 (AIC_PRIOR) ORed with a trigger type (AIC_SRCTYPE_*).
// Disables the source, writes its AIC_SMR and AIC_SVR and clears a pending request;
// the source stays disabled until AIC_EnableIT.
void AIC_ConfigureIT(unsigned int source, unsigned int mode, void (*handler)(void));
void AIC_EnableIT(unsigned int source);
void AIC_DisableIT(unsigned int source);
