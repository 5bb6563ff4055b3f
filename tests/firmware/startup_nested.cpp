// Test image: eight sources at priorities 0 to 7, each handler raising the next
// higher one, so that eight interrupt entries nest and unwind again.
#include "at91/aic.h"
#include "at91/regs_aic.h"
#include "rt/rt.h"

using at91::reg;

extern "C" {
// Handler entries and exits in order: +level on entry, -(level + 1) on exit... kept
// as entry level (0..7) and 0x10 + level for the exit.
volatile uint8_t events[16];
volatile uint32_t event_count;
volatile uint32_t done;
// CPSR as each handler saw it.
volatile uint32_t handler_cpsr[8];
void nested_handler_7(void);
}

namespace {

constexpr unsigned FIRST_SOURCE = 4;  // sources 4..11, no peripheral of ours behind them
constexpr unsigned LEVELS = 8;

void record(uint8_t event)
{
    events[event_count] = event;
    event_count = event_count + 1;
}

template <unsigned Level> void handler()
{
    uint32_t cpsr;
    __asm__ volatile("mrs %0, cpsr" : "=r"(cpsr));
    handler_cpsr[Level] = cpsr;
    record(Level);
    if constexpr (Level + 1 < LEVELS) {
        // A higher priority: it nests at once, before this handler goes on.
        reg(AIC_BASE, AIC_ISCR) = 1u << (FIRST_SOURCE + Level + 1);
    }
    record(static_cast<uint8_t>(0x10 + Level));
}

void (*const handlers[LEVELS])(void) = {
    handler<0>,
    handler<1>,
    handler<2>,
    handler<3>,
    handler<4>,
    handler<5>,
    handler<6>,
    nested_handler_7,
};

}  // namespace

// The deepest handler under a name the test can stop at.
extern "C" void nested_handler_7(void)
{
    handler<7>();
}

int main()
{
    for (unsigned level = 0; level < LEVELS; ++level) {
        AIC_ConfigureIT(FIRST_SOURCE + level, AIC_SRCTYPE_INT_EDGE_TRIGGERED | level, handlers[level]);
        AIC_EnableIT(FIRST_SOURCE + level);
    }
    reg(AIC_BASE, AIC_ISCR) = 1u << FIRST_SOURCE;
    while (event_count < 2 * LEVELS) { }
    done = 1;
    return 0;
}
