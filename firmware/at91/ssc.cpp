// SSC driver.
#include "at91/ssc.h"

#include "at91/regs_pmc.h"

using at91::reg;

void SSC_Configure(uint32_t ssc, unsigned int id, unsigned int bitRate, unsigned int masterClock)
{
    reg(PMC_BASE, PMC_PCER) = 1u << id;
    reg(ssc, SSC_CR) = SSC_CR_SWRST;
    reg(ssc, SSC_CR) = SSC_CR_RXDIS | SSC_CR_TXDIS;
    reg(ssc, SSC_PTCR) = PDC_RXTDIS | PDC_TXTDIS;
    reg(ssc, SSC_CMR) = bitRate != 0 ? masterClock / (2u * bitRate) : 0u;
}

void SSC_ConfigureReceiver(uint32_t ssc, uint32_t rcmr, uint32_t rfmr)
{
    reg(ssc, SSC_RCMR) = rcmr;
    reg(ssc, SSC_RFMR) = rfmr;
}

void SSC_EnableReceiver(uint32_t ssc)
{
    reg(ssc, SSC_CR) = SSC_CR_RXEN;
}

void SSC_DisableReceiver(uint32_t ssc)
{
    reg(ssc, SSC_CR) = SSC_CR_RXDIS;
}

void SSC_EnableInterrupts(uint32_t ssc, uint32_t sources)
{
    reg(ssc, SSC_IER) = sources;
}

void SSC_DisableInterrupts(uint32_t ssc, uint32_t sources)
{
    reg(ssc, SSC_IDR) = sources;
}
