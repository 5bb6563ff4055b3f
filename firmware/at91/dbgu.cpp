#include "at91/dbgu.h"

#include "at91/regs_sys.h"

using at91::reg;

void DBGU_Configure(unsigned int mode, unsigned int baudrate, unsigned int masterClock)
{
    reg(DBGU_CR) = DBGU_RSTRX | DBGU_RSTTX | DBGU_RXDIS | DBGU_TXDIS;
    reg(DBGU_IDR) = 0xFFFFFFFFu;
    reg(DBGU_BRGR) = masterClock / (16u * baudrate);
    reg(DBGU_MR) = mode;
    reg(DBGU_PTCR) = DBGU_PTCR_RXTDIS | DBGU_PTCR_TXTDIS;
    reg(DBGU_CR) = DBGU_RXEN | DBGU_TXEN;
}

void DBGU_PutChar(unsigned char c)
{
    while ((reg(DBGU_SR) & DBGU_TXEMPTY) == 0) {
    }
    reg(DBGU_THR) = c;
    while ((reg(DBGU_SR) & DBGU_TXEMPTY) == 0) {
    }
}

// The run-time's console is the debug unit.
extern "C" void rt_console_putc(unsigned char c)
{
    DBGU_PutChar(c);
}

bool DBGU_IsRxReady(void)
{
    return (reg(DBGU_SR) & DBGU_RXRDY) != 0;
}

unsigned char DBGU_GetChar(void)
{
    while (!DBGU_IsRxReady()) {
    }
    return static_cast<unsigned char>(reg(DBGU_RHR) & 0xFFu);
}
