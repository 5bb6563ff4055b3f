// SSC driver.
#include "at91/ssc.h"

#include "at91/regs_sys.h"

void SSC_Configure(uint32_t ssc, unsigned int id, unsigned int bitRate, unsigned int masterClock)
{
    at91::reg(PMC_PCER) = 1u << id;
    ssc_reg(ssc, SSC_CR) = SSC_CR_SWRST;
    ssc_reg(ssc, SSC_CR) = SSC_CR_RXDIS | SSC_CR_TXDIS;
    ssc_reg(ssc, SSC_PTCR) = PDC_RXTDIS | PDC_TXTDIS;
    ssc_reg(ssc, SSC_CMR) = bitRate != 0 ? masterClock / (2u * bitRate) : 0u;
}

void SSC_ConfigureReceiver(uint32_t ssc, uint32_t rcmr, uint32_t rfmr)
{
    ssc_reg(ssc, SSC_RCMR) = rcmr;
    ssc_reg(ssc, SSC_RFMR) = rfmr;
}

void SSC_EnableReceiver(uint32_t ssc)
{
    ssc_reg(ssc, SSC_CR) = SSC_CR_RXEN;
}

void SSC_DisableReceiver(uint32_t ssc)
{
    ssc_reg(ssc, SSC_CR) = SSC_CR_RXDIS;
}

void SSC_EnableInterrupts(uint32_t ssc, uint32_t sources)
{
    ssc_reg(ssc, SSC_IER) = sources;
}

void SSC_DisableInterrupts(uint32_t ssc, uint32_t sources)
{
    ssc_reg(ssc, SSC_IDR) = sources;
}
