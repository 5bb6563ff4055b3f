#include "at91/aic.h"

#include "at91/regs_aic.h"

using at91::reg;

void AIC_ConfigureIT(unsigned int source, unsigned int mode, void (*handler)(void))
{
    const uint32_t mask = 1u << source;
    reg(AIC_BASE, AIC_IDCR) = mask;
    reg<AIC_BASE, AIC_SMR>(source) = mode;
    reg<AIC_BASE, AIC_SVR>(source) = reinterpret_cast<uint32_t>(handler);
    reg(AIC_BASE, AIC_ICCR) = mask;
}

void AIC_EnableIT(unsigned int source)
{
    reg(AIC_BASE, AIC_IECR) = 1u << source;
}

void AIC_DisableIT(unsigned int source)
{
    reg(AIC_BASE, AIC_IDCR) = 1u << source;
}
