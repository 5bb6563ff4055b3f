#include "at91/dbgu.h"

#include "at91/cpu.h"
#include "at91/regs_dbgu.h"

using at91::reg;

namespace {

// One writer at a time is enough for the queue's own bookkeeping; the pop is masked
// because the main loop's poll and a handler's printf both take from it.
constexpr unsigned int QUEUE_SIZE = 32;
volatile unsigned char queue[QUEUE_SIZE];
volatile unsigned int queueHead = 0;  // next free slot
volatile unsigned int queueTail = 0;  // next character to send

bool tx_empty()
{
    return (reg(DBGU_BASE, DBGU_SR) & DBGU_TXEMPTY) != 0;
}

// Takes the next queued character; false when there is none.
bool pop(unsigned char& c)
{
    const uint32_t old = at91::irq_save();
    const bool any = queueTail != queueHead;
    if (any) {
        c = queue[queueTail];
        queueTail = (queueTail + 1) % QUEUE_SIZE;
    }
    at91::irq_restore(old);
    return any;
}

void put_waiting(unsigned char c)
{
    while (!tx_empty()) { }
    reg(DBGU_BASE, DBGU_THR) = c;
    while (!tx_empty()) { }
}

}  // namespace

void DBGU_Configure(unsigned int mode, unsigned int baudrate, unsigned int masterClock)
{
    reg(DBGU_BASE, DBGU_CR) = DBGU_RSTRX | DBGU_RSTTX | DBGU_RXDIS | DBGU_TXDIS;
    reg(DBGU_BASE, DBGU_IDR) = 0xFFFFFFFFu;
    reg(DBGU_BASE, DBGU_BRGR) = masterClock / (16u * baudrate);
    reg(DBGU_BASE, DBGU_MR) = mode;
    reg(DBGU_BASE, DBGU_PTCR) = PDC_RXTDIS | PDC_TXTDIS;
    reg(DBGU_BASE, DBGU_CR) = DBGU_RXEN | DBGU_TXEN;
}

void DBGU_PutChar(unsigned char c)
{
    unsigned char queued;
    while (pop(queued)) {
        put_waiting(queued);
    }
    put_waiting(c);
}

void DBGU_Queue(const char* text)
{
    const uint32_t old = at91::irq_save();
    for (; *text; ++text) {
        const unsigned int next = (queueHead + 1) % QUEUE_SIZE;
        if (next == queueTail) {
            break;
        }
        queue[queueHead] = static_cast<unsigned char>(*text);
        queueHead = next;
    }
    at91::irq_restore(old);
}

void DBGU_Poll(void)
{
    if (queueTail == queueHead) {
        return;  // nothing queued: no register access, the loop stays idle
    }
    const uint32_t old = at91::irq_save();
    unsigned char c;
    if (tx_empty() && pop(c)) {
        reg(DBGU_BASE, DBGU_THR) = c;
    }
    at91::irq_restore(old);
}

// The run-time's console is the debug unit.
extern "C" void rt_console_putc(unsigned char c)
{
    DBGU_PutChar(c);
}
