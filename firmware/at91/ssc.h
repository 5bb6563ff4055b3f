// SSC driver: the receiver set-up and control the capture path needs.
#pragma once

#include <stdint.h>

#include "at91/regs_ssc.h"

// Clock on in the PMC (bit 'id'), SSC reset with receiver, transmitter and both DMA
// directions off, and SSC_CMR = masterClock / (2 * bitRate) (0 for a bitRate of 0).
void SSC_Configure(uint32_t ssc, unsigned int id, unsigned int bitRate, unsigned int masterClock);
void SSC_ConfigureReceiver(uint32_t ssc, uint32_t rcmr, uint32_t rfmr);
void SSC_EnableReceiver(uint32_t ssc);
void SSC_DisableReceiver(uint32_t ssc);
void SSC_EnableInterrupts(uint32_t ssc, uint32_t sources);
void SSC_DisableInterrupts(uint32_t ssc, uint32_t sources);
