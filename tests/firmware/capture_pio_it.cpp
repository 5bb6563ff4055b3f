// Test image of the PIO, pin-change and LED drivers: seven change handlers registered
// (one line twice) and an eighth refused, inputs read back, LEDs set from a RAM word.
#include "at91/led.h"
#include "at91/pio.h"
#include "at91/pio_it.h"

namespace {

constexpr Pin input(unsigned int line)
{
    return {1u << line, PIOA_BASE, ID_PIOA, PIO_INPUT, PIO_PULLUP};
}

const Pin pins[8] = {input(4), input(5), input(6), input(7), input(8), input(11), input(12), input(13)};

}  // namespace

extern "C" {
volatile uint32_t test_ready;
volatile uint32_t test_calls[8];  // calls of handler i
volatile uint32_t test_wrong_pin;  // a handler called with another record
volatile uint32_t test_levels;  // bit i: PIO_Get(pins[i])
volatile uint32_t test_led_mask;  // written by the test: bit i lights LED i
volatile uint32_t test_led_configure[5];  // LED_Configure(0..4)
volatile uint32_t test_led_set_result[5];  // LED_Set(i) / LED_Clear(i) results, last call
}

namespace {

template <unsigned int I> void handler(const Pin* pin)
{
    // Entry 6 is registered for the line of entry 0.
    if (pin != &pins[I == 6 ? 0 : I]) {
        test_wrong_pin = test_wrong_pin + 1;
    }
    test_calls[I] = test_calls[I] + 1;
}

}  // namespace

int main()
{
    PIO_InitializeInterrupts(0);
    PIO_Configure(pins, 8);
    const PioItHandler handlers[8] = {
        handler<0>, handler<1>, handler<2>, handler<3>, handler<4>, handler<5>, handler<6>, handler<7>};
    for (unsigned int i = 0; i < 8; ++i) {
        PIO_ConfigureIt(i == 6 ? &pins[0] : &pins[i], handlers[i]);
    }
    for (unsigned int i = 0; i < 8; ++i) {
        PIO_EnableIt(&pins[i]);
    }
    for (unsigned int i = 0; i < 5; ++i) {
        test_led_configure[i] = LED_Configure(i);
    }
    test_ready = 1;
    for (;;) {
        uint32_t levels = 0;
        for (unsigned int i = 0; i < 8; ++i) {
            levels |= static_cast<uint32_t>(PIO_Get(&pins[i])) << i;
        }
        test_levels = levels;
        const uint32_t mask = test_led_mask;
        for (unsigned int i = 0; i < 5; ++i) {
            test_led_set_result[i] = (mask >> i) & 1u ? LED_Set(i) : LED_Clear(i);
        }
    }
}
